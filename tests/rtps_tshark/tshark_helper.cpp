/*
 * Builds pcap captures from raw datagrams and queries tshark on them. create writes a hex dump
 * into a temporary directory held by dir_ and has text2pcap turn it into capture.pcap. Each query
 * then runs tshark on that file through run_ok, which turns a failed start or a nonzero exit into
 * an error string.
 */
#include "tshark_helper.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace halvora::rtps::testing {

namespace {

// Checks each non-empty PATH entry for an executable of that name; an unset PATH counts as not
// found.
bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// stdout of a program that must succeed.
Result<std::string, std::string> run_ok(const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    if (!r) return unexpected(r.error());
    if (r->exit_code != 0) return unexpected(argv[0] + " failed: " + r->err);
    return std::move(r->out);
}

}  // namespace

bool tshark_available() {
    return on_path("tshark") && on_path("text2pcap");
}

// pcap_ is built from dir_, which is declared first, so dir_ already holds the directory.
TsharkCapture::TsharkCapture(std::unique_ptr<test_support::TempDir> dir)
    : dir_(std::move(dir)), pcap_(dir_->file("capture.pcap")) {}

Result<TsharkCapture, std::string> TsharkCapture::create(
    const std::vector<common::Bytes>& datagrams, std::uint16_t src_port, std::uint16_t dst_port) {
    auto dir = std::make_unique<test_support::TempDir>();
    if (dir->path().empty()) return unexpected(std::string("mkdtemp failed"));
    TsharkCapture capture{std::move(dir)};

    // text2pcap's input: an offset-prefixed hex dump; offset 0 starts the next frame.
    const std::filesystem::path dump_path = capture.dir_->file("frames.txt");
    {
        std::ofstream dump(dump_path);
        char buf[32];
        for (const auto& d : datagrams) {
            // Each line holds sixteen bytes after a six-digit hex offset; a 20-byte datagram gives
            // lines at 000000 (16 bytes) and 000010 (4 bytes).
            for (std::size_t i = 0; i < d.size(); i += 16) {
                std::snprintf(buf, sizeof buf, "%06zx ", i);
                dump << buf;
                for (std::size_t j = i; j < i + 16 && j < d.size(); ++j) {
                    std::snprintf(buf, sizeof buf, " %02x", d[j]);
                    dump << buf;
                }
                dump << '\n';
            }
        }
        // Checked inside the block; leaving the block flushes and closes the file before text2pcap
        // reads it.
        if (!dump) return unexpected(std::string("cannot write the hex dump"));
    }
    // -4 and -u wrap each frame in IPv4 and UDP headers with these addresses and ports.
    auto ok = run_ok({"text2pcap", "-q", "-4", "127.0.0.1,127.0.0.1", "-u",
                      std::to_string(src_port) + "," + std::to_string(dst_port), dump_path.string(),
                      capture.pcap_.string()});
    if (!ok) return unexpected(ok.error());
    return capture;
}

Result<std::string, std::string> TsharkCapture::tshark(std::vector<std::string> args) const {
    // -n: no name resolution; the dissection must not depend on the machine's network.
    std::vector<std::string> argv{"tshark", "-n", "-r", pcap_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_ok(argv);
}

Result<std::string, std::string> TsharkCapture::verbose() const {
    return tshark({"-V"});
}

Result<std::string, std::string> TsharkCapture::findings() const {
    auto expert = tshark({"-q", "-z", "expert,warn"});
    if (!expert) return unexpected(expert.error());
    std::string out;
    for (char c : *expert) {
        // Only newlines before the first other character are dropped; the rest is kept verbatim.
        if (c != '\n' || !out.empty()) out += c;  // drop the leading blank lines
    }
    auto dissection = verbose();
    if (!dissection) return unexpected(dissection.error());
    // A "Malformed" mark anywhere in the verbose text makes the result non-empty, even without an
    // expert entry.
    if (dissection->find("Malformed") != std::string::npos) out += "\nmalformed frame";
    return out;
}

Result<std::vector<std::vector<std::string>>, std::string> TsharkCapture::fields(
    const std::vector<std::string>& names) const {
    // occurrence=a together with aggregator=, yields cells like "3,6" for repeated fields.
    std::vector<std::string> args{"-T", "fields",       "-E", "separator=/t",
                                  "-E", "occurrence=a", "-E", "aggregator=,"};
    for (const auto& n : names) {
        args.push_back("-e");
        args.push_back(n);
    }
    auto text = tshark(args);
    if (!text) return unexpected(text.error());
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            // On the last cell find returns npos, and substr takes the rest of the line.
            cells.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Pads missing trailing cells with "" so each row has one cell per requested name.
        cells.resize(names.size());
        rows.push_back(std::move(cells));
    }
    return rows;
}

}  // namespace halvora::rtps::testing
