// The DDS graph on MQTT end to end: a Cyclone DDS writer on a bridged topic appears at the
// broker as a retained JSON message soon after discovery, with its participant, and both are
// cleared when it leaves; a Fast DDS writer on a topic the bridge does not route never appears.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge_fixture.hpp"

namespace halvora {
namespace {

using namespace bridge_testing;
using Clock = std::chrono::steady_clock;

std::string peer(const std::string& stack) {
    return std::string(HALVORA_PEERS_DIR) + "/" + stack + "_peer";
}

std::string guid_of(PeerProcess& p) {
    const std::string line = p.wait_prefix(Stream::err, "guid ", 10000ms);
    return line.size() >= 29 ? line.substr(5, 24) : std::string();
}

TEST(BridgeGraph, PeerWriterAppearsRetainedAndIsClearedWhenItGoes) {
    Bridge b;
    ASSERT_TRUE(b.start(121, route("graph/t", "graph/t", "out") + route("graph/in", "graph/in", "in"),
                        "dds_graph:\n  enabled: true\n  topic_prefix: e2e/graph/\n"))
        << (b.daemon ? b.daemon->all_text() : "no daemon");
    EXPECT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] dds graph on mqtt under e2e/graph/",
                                    1000ms));
    // Topic and payload of every graph message, as they arrive.
    auto watch = PeerProcess::start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                     std::to_string(b.broker->port()), "-t", "e2e/graph/#", "-F",
                                     "%t %p", "-W", "30"});
    ASSERT_TRUE(watch);
    std::this_thread::sleep_for(300ms);

    auto other = PeerProcess::start({peer("fastdds"), "--role", "pub", "--topic", "graph/other",
                                     "--domain", "121", "--count", "0", "--seconds", "4"});
    auto writer = PeerProcess::start({peer("cyclone"), "--role", "pub", "--topic", "graph/t",
                                      "--domain", "121", "--count", "0", "--seconds", "4"});
    ASSERT_TRUE(other && writer);
    const std::string o = guid_of(*other);
    const std::string w = guid_of(*writer);
    ASSERT_EQ(w.size(), 24u);
    ASSERT_EQ(o.size(), 24u);
    const auto started = Clock::now();

    const std::string wline = watch->wait_prefix(Stream::out, "e2e/graph/writers/" + w, 5000ms);
    const auto shown_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_FALSE(wline.empty()) << watch->all_text() << b.daemon->all_text();
    // The peer announces itself at start; SEDP and our 100 ms poll follow well within a second.
    EXPECT_LT(shown_after.count(), 1000) << "writer shown " << shown_after.count()
                                         << " ms after the peer started";
    RecordProperty("graph_writer_shown_ms", static_cast<int>(shown_after.count()));
    EXPECT_NE(wline.find(R"("participant":")" + w + "\""), std::string::npos) << wline;
    EXPECT_NE(wline.find(R"("topic":"graph/t","type":"bench::Msg","reliability":"reliable")"),
              std::string::npos)
        << wline;
    // The writer's whole GUID, as its topic names it.
    const std::string wtopic = wline.substr(0, wline.find(' '));
    ASSERT_EQ(wtopic.size(), std::string("e2e/graph/writers/").size() + 32) << wline;
    const std::string pline = watch->wait_prefix(Stream::out, "e2e/graph/participants/" + w, 3000ms);
    EXPECT_NE(pline.find(R"("vendor":"01.10")"), std::string::npos) << pline;

    // Retained: a subscriber that comes later gets it at once, flagged retained.
    auto late = test_support::run_process({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                           std::to_string(b.broker->port()), "-t",
                                           "e2e/graph/writers/#", "-C", "1", "-W", "5", "-F",
                                           "%r %t"});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->out, "1 " + wtopic + "\n") << late->out;

    // Both peers leave: the writer and its participant are cleared (an empty retained message).
    writer->wait_exit(10000ms);
    other->wait_exit(10000ms);
    EXPECT_TRUE(watch->wait_line(Stream::out, wtopic + " ", 3000ms))
        << watch->all_text();
    EXPECT_TRUE(watch->wait_line(Stream::out, "e2e/graph/participants/" + w + " ", 3000ms))
        << watch->all_text();
    // The unrouted topic's writer never appeared; its participant did, and went.
    for (const std::string& line : watch->lines(Stream::out)) {
        EXPECT_EQ(line.find("e2e/graph/writers/" + o), std::string::npos) << line;
        EXPECT_EQ(line.find("e2e/graph/readers/"), std::string::npos) << line;
    }
    EXPECT_TRUE(watch->wait_line(Stream::out, "e2e/graph/participants/" + o + " ", 3000ms))
        << watch->all_text();
}

}  // namespace
}  // namespace halvora
