#pragma once
// Helpers shared by the test suites and the benchmarks: byte vectors written as integer lists, a
// temporary directory, and a way to run a program to completion and see what it printed.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/hex.hpp"
#include "common/result.hpp"

namespace halvora::test_support {

// Bytes from a list of integers, for annotated wire vectors: bytes_of({0x30, // PUBLISH ...}).
inline common::Bytes bytes_of(std::initializer_list<int> values) {
    common::Bytes out;
    out.reserve(values.size());
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Text bytes as lower-case hexadecimal, as halvora-dds and the DDS test peers read and print
// samples, and back ("<not hex>" for text that is not).
inline std::string hex_of(std::string_view bytes) {
    return common::to_hex(common::as_bytes(bytes));
}
inline std::string unhex(std::string_view text) {
    auto bytes = common::from_hex(text);
    if (!bytes) return "<not hex>";
    return std::string(bytes->begin(), bytes->end());
}

// bench::Msg { sequence<octet> payload; } as a little-endian CDR body: the length, then the
// bytes.
inline std::string msg_cdr_of(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
    return out.append(payload);
}

// The payload field of a bench::Msg body; a writer may pad after it up to 4-byte alignment.
inline std::string msg_payload_of(const std::string& body) {
    if (body.size() < 4) return "<short body>";
    const std::uint32_t n = static_cast<unsigned char>(body[0]) |
                            static_cast<unsigned char>(body[1]) << 8 |
                            static_cast<unsigned char>(body[2]) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(body[3])) << 24;
    if (body.size() - 4 < n || body.size() - 4 - n > 3) return "<bad length>";
    return body.substr(4, n);
}

// A temporary directory, removed with its contents on destruction. It is world-readable, and
// so is every file written through it, because a program started as root may drop to its own
// user (Mosquitto does) and must still read what the test prepared.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` to the file `name` in the directory and returns its path.
    std::string write(const std::string& name, std::string_view bytes) const;

  private:
    std::string path_;
};

// What a program printed and how it ended.
struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH unless it holds a slash) with the given arguments, no shell
// in between. `input` is written to its standard input; standard output and standard error are
// collected until it exits. Fails only when the program cannot be started.
Result<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                               std::string_view input = {});

// Sets (or, with nullopt, unsets) environment variables for one scope and restores what was
// there before when the scope ends.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars)
            set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace halvora::test_support
