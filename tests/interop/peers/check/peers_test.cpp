// The test peers among themselves, each stack to itself and to the other, inside the test
// network namespace. Our own runtime's interop tests trust these peers, so this suite is what
// tells a broken peer from a broken runtime. Every case uses its own domain id, so cases that
// ctest runs in parallel never see each other.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "peer_process.hpp"

using halvora::test_support::PeerProcess;

namespace halvora::interop_test {
namespace {

using namespace std::chrono_literals;
using Stream = PeerProcess::Stream;

std::string peer_path(const std::string& stack) {
    return std::string(HALVORA_PEERS_DIR) + "/" + stack + "_peer";
}

std::string vendor_prefix(const std::string& stack) { return stack == "cyclone" ? "0110" : "010f"; }

// Payloads that matter on the wire: empty, one byte, every byte value, and samples large enough
// that both stacks fragment them (Cyclone above 14720 bytes, Fast DDS above 65500).
std::vector<std::string> payload_hex_lines() {
    std::mt19937 rng(7);
    auto random_hex = [&](std::size_t n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = rng() & 0xff;
            s += digits[b >> 4];
            s += digits[b & 0xf];
        }
        return s;
    };
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) {
        static constexpr char digits[] = "0123456789abcdef";
        all_bytes += digits[b >> 4];
        all_bytes += digits[b & 0xf];
    }
    return {"", "7f", all_bytes, random_hex(100), random_hex(20000), random_hex(70000),
            random_hex(3)};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

struct PairCase {
    const char* name;
    const char* pub;
    const char* sub;
    bool late_joiner;  // TRANSIENT_LOCAL: the reader starts after everything was written
    int domain;
};

// Names the case in ctest's listing instead of dumping its bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class PeerPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(PeerPair, ReliableDeliveryKeepsBytesAndOrder) {
    const PairCase& c = GetParam();
    const auto payloads = payload_hex_lines();
    const std::string n = std::to_string(payloads.size());
    const std::string domain = std::to_string(c.domain);
    const std::string topic = std::string("peers_") + c.name;
    std::vector<std::string> common = {"--domain", domain, "--topic", topic, "--reliable", "--hex"};
    if (c.late_joiner) common.push_back("--transient-local");

    auto args = [&](const char* stack, std::vector<std::string> extra) {
        std::vector<std::string> a = {peer_path(stack)};
        a.insert(a.end(), common.begin(), common.end());
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const auto sub_args = args(c.sub, {"--role", "sub", "--count", n, "--seconds", "60"});

    std::unique_ptr<PeerProcess> sub, pub;
    if (c.late_joiner) {
        // The writer stays up long enough to serve the late reader, and is stopped below.
        pub = PeerProcess::start(args(c.pub, {"--role", "pub", "--seconds", "120"}),
                                 joined(payloads));
        ASSERT_TRUE(pub);
        ASSERT_TRUE(pub->wait_line(Stream::err, "written " + n, 30s)) << pub->all_text();
        sub = PeerProcess::start(sub_args);
        ASSERT_TRUE(sub);
    } else {
        sub = PeerProcess::start(sub_args);
        ASSERT_TRUE(sub);
        pub = PeerProcess::start(args(c.pub, {"--role", "pub", "--wait-match", "1"}),
                                 joined(payloads));
        ASSERT_TRUE(pub);
    }

    EXPECT_EQ(sub->wait_exit(90s), 0) << "sub\n" << sub->all_text() << "pub\n" << pub->all_text();
    EXPECT_EQ(sub->lines(Stream::out), payloads) << sub->all_text();
    EXPECT_TRUE(sub->wait_line(Stream::err, "matched 1", 0ms)) << sub->all_text();
    EXPECT_TRUE(pub->wait_line(Stream::err, "matched 1", 5s)) << pub->all_text();

    // Each prints its participant's GUID prefix first, with its vendor id in front.
    for (auto [p, stack] : {std::pair{pub.get(), c.pub}, std::pair{sub.get(), c.sub}}) {
        const auto errs = p->lines(Stream::err);
        ASSERT_FALSE(errs.empty());
        EXPECT_TRUE(errs[0].starts_with("guid " + vendor_prefix(stack))) << errs[0];
        EXPECT_EQ(errs[0].size(), 5u + 24u) << errs[0];
    }
    const int pub_exit = c.late_joiner ? pub->stop(20s) : pub->wait_exit(30s);
    EXPECT_EQ(pub_exit, 0) << pub->all_text();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerPair,
    ::testing::Values(PairCase{"cc", "cyclone", "cyclone", false, 61},
                      PairCase{"ff", "fastdds", "fastdds", false, 62},
                      PairCase{"cf", "cyclone", "fastdds", false, 63},
                      PairCase{"fc", "fastdds", "cyclone", false, 64},
                      PairCase{"cc_late", "cyclone", "cyclone", true, 65},
                      PairCase{"ff_late", "fastdds", "fastdds", true, 66},
                      PairCase{"cf_late", "cyclone", "fastdds", true, 67},
                      PairCase{"fc_late", "fastdds", "cyclone", true, 68}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The endpoints role of each stack lists the other stack's participant and writer with topic,
// type and QoS, and a peer that exits is reported lost at once: its participant dispose arrives,
// long before its lease (10 s for Cyclone, 20 s for Fast DDS) could run out.
TEST(PeerDiscovery, EndpointsRoleListsBothStacksAndTheirDeparture) {
    const std::string domain = "69";
    auto observer = [&](const char* stack) {
        return PeerProcess::start({peer_path(stack), "--role", "endpoints", "--domain", domain,
                                   "--seconds", "60"});
    };
    auto c_obs = observer("cyclone");
    auto f_obs = observer("fastdds");
    ASSERT_TRUE(c_obs && f_obs);
    // Writers with different QoS so that the printed QoS cannot be a default.
    auto c_pub = PeerProcess::start({peer_path("cyclone"), "--role", "pub", "--domain", domain,
                                     "--topic", "disc_c", "--best-effort", "--transient-local",
                                     "--count", "1", "--seconds", "60"});
    auto f_pub = PeerProcess::start({peer_path("fastdds"), "--role", "pub", "--domain", domain,
                                     "--topic", "disc_f", "--count", "1", "--seconds", "60"});
    ASSERT_TRUE(c_pub && f_pub);
    const std::string c_prefix = c_pub->wait_prefix(Stream::err, "guid ", 10s).substr(5);
    const std::string f_prefix = f_pub->wait_prefix(Stream::err, "guid ", 10s).substr(5);
    ASSERT_EQ(c_prefix.size(), 24u);
    ASSERT_EQ(f_prefix.size(), 24u);

    struct Expect {
        PeerProcess* observer;
        std::string prefix;
        std::string writer_tail;
    };
    const std::vector<Expect> expected = {
        {c_obs.get(), c_prefix, " topic disc_c type bench::Msg best-effort transient-local"},
        {c_obs.get(), f_prefix, " topic disc_f type bench::Msg reliable volatile"},
        {f_obs.get(), c_prefix, " topic disc_c type bench::Msg best-effort transient-local"},
        {f_obs.get(), f_prefix, " topic disc_f type bench::Msg reliable volatile"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.prefix);
        EXPECT_TRUE(e.observer->wait_line(Stream::out, "participant " + e.prefix, 15s))
            << e.observer->all_text();
        const std::string w = e.observer->wait_prefix(Stream::out, "writer " + e.prefix, 15s);
        ASSERT_FALSE(w.empty()) << e.observer->all_text();
        // "writer " + 32 hex digits of the GUID, then the rest.
        EXPECT_EQ(w.substr(7 + 32), e.writer_tail) << w;
    }

    EXPECT_EQ(c_pub->stop(10s), 0) << c_pub->all_text();
    EXPECT_EQ(f_pub->stop(10s), 0) << f_pub->all_text();
    // Cyclone acts on both stacks' disposes, Fast DDS on its own (it ignores Cyclone's, and
    // would report that one only when the 10 s lease ends).
    EXPECT_TRUE(c_obs->wait_line(Stream::out, "lost " + c_prefix, 5s)) << c_obs->all_text();
    EXPECT_TRUE(c_obs->wait_line(Stream::out, "lost " + f_prefix, 5s)) << c_obs->all_text();
    EXPECT_TRUE(f_obs->wait_line(Stream::out, "lost " + f_prefix, 5s)) << f_obs->all_text();
    EXPECT_EQ(c_obs->stop(10s), 0);
    EXPECT_EQ(f_obs->stop(10s), 0);
}

}  // namespace
}  // namespace halvora::interop_test
