// User data between our runtime (halvora-dds pub and sub) and the Cyclone DDS and Fast DDS
// peers, both directions: reliable, best-effort, a TRANSIENT_LOCAL late joiner, and a 200 KB
// sample that travels in fragments. Payload bytes must arrive identical, in order, once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "interop_programs.hpp"
#include "peer_process.hpp"
#include "support.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;

using interop::dds_tool;
using interop::peer;
using test_support::hex_of;
using test_support::msg_cdr_of;
using test_support::msg_payload_of;
using test_support::unhex;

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
    bool keep_all = false;  // the peer's writer keeps all history (ours always waits for readers)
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

// Runs `sent` from a writer to a reader; both processes start with `prefix` before their
// command (a namespace to run in).
void run(const std::string& stack, bool peer_writes, const Mode& m, int domain,
         const std::vector<std::string>& sent, const std::vector<std::string>& prefix = {}) {
    SCOPED_TRACE(stack + (peer_writes ? " -> ours, " : " <- ours, ") + m.name);
    const std::string topic = "data/" + stack + "/" + std::to_string(domain);
    const std::string d = std::to_string(domain);
    const std::string count = std::to_string(sent.size());

    std::vector<std::string> reader_argv, writer_argv;
    std::string input;
    if (peer_writes) {
        reader_argv = {dds_tool(), "sub", "--topic", topic, "--type", "bench::Msg", "--domain", d,
                       "--count", count, "--seconds", "30"};
        writer_argv = {peer(stack), "--role", "pub", "--topic", topic, "--domain", d, "--hex",
                       "--seconds", m.late_joiner ? "30" : "3"};
        // KEEP_LAST 10, except under loss: there the peer must keep what we still miss.
        if (!m.keep_all) writer_argv.insert(writer_argv.end(), {"--depth", "10"});
        for (const auto& p : sent)
            input += hex_of(p) + "\n";
    } else {
        reader_argv = {peer(stack), "--role", "sub", "--topic", topic, "--domain", d, "--hex",
                       "--count", count, "--seconds", "30"};
        writer_argv = {dds_tool(), "pub", "--topic", topic, "--type", "bench::Msg", "--domain", d,
                       "--depth", "10", "--linger", m.late_joiner ? "30" : "3"};
        for (const auto& p : sent)
            input += hex_of(msg_cdr_of(p)) + "\n";
    }
    const auto reader_qos = qos_args(m, peer_writes);
    const auto writer_qos = qos_args(m, !peer_writes);
    reader_argv.insert(reader_argv.end(), reader_qos.begin(), reader_qos.end());
    writer_argv.insert(writer_argv.end(), writer_qos.begin(), writer_qos.end());
    if (!m.late_joiner) {
        writer_argv.insert(writer_argv.end(), {peer_writes ? "--wait-match" : "--wait-readers", "1"});
    }
    reader_argv.insert(reader_argv.begin(), prefix.begin(), prefix.end());
    writer_argv.insert(writer_argv.begin(), prefix.begin(), prefix.end());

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
        got.push_back(peer_writes ? msg_payload_of(body) : body);
    }
    ASSERT_EQ(got.size(), sent.size()) << reader->all_text();
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i], sent[i]) << "sample " << i;
    writer->stop(10000ms);
}

TEST(DataInterop, CycloneToOurs) {
    int domain = 80;
    for (const Mode& m : MODES)
        run("cyclone", true, m, domain++, payloads(m.large));
}
TEST(DataInterop, OursToCyclone) {
    int domain = 84;
    for (const Mode& m : MODES)
        run("cyclone", false, m, domain++, payloads(m.large));
}
TEST(DataInterop, FastDdsToOurs) {
    int domain = 88;
    for (const Mode& m : MODES)
        run("fastdds", true, m, domain++, payloads(m.large));
}
TEST(DataInterop, OursToFastDds) {
    int domain = 92;
    for (const Mode& m : MODES)
        run("fastdds", false, m, domain++, payloads(m.large));
}

// A namespace of its own holding only lo, where one UDP datagram in ten is dropped on the way
// in (nftables picks at random), so that discovery, data, repairs and fragment repairs all
// meet loss. Removed when the test ends.
class LossyNamespace {
  public:
    LossyNamespace() : name_("halvora-lossy-" + std::to_string(::getpid())) {
        const std::string script =
            "set -e; ip netns add " + name_ + "; x() { ip netns exec " + name_ +
            " \"$@\"; }; x ip link set lo up; x ip link set lo multicast on;"
            " x ip route add 239.0.0.0/8 dev lo;"
            " x nft add table inet loss;"
            " x nft add chain inet loss in '{ type filter hook input priority 0; }';"
            " x nft add rule inet loss in meta l4proto udp numgen random mod 10 0 drop";
        auto r = test_support::run_process({"/bin/sh", "-c", script});
        ok_ = r && r->exit_code == 0;
        if (r) error_ = r->err;
    }
    ~LossyNamespace() { (void)test_support::run_process({"ip", "netns", "del", name_}); }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::vector<std::string> prefix() const { return {"/usr/bin/ip", "netns", "exec", name_}; }

  private:
    std::string name_;
    bool ok_ = false;
    std::string error_;
};

// Reliable streams under 10 % loss: every sample arrives once, in order, bytes unchanged, both
// ways with both peers; the 200 KB sample needs its lost fragments repaired.
TEST(DataInterop, ReliableStreamsSurviveTenPercentLoss) {
    LossyNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    std::vector<std::string> sent = payloads(true);
    for (int i = 0; i < 150; ++i)
        sent.push_back(std::string(static_cast<std::size_t>(i * 7 % 1200), static_cast<char>('a' + i % 26)) +
                       std::to_string(i));
    const Mode reliable{"reliable, 10 % loss", true, false, true, true};
    int domain = 96;
    for (const char* stack : {"cyclone", "fastdds"}) {
        run(stack, true, reliable, domain++, sent, ns.prefix());
        run(stack, false, reliable, domain++, sent, ns.prefix());
    }
}

}  // namespace
}  // namespace halvora
