// The bridge against other programs: Cyclone DDS and Fast DDS peers on the DDS side, QoS and
// retain as Mosquitto delivers them, the ACL's skip and deny paths, the start-up exit codes,
// /metrics as promtool reads it, and the stop sequence with QoS 1 messages still in flight.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace halvora {
namespace {

using namespace bridge_testing;

std::string peer(const std::string& stack) {
    return std::string(HALVORA_PEERS_DIR) + "/" + stack + "_peer";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---------------------------------------------------------------------------------------------
// Other vendors' DDS programs on either side of the bridge.

struct PeerPairing {
    const char* writer;  // DDS writer → bridge → Mosquitto
    const char* reader;  // Mosquitto → bridge → DDS reader
    int domain;
};

class BridgePeers : public ::testing::TestWithParam<PeerPairing> {};

TEST_P(BridgePeers, PayloadBytesCrossUnchangedBothWays) {
    const PeerPairing& p = GetParam();
    Bridge b;
    // A keyed type, whose key leads each body: the bridge starts keyless and takes the keyed
    // kind when the peers appear. The keyless cases, and more of both, are in
    // bridge_peers_test.cpp.
    ASSERT_TRUE(b.start(p.domain, route("peer_out", "peers/out", "out", {}, "bench::KeyedMsg") +
                                      route("peer_in", "peers/in", "in", {}, "bench::KeyedMsg")))
        << (b.daemon ? b.daemon->all_text() : "no daemon");
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes.push_back(static_cast<char>(i));
    // Lengths 0..3 mod 4, so the writers' padding after the sequence shows if it is mishandled.
    const std::vector<std::string> payloads{"", "a", "abc", all_bytes, std::string(1001, 'x')};
    const int n = static_cast<int>(payloads.size());

    // DDS → MQTT: the message is the CDR body (the 4-byte key, the sequence's length and bytes,
    // perhaps padding), no encapsulation.
    auto sub = b.mqtt_sub("peers/out", n);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("peers/out", 5000ms));
    std::string input;
    for (const auto& payload : payloads)
        input += hex_of(payload) + "\n";
    auto writer = PeerProcess::start({peer(p.writer), "--role", "pub", "--topic", "peer_out",
                                      "--domain", std::to_string(p.domain), "--reliable", "--hex",
                                      "--keyed", "--wait-match", "1"},
                                     input);
    ASSERT_TRUE(writer);
    EXPECT_EQ(sub->wait_exit(20000ms), 0) << sub->all_text() << writer->all_text();
    std::vector<std::string> got;
    std::vector<std::string> keys;
    for (const auto& line : sub->lines(Stream::out)) {
        const std::string body = unhex(line);
        keys.push_back(body.substr(0, 4));
        got.push_back(body.size() < 4 ? "<short body>" : msg_payload_of(body.substr(4)));
    }
    EXPECT_EQ(got, payloads) << writer->all_text();
    std::vector<std::string> expected_keys;
    for (int i = 0; i < n; ++i)
        expected_keys.push_back(std::string{static_cast<char>(i), 0, 0, 0});
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(writer->wait_exit(15000ms), 0) << writer->all_text();

    // MQTT → DDS: the message body becomes the sample body; the peer decodes the payload.
    auto reader = PeerProcess::start({peer(p.reader), "--role", "sub", "--topic", "peer_in",
                                      "--domain", std::to_string(p.domain), "--reliable", "--hex",
                                      "--keyed", "--count", std::to_string(n), "--seconds", "20"});
    ASSERT_TRUE(reader);
    ASSERT_FALSE(reader->wait_prefix(Stream::err, "matched", 10000ms).empty()) << reader->all_text();
    std::this_thread::sleep_for(300ms);  // let the bridge's writer see the reader as well
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string key{static_cast<char>(i + 1), 0, 0, 0};  // distinct instances
        ASSERT_TRUE(b.mqtt_pub("peers/in", key + msg_cdr_of(payloads[i])));
    }
    EXPECT_EQ(reader->wait_exit(20000ms), 0) << reader->all_text();
    std::vector<std::string> expected;
    for (const auto& payload : payloads)
        expected.push_back(hex_of(payload));
    EXPECT_EQ(reader->lines(Stream::out), expected) << b.daemon->all_text();
}

INSTANTIATE_TEST_SUITE_P(Stacks, BridgePeers,
                         ::testing::Values(PeerPairing{"cyclone", "fastdds", 110},
                                           PeerPairing{"fastdds", "cyclone", 111}),
                         [](const ::testing::TestParamInfo<PeerPairing>& param) {
                             return std::string(param.param.writer) + "_to_" + param.param.reader;
                         });

// ---------------------------------------------------------------------------------------------
// Outbound QoS and retain, as the broker hands them on.

TEST(BridgeQos, RouteSettingsGiveTheQosAndRetainSeenAtTheBroker) {
    struct Case {
        const char* name;        // DDS topic; MQTT topic qos/<name>
        const char* settings;    // route lines after direction
        bool transient_local;    // the DDS writer must offer what the route's reader asks
        const char* qos_retain;  // "%q %r" at a QoS 2 subscriber that keeps the retain flag
    };
    const Case cases[] = {
        {"q_default", "", false, "1 0"},
        {"q_best", "    qos:\n      reliability: best_effort\n", false, "0 0"},
        {"q_two", "    mqtt_qos: 2\n", false, "2 0"},
        {"q_retain", "    retain: true\n", false, "1 1"},
        {"q_tl", "    qos:\n      durability: transient_local\n", true, "1 1"},
    };
    std::string routes;
    for (const Case& c : cases)
        routes += route(c.name, std::string("qos/") + c.name, "out", c.settings);
    Bridge b;
    ASSERT_TRUE(b.start(112, routes)) << (b.daemon ? b.daemon->all_text() : "no daemon");

    auto live = b.mqtt_sub("qos/#", static_cast<int>(std::size(cases)),
                           {"-q", "2", "-V", "5", "--retain-as-published", "-F", "%t %q %r"});
    ASSERT_TRUE(live);
    ASSERT_TRUE(b.broker->wait_for_log("qos/#", 5000ms));
    std::vector<std::unique_ptr<PeerProcess>> writers;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        std::vector<std::string> argv{bin("halvora-dds"), "pub", "--topic", c.name, "--type",
                                      "bench::Msg", "--domain", "112", "--wait-readers", "1",
                                      "--linger", "1"};
        if (c.transient_local) argv.push_back("--transient-local");
        writers.push_back(PeerProcess::start(argv, hex_of(msg_cdr_of(c.name)) + "\n"));
        ASSERT_TRUE(writers.back());
        expected.push_back(std::string("qos/") + c.name + " " + c.qos_retain);
    }
    EXPECT_EQ(live->wait_exit(20000ms), 0) << live->all_text() << b.daemon->all_text();
    EXPECT_EQ(sorted(live->lines(Stream::out)), sorted(expected));
    for (auto& w : writers)
        EXPECT_EQ(w->wait_exit(10000ms), 0) << w->all_text();

    // A subscriber that comes later finds exactly the retained routes' last messages.
    auto late = test_support::run_process({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                           std::to_string(b.broker->port()), "-t", "qos/#",
                                           "--retained-only", "-W", "2", "-F", "%t %r %x"});
    ASSERT_TRUE(late);
    // The broker hands retained messages over in no particular order.
    std::vector<std::string> retained;
    std::istringstream lines(late->out);
    for (std::string l; std::getline(lines, l);)
        retained.push_back(l);
    EXPECT_EQ(sorted(retained), sorted({"qos/q_retain 1 " + hex_of(msg_cdr_of("q_retain")),
                                        "qos/q_tl 1 " + hex_of(msg_cdr_of("q_tl"))}));
}

// ---------------------------------------------------------------------------------------------
// The ACL: a route it does not let the bridge read is never subscribed; a denied write or read
// on the data path drops the message and counts it.

TEST(BridgeAcl, DeniedRoutesAreSkippedOrDroppedAndCounted) {
    const std::string routes = route("acl_noread_in", "acl/noread", "in") +
                               route("acl_nowrite_in", "acl/nowrite", "in") +
                               route("acl_ok_in", "acl/ok", "in") +
                               route("acl_noread_out", "acl/out_denied", "out") +
                               route("acl_ok_out", "acl/out_ok", "out");
    const std::string acl =
        "acl:\n"
        "  acl_noread_in:\n    read: somebody-else\n    write: \"*\"\n"
        "  acl_nowrite_in:\n    read: \"*\"\n    write: somebody-else\n"
        "  acl_ok_in:\n    read: \"*\"\n    write: halvora-mqtt-bridge\n"
        "  acl_noread_out:\n    read: somebody-else\n    write: \"*\"\n"
        "  acl_ok_out:\n    read: halvora-mqtt-bridge\n    write: \"*\"\n";
    Bridge b;
    ASSERT_TRUE(b.start(113, routes, acl)) << (b.daemon ? b.daemon->all_text() : "no daemon");
    const auto err = b.daemon->lines(Stream::err);
    EXPECT_EQ(std::count(err.begin(), err.end(),
                         "[halvora-mqtt-bridged] acl-skip-subscribe topic=acl_noread_in "
                         "subject=halvora-mqtt-bridge"),
              1)
        << b.daemon->all_text();
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [](const std::string& l) { return l.find("acl-skip") != l.npos; }),
              1);
    EXPECT_EQ(std::count(err.begin(), err.end(),
                         "[halvora-mqtt-bridged] subscribed to 2 mqtt topic(s)"),
              1);
    EXPECT_EQ(b.metric("halvora_mqtt_errors_total"), 1);

    // MQTT → DDS on the three inbound routes; only the allowed one delivers.
    struct In {
        const char* dds;
        const char* mqtt;
        std::size_t delivered;
    };
    const In inbound[] = {{"acl_noread_in", "acl/noread", 0},
                          {"acl_nowrite_in", "acl/nowrite", 0},
                          {"acl_ok_in", "acl/ok", 1}};
    std::vector<std::unique_ptr<PeerProcess>> readers;
    for (const In& in : inbound) {
        readers.push_back(b.dds_sub(in.dds, 1, 6));
        ASSERT_TRUE(readers.back());
        ASSERT_TRUE(readers.back()->wait_line(Stream::err, "matched 1", 10000ms))
            << in.dds << readers.back()->all_text();
    }
    for (const In& in : inbound)
        ASSERT_TRUE(b.mqtt_pub(in.mqtt, in.dds));
    for (std::size_t i = 0; i < std::size(inbound); ++i) {
        readers[i]->wait_exit(10000ms);
        const auto lines = readers[i]->lines(Stream::out);
        EXPECT_EQ(lines.size(), inbound[i].delivered) << inbound[i].dds;
        if (inbound[i].delivered == 1 && !lines.empty()) {
            EXPECT_EQ(lines[0], hex_of(inbound[i].dds));
        }
    }

    // DDS → MQTT on the two outbound routes; the one the bridge may not read publishes nothing.
    auto sub = b.mqtt_sub("acl/#", 2, {"-W", "4", "-F", "%t %x"});
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("acl/#", 5000ms));
    for (const char* topic : {"acl_noread_out", "acl_ok_out"}) {
        b.dds({"pub", "--topic", topic, "--type", "bench::Msg", "--wait-readers", "1", "--linger",
               "1"},
              hex_of(topic) + "\n");
    }
    sub->wait_exit(10000ms);
    EXPECT_EQ(sub->lines(Stream::out),
              (std::vector<std::string>{"acl/out_ok " + hex_of("acl_ok_out")}));

    // The start-up skip, the denied write into DDS and the denied read from DDS.
    EXPECT_EQ(b.metric("halvora_mqtt_errors_total"), 3);
    EXPECT_EQ(b.metric("halvora_mqtt_frames_in_total"), 2) << "acl/noread was never subscribed";
    EXPECT_EQ(b.metric("halvora_mqtt_dds_samples_in_total"), 1);
    EXPECT_EQ(b.metric("halvora_mqtt_dds_samples_out_total"), 1);
}

// ---------------------------------------------------------------------------------------------
// Start-up failures: one line, one exit code, and no bridge running.

// A broker that answers every CONNECT with a refusal carrying `reason`, for the reason codes
// Mosquitto does not send on request.
class RefusingBroker {
  public:
    explicit RefusingBroker(std::uint8_t reason) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, reason] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[512];
            (void)::recv(c, buf, sizeof buf, 0);  // the CONNECT
            // MQTT 5 CONNACK: no session present, the reason code, no properties.
            const unsigned char connack[] = {0x20, 0x03, 0x00, reason, 0x00};
            (void)::send(c, connack, sizeof connack, MSG_NOSIGNAL);
            (void)::recv(c, buf, sizeof buf, 0);  // until the client closes
            ::close(c);
        });
    }
    ~RefusingBroker() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(BridgeExit, StartupFailuresGiveTheirExitCodeAndLine) {
    struct Case {
        const char* name;
        int domain;
        const char* scheme;
        std::uint8_t refusal;    // a scripted broker answers with this reason; 0: Mosquitto
        bool users;              // Mosquitto refuses anyone but bridge/right
        const char* mqtt_extra;  // mqtt: entries
        int code;
        const char* line_prefix;
    };
    const Case cases[] = {
        {"connack 0x86", 114, "mqtt", 0x86, false, "", 5,
         "[halvora-mqtt-bridged] auth error: connack reason 0x86"},
        {"connack 0x87", 114, "mqtt", 0x87, false, "", 5,
         "[halvora-mqtt-bridged] auth error: connack reason 0x87"},
        {"connack 0x85", 114, "mqtt", 0x85, false, "", 2,
         "[halvora-mqtt-bridged] broker error: connack reason 0x85"},
        // Mosquitto 2.0 answers a wrong password with 0x87 (not authorized).
        {"Mosquitto, wrong password", 115, "mqtt", 0, true,
         "  username: bridge\n  password: wrong\n", 5,
         "[halvora-mqtt-bridged] auth error: connack reason 0x87"},
        {"mqtts without tls", 116, "mqtts", 0, false, "", 4,
         "[halvora-mqtt-bridged] tls error: mqtts:// scheme requires mqtt.tls.enabled=true and "
         "ca_file"},
        {"negative domain", -1, "mqtt", 0, false, "", 3, "[halvora-mqtt-bridged] dds error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mqtt::testing::BrokerOptions options;
        if (c.users) options.users = {{"bridge", "right"}};
        std::optional<RefusingBroker> refusing;
        Bridge b;
        if (c.refusal != 0) {
            refusing.emplace(c.refusal);
            ASSERT_NE(refusing->port(), 0);
            b.broker_url = "mqtt://127.0.0.1:" + std::to_string(refusing->port());
        }
        ASSERT_TRUE(b.launch(c.domain, route("x_t", "x/t", "in"), c.mqtt_extra, {}, options,
                             c.scheme));
        EXPECT_EQ(b.daemon->wait_exit(10000ms), c.code) << b.daemon->all_text();
        const auto err = b.daemon->lines(Stream::err);
        EXPECT_EQ(std::count_if(err.begin(), err.end(),
                                [&](const std::string& l) { return l.starts_with(c.line_prefix); }),
                  1)
            << b.daemon->all_text();
        EXPECT_EQ(std::count(err.begin(), err.end(), "[halvora-mqtt-bridged] running"), 0);
        EXPECT_TRUE(b.daemon->lines(Stream::out).empty());
    }
    // The same broker lets the right password in, so the refusal above was the password's.
    mqtt::testing::BrokerOptions options;
    options.users = {{"bridge", "right"}};
    Bridge ok;
    ASSERT_TRUE(ok.launch(117, route("x_t", "x/t", "in"), "  username: bridge\n  password: right\n",
                          {}, options));
    EXPECT_TRUE(ok.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] running", 10000ms))
        << ok.daemon->all_text();
}

// ---------------------------------------------------------------------------------------------
// /metrics counts exactly the traffic and passes promtool; /catalog lists every route.

TEST(BridgeAdmin, MetricsEqualTheTrafficAndPassPromtoolCatalogListsRoutes) {
    Bridge b;
    ASSERT_TRUE(b.start(120, route("m_out", "m/out", "out") + route("m_in", "m/in/+", "in",
                                                                    "    mqtt_qos: 2\n")))
        << (b.daemon ? b.daemon->all_text() : "no daemon");
    const std::vector<std::string> out_bodies{"abc", std::string(10, 'b'), std::string(100, 'c')};
    const std::vector<std::string> in_bodies{"hello", "seven.."};

    auto sub = b.mqtt_sub("m/out", 3);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("m/out", 5000ms));
    std::string input;
    for (const auto& body : out_bodies)
        input += hex_of(body) + "\n";
    b.dds({"pub", "--topic", "m_out", "--type", "bench::Msg", "--wait-readers", "1", "--linger",
           "1"},
          input);
    EXPECT_EQ(sub->wait_exit(10000ms), 0) << sub->all_text();

    auto reader = b.dds_sub("m_in", 2);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->wait_line(Stream::err, "matched 1", 10000ms)) << reader->all_text();
    ASSERT_TRUE(b.mqtt_pub("m/in/a", in_bodies[0]));
    ASSERT_TRUE(b.mqtt_pub("m/in/b", in_bodies[1]));
    ASSERT_TRUE(b.mqtt_pub("m/elsewhere", "not routed"));  // not subscribed: counts nowhere
    EXPECT_EQ(reader->wait_exit(10000ms), 0) << reader->all_text();

    const struct {
        const char* name;
        long value;
    } expected[] = {
        {"halvora_mqtt_dds_samples_out_total", 3},
        {"halvora_mqtt_frames_out_total", 3},
        {"halvora_mqtt_bytes_out_total", 3 + 10 + 100},
        {"halvora_mqtt_dds_samples_in_total", 2},
        {"halvora_mqtt_frames_in_total", 2},
        {"halvora_mqtt_bytes_in_total", 5 + 7},
        {"halvora_mqtt_errors_total", 0},
        {"halvora_mqtt_connections_total", 1},
        {"halvora_mqtt_connections_active", 1},
    };
    for (const auto& m : expected)
        EXPECT_EQ(b.metric(m.name), m.value) << m.name;

    std::string metrics = b.curl("/metrics");
    ASSERT_TRUE(metrics.ends_with("\n200")) << metrics;
    metrics.resize(metrics.size() - 3);  // the status code curl appended
    auto promtool = test_support::run_process({"promtool", "check", "metrics"}, metrics);
    ASSERT_TRUE(promtool);
    EXPECT_EQ(promtool->exit_code, 0) << promtool->out << promtool->err << metrics;
    EXPECT_EQ(promtool->out + promtool->err, "") << "promtool reports no lint problems";

    const std::string catalog = b.curl("/catalog");
    ASSERT_TRUE(catalog.ends_with("\n200")) << catalog;
    for (const char* field : {"\"dds_name\":\"m_out\"", "\"mqtt_topic\":\"m/out\"",
                              "\"direction\":\"out\"", "\"dds_name\":\"m_in\"",
                              "\"mqtt_topic\":\"m/in/+\"", "\"direction\":\"in\"",
                              "\"mqtt_qos\":2", "\"dds_type\":\"bench::Msg\""}) {
        EXPECT_NE(catalog.find(field), std::string::npos) << field << "\n" << catalog;
    }
}

// ---------------------------------------------------------------------------------------------
// Stopping with QoS 1 messages in flight. The broker is frozen (SIGSTOP) while the bridge takes
// the samples, so they are certainly still on their way when the signal comes.

pid_t broker_pid(const Broker& broker) {
    const std::string conf = broker.dir().file("mosquitto.conf");
    const std::string wanted = std::string("mosquitto") + '\0' + "-c" + '\0' + conf + '\0';
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(f)), {});
        if (cmdline == wanted) found = pid;
    }
    ::closedir(proc);
    return found;
}

// Resumes the broker however the test ends, so that it can be stopped.
struct Frozen {
    pid_t pid;
    explicit Frozen(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    void thaw() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = -1;
    }
    ~Frozen() { thaw(); }
};

constexpr int IN_FLIGHT = 300;

std::string numbered_bodies() {
    std::string input;
    for (int i = 0; i < IN_FLIGHT; ++i)
        input += hex_of("sample-" + std::to_string(i)) + "\n";
    return input;
}

TEST(BridgeStop, SigtermDeliversEverythingInFlightAndExitsWithinTwoSeconds) {
    Bridge b;
    ASSERT_TRUE(b.start(118, route("stop_t", "stop/out", "out")))
        << (b.daemon ? b.daemon->all_text() : "no daemon");
    auto sub = b.mqtt_sub("stop/out", IN_FLIGHT, {"-q", "1", "-W", "30"});
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("stop/out", 5000ms));
    const pid_t pid = broker_pid(*b.broker);
    ASSERT_GT(pid, 0);
    {
        Frozen frozen(pid);
        // Reliable DDS: when the writer is done, the bridge holds every sample.
        b.dds({"pub", "--topic", "stop_t", "--type", "bench::Msg", "--wait-readers", "1",
               "--linger", "1"},
              numbered_bodies());
        const auto t0 = std::chrono::steady_clock::now();
        ::kill(b.daemon->pid(), SIGTERM);
        ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] stopping", 2000ms));
        std::this_thread::sleep_for(100ms);
        frozen.thaw();
        EXPECT_EQ(b.daemon->wait_exit(5000ms), 0) << b.daemon->all_text();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    }
    EXPECT_EQ(sub->wait_exit(10000ms), 0) << "received " << sub->lines(Stream::out).size();
    const auto got = sub->lines(Stream::out);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(IN_FLIGHT)) << b.daemon->all_text();
    for (int i = 0; i < IN_FLIGHT; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)], hex_of("sample-" + std::to_string(i)));
    const auto err = b.daemon->lines(Stream::err);
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [](const std::string& l) { return l.find("lost") != l.npos; }),
              0)
        << b.daemon->all_text();
}

TEST(BridgeStop, ASecondSigtermDuringTheStopExitsAtOnce) {
    Bridge b;
    ASSERT_TRUE(b.start(119, route("stop_t", "stop/out", "out")))
        << (b.daemon ? b.daemon->all_text() : "no daemon");
    const pid_t pid = broker_pid(*b.broker);
    ASSERT_GT(pid, 0);
    Frozen frozen(pid);
    b.dds({"pub", "--topic", "stop_t", "--type", "bench::Msg", "--wait-readers", "1", "--linger",
           "1"},
          numbered_bodies());
    // With the broker unresponsive the orderly stop waits for acknowledgements that cannot come.
    ::kill(b.daemon->pid(), SIGTERM);
    ASSERT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] stopping", 2000ms));
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(b.daemon->pid(), SIGTERM);
    EXPECT_EQ(b.daemon->wait_exit(3000ms), 128 + SIGTERM) << b.daemon->all_text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace halvora
