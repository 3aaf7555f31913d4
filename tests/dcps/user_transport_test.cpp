// The runtime with each user transport that HALVORA_USER_TRANSPORT selects: discovery stays on
// UDP and still works, the participant announces a locator of the chosen kind, and shutdown
// joins every thread at once (the TCP listener and the shared-memory readers included). Between
// processes: reliable data over each transport and a layered set, several participants over TCP,
// same-host rings used (and not needed for the data to arrive), and no shared-memory segment or
// link file left behind, even by a killed run.

// GCC 12 with the sanitizers reports libstdc++'s own regex compiler as "maybe uninitialized"
// (a known false positive in <regex>).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "dcps/runtime.hpp"
#include "peer_process.hpp"
#include "support.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using test_support::ScopedEnv;

std::string dds_tool() { return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds"; }

bool knows(const DcpsRuntime& r, const rtps::GuidPrefix& p) {
    for (const auto& d : r.participants())
        if (d.guid_prefix == p) return true;
    return false;
}

TEST(DcpsUserTransport, EachKindDiscoversAndShutsDownAtOnce) {
    struct Case {
        const char* env;
        rtps::LocatorKind kind;
        std::uint32_t domain;
    };
    const Case cases[] = {
        {"TCPv4", rtps::LocatorKind::Tcpv4, 50},
        {"TCPv6", rtps::LocatorKind::Tcpv6, 51},
        {"SHM", rtps::LocatorKind::Shm, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        ScopedEnv env{{"HALVORA_USER_TRANSPORT", std::string(c.env)}};
        RuntimeConfig config = RuntimeConfig::defaults();
        config.initial_announce_period = 50ms;
        auto a = DcpsRuntime::start(c.domain, make_guid_prefix(), config);
        ASSERT_TRUE(a.has_value()) << a.error().debug();
        auto b = DcpsRuntime::start(c.domain, make_guid_prefix(), config);
        ASSERT_TRUE(b.has_value()) << b.error().debug();
        const auto& locator = (*a)->participant().default_unicast_locator;
        ASSERT_TRUE(locator.has_value());
        EXPECT_EQ(locator->kind, c.kind);
        const auto pb = (*b)->participant().participant_guid.prefix;
        bool found = false;
        for (int i = 0; i < 100 && !found; ++i) {
            found = knows(**a, pb);
            if (!found) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(found);
        for (auto* r : {&*a, &*b}) {
            const auto t0 = std::chrono::steady_clock::now();
            (*r)->shutdown();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
            EXPECT_EQ((*r)->running_threads(), 0u);
        }
    }
}

TEST(DcpsUserTransport, LayeredSetAnnouncesEveryLegAndShutsDownAtOnce) {
    ScopedEnv env{{"HALVORA_USER_TRANSPORT", std::string("UDPv4,SHM")}};
    RuntimeConfig config = RuntimeConfig::defaults();
    config.initial_announce_period = 50ms;
    auto a = DcpsRuntime::start(160, make_guid_prefix(), config);
    ASSERT_TRUE(a.has_value()) << a.error().debug();
    const auto& locator = (*a)->participant().default_unicast_locator;
    ASSERT_TRUE(locator.has_value());
    EXPECT_EQ(locator->kind, rtps::LocatorKind::UdpV4);
    UserWriterConfig w;
    w.topic_name = "layered";
    w.type_name = "T";
    auto id = (*a)->register_user_writer_kind(w, false);
    ASSERT_TRUE(id.has_value());
    // Our record as another participant hears it: one locator per leg, in leg order.
    bool found = false;
    auto b = DcpsRuntime::start(160, make_guid_prefix(), config);
    ASSERT_TRUE(b.has_value()) << b.error().debug();
    for (int i = 0; i < 100 && !found; ++i) {
        for (const auto& p : (*b)->publications()) {
            if (p.topic_name != "layered") continue;
            found = true;
            ASSERT_EQ(p.unicast_locators.size(), 2u);
            EXPECT_EQ(p.unicast_locators[0].kind, rtps::LocatorKind::UdpV4);
            EXPECT_EQ(p.unicast_locators[1].kind, rtps::LocatorKind::Shm);
        }
        if (!found) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(found);
    for (auto* r : {&*a, &*b}) {
        const auto t0 = std::chrono::steady_clock::now();
        (*r)->shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_EQ((*r)->running_threads(), 0u);
    }
}

TEST(DcpsUserTransport, SeparateProcessesOverTcpAndShm) {
    const char* kinds[] = {"TCPv4", "SHM"};
    const char* domains[] = {"53", "54"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kinds[i]);
        const std::vector<std::string> argv = {"/usr/bin/env",
                                               std::string("HALVORA_USER_TRANSPORT=") + kinds[i],
                                               dds_tool(), "participants", "--domain", domains[i],
                                               "--seconds", "6"};
        auto one = PeerProcess::start(argv);
        auto two = PeerProcess::start(argv);
        ASSERT_TRUE(one && two);
        const std::string id_one = one->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
        const std::string id_two = two->wait_prefix(PeerProcess::Stream::err, "guid ", 5000ms);
        ASSERT_EQ(id_one.size(), 29u);
        ASSERT_EQ(id_two.size(), 29u);
        EXPECT_TRUE(one->wait_line(PeerProcess::Stream::out,
                                   "participant " + id_two.substr(5) + " vendor 01.f0", 5000ms))
            << one->all_text();
        EXPECT_TRUE(two->wait_line(PeerProcess::Stream::out,
                                   "participant " + id_one.substr(5) + " vendor 01.f0", 5000ms))
            << two->all_text();
        EXPECT_EQ(one->stop(5000ms), 0);
        EXPECT_EQ(two->stop(5000ms), 0);
    }
}

// ---- data between processes ---------------------------------------------------------------------

using Stream = PeerProcess::Stream;

std::vector<std::string> with_env(const std::vector<std::string>& env, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(dds_tool());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct Traffic {
    std::uint64_t socket = 0, same_host = 0, fallback = 0;
};
// "perf pub: datagrams socket N in-process N same-host N same-host-fallback N"
std::optional<Traffic> traffic_of(PeerProcess& p, const char* who) {
    const std::string line = p.wait_prefix(Stream::err, std::string(who) + ": datagrams ", 1s);
    std::smatch m;
    const std::regex re(R"(.*: datagrams socket ([0-9]+) in-process [0-9]+ same-host ([0-9]+) )"
                        R"(same-host-fallback ([0-9]+))");
    if (!std::regex_match(line, m, re)) return std::nullopt;
    return Traffic{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}

// One reliable publisher and `subs` subscribers, each with its own environment; every
// subscriber must get every sample. Returns the publisher's traffic.
std::optional<Traffic> run_perf(const std::string& domain, const std::vector<std::string>& pub_env,
                                const std::vector<std::vector<std::string>>& sub_envs,
                                const std::string& size = "1000") {
    std::vector<std::unique_ptr<PeerProcess>> subs;
    for (const auto& env : sub_envs) {
        subs.push_back(PeerProcess::start(
            with_env(env, {"perf", "sub", "--domain", domain, "--seconds", "40"})));
        if (!subs.back()) return std::nullopt;
    }
    auto pub = PeerProcess::start(
        with_env(pub_env, {"perf", "pub", "--domain", domain, "--size", size, "--seconds", "1",
                           "--wait-readers", std::to_string(sub_envs.size())}));
    if (!pub) return std::nullopt;
    EXPECT_EQ(pub->wait_exit(60s), 0) << pub->all_text();
    for (auto& sub : subs) {
        // Reliable: exit 0 means samples arrived and none was lost.
        EXPECT_EQ(sub->wait_exit(60s), 0) << sub->all_text();
        EXPECT_NE(sub->wait_prefix(Stream::out, "perf: ", 1s), "");
    }
    return traffic_of(*pub, "perf pub");
}

TEST(DcpsUserTransport, ReliableDataBetweenProcessesOverEachTransport) {
    struct Case {
        const char* transport;
        const char* domain;
    };
    const Case cases[] = {
        {"TCPv4", "161"}, {"TCPv6", "162"}, {"SHM", "163"}, {"UDPv4,SHM", "164"},
        {"TCPv4,UDPv4", "165"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        // Pairing off: the transport under test carries everything.
        const std::vector<std::string> env = {std::string("HALVORA_USER_TRANSPORT=") + c.transport,
                                              "HALVORA_SHM_PAIRING=0"};
        auto t = run_perf(c.domain, env, {env});
        ASSERT_TRUE(t.has_value());
        EXPECT_GT(t->socket, 0u);
        EXPECT_EQ(t->same_host, 0u);
    }
}

TEST(DcpsUserTransport, ThreeAndMoreParticipantsOverTcpAtOnce) {
    const std::vector<std::string> env = {"HALVORA_USER_TRANSPORT=TCPv4", "HALVORA_SHM_PAIRING=0"};
    auto t = run_perf("166", env, {env, env, env, env});
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(t->socket, 0u);
}

class TempDir {
  public:
    TempDir() {
        char templ[] = "/tmp/halvora-test-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Shared-memory segments whose name holds `prefix_hex` (a participant's GUID prefix).
std::vector<std::string> segments_of(const std::string& prefix_hex) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = e.path().filename();
        if (name.find(prefix_hex) != std::string::npos) out.push_back(name);
    }
    return out;
}

std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory()) out.push_back(it->path());
    }
    return out;
}

TEST(DcpsUserTransport, SameHostRingsCarryDataAndItsFailureLosesNothing) {
    TempDir tmp;
    const std::string not_a_dir = tmp.path() + "/file";
    std::ofstream(not_a_dir) << "x";
    const std::string ok = "TMPDIR=" + tmp.path();
    const std::string broken = "TMPDIR=" + not_a_dir;
    struct Case {
        const char* name;
        std::vector<std::string> pub_env, sub_env;
        bool rings;
    };
    const Case cases[] = {
        {"paired", {ok}, {ok}, true},
        {"reader side without pairing", {ok}, {ok, "HALVORA_SHM_PAIRING=0"}, false},
        {"reader cannot open its ring", {ok}, {broken}, false},
        {"writer cannot open its ring", {broken}, {ok}, false},
    };
    int domain = 167;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string size : {"100", "20000"}) {
            SCOPED_TRACE(size);
            auto t = run_perf(std::to_string(domain++), c.pub_env, {c.sub_env}, size);
            ASSERT_TRUE(t.has_value());
            if (c.rings) {
                EXPECT_GT(t->same_host, 0u);
            } else {
                EXPECT_EQ(t->same_host, 0u);
                EXPECT_GT(t->socket, 0u);
            }
        }
    }
    EXPECT_EQ(files_under(tmp.path() + "/halvora-shm"), std::vector<std::string>{});
}

TEST(DcpsUserTransport, AWriterFragmentsWideForItsRingReaderAndNarrowForTheNetworkOne) {
    TempDir tmp;
    const std::string ok = "TMPDIR=" + tmp.path();
    // One reader paired through a ring, one that announced no host identity: the network's.
    auto t = run_perf("178", {ok}, {{ok}, {ok, "HALVORA_SHM_PAIRING=0"}}, "65536");
    ASSERT_TRUE(t.has_value());
    ASSERT_GT(t->same_host, 0u);
    // A 64 KiB sample is 49 fragments of 1,344 bytes for the network reader and two for the
    // ring's; both readers got every sample (run_perf).
    EXPECT_GT(t->socket, 10 * t->same_host) << t->socket << " / " << t->same_host;
}

TEST(DcpsUserTransport, NoSegmentOrLinkFileOutlivesARunAndAKilledRunsAreReclaimed) {
    TempDir tmp;
    const std::vector<std::string> env = {"TMPDIR=" + tmp.path()};
    auto prefix_of = [](PeerProcess& p) {
        const std::string id = p.wait_prefix(Stream::err, "guid ", 5000ms);
        return id.size() > 5 ? id.substr(5) : std::string("unknown");
    };
    for (const char* transport : {"UDPv4", "SHM"}) {
        SCOPED_TRACE(transport);
        const std::vector<std::string> e = {env[0], std::string("HALVORA_USER_TRANSPORT=") + transport};
        auto sub = PeerProcess::start(with_env(e, {"perf", "sub", "--domain", "175", "--seconds", "30"}));
        auto pub = PeerProcess::start(with_env(
            e, {"perf", "pub", "--domain", "175", "--size", "100", "--seconds", "1"}));
        ASSERT_TRUE(sub && pub);
        const std::string a = prefix_of(*sub), b = prefix_of(*pub);
        EXPECT_EQ(pub->wait_exit(60s), 0) << pub->all_text();
        EXPECT_EQ(sub->wait_exit(60s), 0) << sub->all_text();
        EXPECT_EQ(segments_of(a), std::vector<std::string>{});
        EXPECT_EQ(segments_of(b), std::vector<std::string>{});
    }
    EXPECT_EQ(files_under(tmp.path() + "/halvora-shm"), std::vector<std::string>{});

    // Killed while paired: the segments stay until the next start removes them.
    auto sub = PeerProcess::start(with_env(env, {"perf", "sub", "--domain", "176", "--seconds", "60"}));
    auto pub = PeerProcess::start(with_env(
        env, {"perf", "pub", "--domain", "176", "--size", "100", "--seconds", "30"}));
    ASSERT_TRUE(sub && pub);
    const std::string a = prefix_of(*sub), b = prefix_of(*pub);
    bool paired = false;
    for (int i = 0; i < 200 && !paired; ++i) {
        paired = !segments_of(b).empty();
        if (!paired) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(paired);
    pub->kill();
    sub->kill();
    (void)pub->wait_exit(5s);
    (void)sub->wait_exit(5s);
    // What the kill left: the link files in our directory. The segments themselves sit in the
    // host's /dev/shm, where any runtime that starts meanwhile (another test's, in parallel) may
    // already have swept them as dead; that is the behaviour checked below, so it is not
    // checked here.
    EXPECT_FALSE(files_under(tmp.path() + "/halvora-shm").empty());
    auto next = PeerProcess::start(with_env(env, {"participants", "--domain", "177", "--seconds", "1"}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->wait_exit(20s), 0);
    EXPECT_EQ(segments_of(a), std::vector<std::string>{});
    EXPECT_EQ(segments_of(b), std::vector<std::string>{});
    EXPECT_EQ(files_under(tmp.path() + "/halvora-shm"), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvora::dcps
