#pragma once
// Runs Wireshark's independent RTPS dissector (tshark) over datagrams we produced or captured and
// returns the fields it shows. Each datagram becomes one UDP packet (text2pcap -u) to port 7400.
// Header-only so that any rtps test can use it.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace halvora::rtps::testing {

// Fields a dissection of well-formed data never shows: anything here means tshark found a
// malformed packet or raised an expert note/warning/error.
inline const char* const TSHARK_PROBLEM_FIELDS[] = {"_ws.malformed", "_ws.expert"};

struct TsharkRun {
    std::string error;  // empty on success
    // rows[i][j]: field j of datagram i; repeated occurrences are joined with ';'.
    std::vector<std::vector<std::string>> rows;
};

namespace detail {

inline std::string run_command(const std::string& cmd, int& status) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    status = ::pclose(pipe);
    return out;
}

}  // namespace detail

// Dissects every datagram and extracts `fields` (tshark -T fields names) for each.
inline TsharkRun tshark_fields(const std::vector<common::Bytes>& datagrams,
                               const std::vector<std::string>& fields) {
    TsharkRun run;
    char dir_template[] = "/tmp/halvora-tshark-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        run.error = "mkdtemp failed";
        return run;
    }
    const std::filesystem::path dir(dir_template);
    {
        std::ofstream hex(dir / "in.hex");
        char line[24];
        for (const auto& d : datagrams) {
            for (std::size_t off = 0; off < d.size(); off += 16) {
                std::snprintf(line, sizeof line, "%06zx", off);
                hex << line;
                for (std::size_t i = off; i < off + 16 && i < d.size(); ++i) {
                    std::snprintf(line, sizeof line, " %02x", d[i]);
                    hex << line;
                }
                hex << '\n';
            }
            hex << '\n';
        }
    }
    int status = 0;
    const std::string pcap = (dir / "in.pcap").string();
    const std::string conv_out = detail::run_command(
        "text2pcap -q -u 40000,7400 " + (dir / "in.hex").string() + " " + pcap + " 2>&1", status);
    if (status != 0) {
        run.error = "text2pcap failed: " + conv_out;
        std::filesystem::remove_all(dir);
        return run;
    }
    std::string cmd =
        "tshark -n -r " + pcap + " -T fields -E separator=/t -E aggregator=';' -E occurrence=a";
    for (const auto& f : fields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    const std::string out = detail::run_command(cmd, status);
    std::filesystem::remove_all(dir);
    if (status != 0) {
        run.error = "tshark failed with status " + std::to_string(status);
        return run;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        while (true) {
            const std::size_t tab = line.find('\t', start);
            row.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        row.resize(fields.size());
        run.rows.push_back(std::move(row));
    }
    if (run.rows.size() != datagrams.size()) {
        run.error = "tshark printed " + std::to_string(run.rows.size()) + " rows for " +
                    std::to_string(datagrams.size()) + " datagrams";
    }
    return run;
}

}  // namespace halvora::rtps::testing
