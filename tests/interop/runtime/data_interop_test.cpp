// User data between our runtime (halvora-dds pub and sub) and the Cyclone DDS and Fast DDS
// peers, both directions: reliable, best-effort, a TRANSIENT_LOCAL late joiner, and a 200 KB
// sample that travels in fragments. Payload bytes must arrive identical, in order, once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_process.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;

std::string peer(const std::string& stack) {
    return std::string(HALVORA_PEERS_DIR) + "/" + stack + "_peer";
}
std::string dds_tool() { return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds"; }

std::string hex(const std::string& bytes) {
    static constexpr char D[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(D[c >> 4]);
        out.push_back(D[c & 15]);
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// bench::Msg { sequence<octet> payload; } serialized: length, then the bytes.
std::string cdr_of(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
    return out + payload;
}

// The payload field of a received body; a writer may pad after it.
std::string payload_of(const std::string& body) {
    if (body.size() < 4) return "<short body>";
    const std::uint32_t n = static_cast<unsigned char>(body[0]) |
                            static_cast<unsigned char>(body[1]) << 8 |
                            static_cast<unsigned char>(body[2]) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(body[3])) << 24;
    if (body.size() - 4 < n || body.size() - 4 - n > 3) return "<bad length>";
    return body.substr(4, n);
}

std::vector<std::string> payloads(bool large) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes.push_back(static_cast<char>(i));
    std::vector<std::string> p{"", "a", "abc", all_bytes, std::string(100, 'x')};
    if (large) p.push_back(std::string(200 * 1024, 'L'));
    return p;
}

struct Mode {
    const char* name;
    bool reliable;
    bool late_joiner;  // TRANSIENT_LOCAL, the reader starts after everything was written
    bool large;
};

const Mode MODES[] = {
    {"reliable", true, false, true},
    {"best-effort", false, false, false},
    {"transient-local late joiner", true, true, false},
};

std::vector<std::string> qos_args(const Mode& m, bool ours) {
    std::vector<std::string> a;
    if (!m.reliable) a.push_back("--best-effort");
    if (m.reliable && !ours) a.push_back("--reliable");
    if (m.late_joiner) a.push_back("--transient-local");
    return a;
}

void run(const std::string& stack, bool peer_writes, const Mode& m, int domain) {
    SCOPED_TRACE(stack + (peer_writes ? " -> ours, " : " <- ours, ") + m.name);
    const std::vector<std::string> sent = payloads(m.large);
    const std::string topic = "data/" + stack + "/" + std::to_string(domain);
    const std::string d = std::to_string(domain);
    const std::string count = std::to_string(sent.size());

    std::vector<std::string> reader_argv, writer_argv;
    std::string input;
    if (peer_writes) {
        reader_argv = {dds_tool(), "sub", "--topic", topic, "--type", "bench::Msg", "--domain", d,
                       "--count", count, "--seconds", "30"};
        writer_argv = {peer(stack), "--role", "pub", "--topic", topic, "--domain", d, "--hex",
                       "--depth", "10", "--seconds", m.late_joiner ? "30" : "3"};
        for (const auto& p : sent)
            input += hex(p) + "\n";
    } else {
        reader_argv = {peer(stack), "--role", "sub", "--topic", topic, "--domain", d, "--hex",
                       "--count", count, "--seconds", "30"};
        writer_argv = {dds_tool(), "pub", "--topic", topic, "--type", "bench::Msg", "--domain", d,
                       "--depth", "10", "--linger", m.late_joiner ? "30" : "3"};
        for (const auto& p : sent)
            input += hex(cdr_of(p)) + "\n";
    }
    const auto reader_qos = qos_args(m, peer_writes);
    const auto writer_qos = qos_args(m, !peer_writes);
    reader_argv.insert(reader_argv.end(), reader_qos.begin(), reader_qos.end());
    writer_argv.insert(writer_argv.end(), writer_qos.begin(), writer_qos.end());
    if (!m.late_joiner) {
        writer_argv.insert(writer_argv.end(), {peer_writes ? "--wait-match" : "--wait-readers", "1"});
    }

    std::unique_ptr<PeerProcess> reader, writer;
    if (m.late_joiner) {
        writer = PeerProcess::start(writer_argv, input);
        ASSERT_TRUE(writer);
        ASSERT_FALSE(writer->wait_prefix(Stream::err, "written " + count, 15000ms).empty())
            << writer->all_text();
        reader = PeerProcess::start(reader_argv);
    } else {
        reader = PeerProcess::start(reader_argv);
        ASSERT_TRUE(reader);
        writer = PeerProcess::start(writer_argv, input);
    }
    ASSERT_TRUE(reader && writer);
    EXPECT_EQ(reader->wait_exit(40000ms), 0) << reader->all_text() << writer->all_text();
    std::vector<std::string> got;
    for (const std::string& line : reader->lines(Stream::out)) {
        const std::string body = unhex(line);
        got.push_back(peer_writes ? payload_of(body) : body);
    }
    ASSERT_EQ(got.size(), sent.size()) << reader->all_text();
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i], sent[i]) << "sample " << i;
    writer->stop(10000ms);
}

TEST(DataInterop, CycloneToOurs) {
    int domain = 80;
    for (const Mode& m : MODES)
        run("cyclone", true, m, domain++);
}
TEST(DataInterop, OursToCyclone) {
    int domain = 84;
    for (const Mode& m : MODES)
        run("cyclone", false, m, domain++);
}
TEST(DataInterop, FastDdsToOurs) {
    int domain = 88;
    for (const Mode& m : MODES)
        run("fastdds", true, m, domain++);
}
TEST(DataInterop, OursToFastDds) {
    int domain = 92;
    for (const Mode& m : MODES)
        run("fastdds", false, m, domain++);
}

}  // namespace
}  // namespace halvora
