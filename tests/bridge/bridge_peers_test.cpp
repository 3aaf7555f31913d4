// The bridge meets DDS applications as they are: Cyclone DDS and Fast DDS programs with keyless
// types (most topics, every ROS 2 topic) and keyed ones, reliable and best-effort, volatile and
// transient-local, started before the bridge or after it. Neither stack matches a reader and a
// writer of different key kinds, so each case only passes when the bridge's endpoints took the
// kind of the peers it found. Payloads cross unchanged both ways.

#include <gtest/gtest.h>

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

// bench::KeyedMsg { @key long id; sequence<octet> payload; }: the id, then the sequence.
std::string keyed_body(std::uint32_t id, const std::string& payload) {
    return std::string{static_cast<char>(id), static_cast<char>(id >> 8),
                       static_cast<char>(id >> 16), static_cast<char>(id >> 24)} +
           msg_cdr_of(payload);
}

struct PeerCase {
    const char* name;
    const char* writer;  // the DDS writer's stack: writer -> bridge -> Mosquitto
    const char* reader;  // the DDS reader's stack: Mosquitto -> bridge -> reader
    bool keyed;
    bool reliable;
    bool peers_first;  // the peers are up (and discovered) before the bridge starts
    int domain;
};

std::vector<std::string> qos_args(const PeerCase& c) {
    std::vector<std::string> a{c.reliable ? "--reliable" : "--best-effort"};
    if (c.keyed) a.emplace_back("--keyed");
    return a;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string routes_for(const PeerCase& c, const std::string& more = {}) {
    const std::string type = c.keyed ? "bench::KeyedMsg" : "bench::Msg";
    const std::string qos =
        c.reliable ? std::string() : "    qos:\n      reliability: best_effort\n";
    return route("k_out", "keys/out", "out", qos + more, type) +
           route("k_in", "keys/in", "in", qos + more, type);
}

const std::vector<std::string>& payloads() {
    static const std::vector<std::string> p = [] {
        std::string all_bytes;
        for (int i = 0; i < 256; ++i)
            all_bytes.push_back(static_cast<char>(i));
        // Lengths 0..3 mod 4, so a writer's padding after the sequence shows if mishandled.
        return std::vector<std::string>{"", "a", "abc", all_bytes, std::string(1001, 'x')};
    }();
    return p;
}

class BridgeMeetsPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(BridgeMeetsPeers, SamplesCrossBothWaysWithTheirBytes) {
    const PeerCase& c = GetParam();
    const auto& sent = payloads();
    const int n = static_cast<int>(sent.size());
    const std::string domain = std::to_string(c.domain);

    Bridge b;
    b.broker = mqtt::testing::Broker::start();
    ASSERT_TRUE(b.broker);
    auto sub = b.mqtt_sub("keys/out", n);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(b.broker->wait_for_log("keys/out", 5000ms));

    std::string input;
    for (const auto& payload : sent)
        input += hex_of(payload) + "\n";
    const auto start_peers = [&] {
        auto w = PeerProcess::start(
            with({peer(c.writer), "--role", "pub", "--topic", "k_out", "--domain", domain, "--hex",
                  "--wait-match", "1", "--seconds", "30"},
                 qos_args(c)),
            input);
        auto r = PeerProcess::start(
            with({peer(c.reader), "--role", "sub", "--topic", "k_in", "--domain", domain, "--hex",
                  "--count", std::to_string(n), "--seconds", "40"},
                 qos_args(c)));
        return std::make_pair(std::move(w), std::move(r));
    };

    std::unique_ptr<PeerProcess> writer, reader;
    if (c.peers_first) {
        std::tie(writer, reader) = start_peers();
        ASSERT_TRUE(writer && reader);
        ASSERT_FALSE(writer->wait_prefix(Stream::err, "guid", 10000ms).empty());
        ASSERT_FALSE(reader->wait_prefix(Stream::err, "guid", 10000ms).empty());
        std::this_thread::sleep_for(1000ms);  // announced, so the bridge finds them at its start
    }
    ASSERT_TRUE(b.start(c.domain, routes_for(c))) << (b.daemon ? b.daemon->all_text() : "");
    if (!c.peers_first) {
        std::tie(writer, reader) = start_peers();
        ASSERT_TRUE(writer && reader);
    }

    // DDS -> MQTT: the message is the sample's serialized body, no encapsulation.
    EXPECT_EQ(sub->wait_exit(25000ms), 0) << sub->all_text() << writer->all_text()
                                          << b.daemon->all_text();
    // A keyed body leads with the peer's key, the sample's number.
    std::vector<std::string> got, keys, expected_keys;
    for (const auto& line : sub->lines(Stream::out)) {
        std::string body = unhex(line);
        if (c.keyed) {
            keys.push_back(body.substr(0, 4));
            body = body.size() >= 4 ? body.substr(4) : std::string();
        }
        got.push_back(msg_payload_of(body));
    }
    EXPECT_EQ(got, sent) << writer->all_text();
    if (c.keyed) {
        for (int i = 0; i < n; ++i)
            expected_keys.push_back(keyed_body(static_cast<std::uint32_t>(i), "").substr(0, 4));
    }
    EXPECT_EQ(keys, expected_keys);

    // MQTT -> DDS: the message body becomes the sample; the peer decodes the payload.
    ASSERT_FALSE(reader->wait_prefix(Stream::err, "matched 1", 15000ms).empty())
        << reader->all_text() << b.daemon->all_text();
    std::this_thread::sleep_for(300ms);  // the bridge's writer hears the reader's first answer
    for (int i = 0; i < n; ++i) {
        const std::string body = c.keyed ? keyed_body(static_cast<std::uint32_t>(i + 1), sent[i])
                                         : msg_cdr_of(sent[i]);
        ASSERT_TRUE(b.mqtt_pub("keys/in", body));
    }
    EXPECT_EQ(reader->wait_exit(25000ms), 0) << reader->all_text() << b.daemon->all_text();
    std::vector<std::string> expected;
    for (const auto& payload : sent)
        expected.push_back(hex_of(payload));
    EXPECT_EQ(reader->lines(Stream::out), expected) << b.daemon->all_text();
    EXPECT_EQ(writer->wait_exit(40000ms), 0) << writer->all_text();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BridgeMeetsPeers,
    ::testing::Values(
        // name, writer stack, reader stack, keyed, reliable, peers first, domain
        PeerCase{"KeylessCycloneToFastDdsAfterBridge", "cyclone", "fastdds", false, true, false, 210},
        PeerCase{"KeylessFastDdsToCycloneBeforeBridge", "fastdds", "cyclone", false, true, true, 211},
        PeerCase{"KeylessCycloneBestEffortBeforeBridge", "cyclone", "cyclone", false, false, true,
                 212},
        PeerCase{"KeyedCycloneToFastDdsBeforeBridge", "cyclone", "fastdds", true, true, true, 213},
        PeerCase{"KeyedFastDdsToCycloneAfterBridge", "fastdds", "cyclone", true, true, false, 214},
        PeerCase{"KeyedFastDdsBestEffortAfterBridge", "fastdds", "fastdds", true, false, false,
                 215}),
    [](const ::testing::TestParamInfo<PeerCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Transient-local: what a durable writer wrote before anyone listened reaches those who come
// later, on either side.

struct DurableCase {
    const char* name;
    const char* stack;
    bool keyed;
    int domain;
};

class BridgeDurablePeers : public ::testing::TestWithParam<DurableCase> {};

TEST_P(BridgeDurablePeers, LateJoinersGetWhatWasWrittenBeforeThem) {
    const DurableCase& c = GetParam();
    const std::vector<std::string> sent{"one", "two", "three"};
    const int n = static_cast<int>(sent.size());
    const std::string domain = std::to_string(c.domain);
    std::vector<std::string> durable{"--transient-local", "--depth", std::to_string(n)};
    if (c.keyed) durable.emplace_back("--keyed");

    // A durable DDS writer writes with nobody there, and stays.
    std::string input;
    for (const auto& payload : sent)
        input += hex_of(payload) + "\n";
    auto writer = PeerProcess::start(
        with({peer(c.stack), "--role", "pub", "--topic", "k_out", "--domain", domain, "--hex",
              "--reliable", "--wait-match", "0", "--seconds", "40"},
             durable),
        input);
    ASSERT_TRUE(writer);
    ASSERT_FALSE(writer->wait_prefix(Stream::err, "written", 10000ms).empty()) << writer->all_text();

    Bridge b;
    const std::string more = "    qos:\n      durability: transient_local\n      history:\n"
                             "        depth: " +
                             std::to_string(n) + "\n";
    const std::string type = c.keyed ? "bench::KeyedMsg" : "bench::Msg";
    ASSERT_TRUE(b.start(c.domain, route("k_out", "keys/out", "out", more, type) +
                                      route("k_in", "keys/in", "in", more, type)))
        << (b.daemon ? b.daemon->all_text() : "");

    // DDS -> MQTT: the bridge's durable reader gets the history; the publishes are retained, so
    // an MQTT subscriber that comes after all of it still gets the last one.
    // The history arrives in order, so the retained message ends at the last sample.
    std::string body;
    for (int i = 0; i < 100 && msg_payload_of(body) != sent.back(); ++i) {
        std::this_thread::sleep_for(100ms);
        auto late = b.mqtt_sub("keys/out", 1, {"-W", "1"});
        if (late && late->wait_exit(3000ms) == 0 && !late->lines(Stream::out).empty()) {
            body = unhex(late->lines(Stream::out).front());
            if (c.keyed && body.size() >= 4) body = body.substr(4);
        }
    }
    EXPECT_EQ(msg_payload_of(body), sent.back()) << b.daemon->all_text() << writer->all_text();

    // MQTT -> DDS: messages published with no DDS reader anywhere are kept by the bridge's
    // durable writer and replayed to a reader that joins later, of whichever key kind.
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(b.mqtt_pub("keys/in", c.keyed ? keyed_body(static_cast<std::uint32_t>(i + 1),
                                                               sent[i])
                                                  : msg_cdr_of(sent[i])));
    }
    std::this_thread::sleep_for(500ms);
    auto reader = PeerProcess::start(
        with({peer(c.stack), "--role", "sub", "--topic", "k_in", "--domain", domain, "--hex",
              "--reliable", "--count", std::to_string(n), "--seconds", "25"},
             durable));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->wait_exit(30000ms), 0) << reader->all_text() << b.daemon->all_text();
    std::vector<std::string> expected;
    for (const auto& payload : sent)
        expected.push_back(hex_of(payload));
    EXPECT_EQ(reader->lines(Stream::out), expected) << b.daemon->all_text();
}

INSTANTIATE_TEST_SUITE_P(Durable, BridgeDurablePeers,
                         ::testing::Values(DurableCase{"KeylessCyclone", "cyclone", false, 216},
                                           DurableCase{"KeyedFastDds", "fastdds", true, 217},
                                           DurableCase{"KeylessFastDds", "fastdds", false, 218}),
                         [](const ::testing::TestParamInfo<DurableCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace halvora
