/*
 * Shared helpers for the rtps tests. They build byte buffers from literals and join them, wrap
 * buffers as shared slices, and locate and read the captured fixture files together with the rows
 * of their tab-separated index. The PrintTo overload lets gtest show a WireError by its message
 * when an expectation fails.
 */
#pragma once
// Helpers for the rtps tests: byte literals, shared slices and the captured fixtures.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

// Lets gtest print errors by their message.
inline void PrintTo(const WireError& e, std::ostream* os) {
    *os << e.message();
}

}  // namespace halvora::rtps

namespace halvora::rtps::testing {

// The list is of uint8_t, so a literal element outside 0–255 is a narrowing error at compile time.
inline common::Bytes bytes(std::initializer_list<std::uint8_t> b) {
    return common::Bytes(b);
}

// The four little-endian bytes of v.
inline common::Bytes le32(std::uint32_t v) {
    // For example, 0x11223344 gives 44 33 22 11.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Parts are appended in list order; an empty list gives an empty buffer.
inline common::Bytes concat(std::initializer_list<common::Bytes> parts) {
    common::Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline common::SharedSlice slice(const common::Bytes& b) {
    // Wraps the whole of b through share_copy, for code under test that takes a SharedSlice.
    return common::SharedSlice(common::share_copy(b));
}

inline std::filesystem::path fixtures_dir() {
    // HALVORA_FIXTURES_DIR must be defined when the tests are compiled; the rtps fixtures live in
    // its rtps subdirectory.
    return std::filesystem::path(HALVORA_FIXTURES_DIR) / "rtps";
}

inline std::optional<common::Bytes> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty file gives an empty buffer.
    // Binary mode keeps every byte as stored.
    if (!in) return std::nullopt;
    return common::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One index row, filled from columns 0, 1, 4, 5 and 11 of index.tsv; the other columns are read
// but not kept.
struct FixtureRow {
    std::string file;
    std::string source_impl;
    std::vector<std::uint8_t> submessage_ids;
    std::string description;
    std::string rtps_version;
};

// The rows of tests/fixtures/rtps/index.tsv (header skipped).

inline std::vector<std::string> split_fields(const std::string& s, char sep) {
    // std::getline yields one piece per separator, so "a\t\tb" gives three fields with an empty
    // middle one. A trailing separator adds no empty last field, and an empty string gives no
    // fields at all.
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    return out;
}

// A missing index file reads as no rows, because the stream fails and the loop never runs. Lines
// with fewer than 12 columns are skipped.
inline std::vector<FixtureRow> load_fixture_index() {
    std::vector<FixtureRow> rows;
    std::ifstream in(fixtures_dir() / "index.tsv");
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        auto cols = split_fields(line, '\t');
        if (cols.size() < 12) continue;
        FixtureRow row;
        row.file = cols[0];
        row.source_impl = cols[1];
        // Column 4 is a comma-separated list of hex ids, with or without 0x. An id that fails to
        // parse stays 0, and a value above 0xFF keeps only its low byte.
        for (const auto& id : split_fields(cols[4], ',')) {
            unsigned value = 0;
            // rfind at position 0 only tests whether id starts with "0x".
            const char* first = id.data() + (id.rfind("0x", 0) == 0 ? 2 : 0);
            std::from_chars(first, id.data() + id.size(), value, 16);
            row.submessage_ids.push_back(static_cast<std::uint8_t>(value));
        }
        row.description = cols[5];
        row.rtps_version = cols[11];
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace halvora::rtps::testing
