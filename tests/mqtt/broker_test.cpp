// The client against a real Mosquitto 2 broker, with Mosquitto's own command-line clients as
// the independent peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "broker_fixture.hpp"
#include "client_support.hpp"
#include "config/config.hpp"
#include "mqtt/client.hpp"

using namespace halvora::mqtt;
using namespace halvora::mqtt::testing;
using halvora::common::Bytes;
using std::chrono::milliseconds;

namespace {

// Builds a deterministic payload where byte i is (i * 131 + seed) % 251, so it never holds 251 to
// 255. Example: n = 5, seed = 7 gives 7, 0, 18, 149, 29; the 138 at index 1 is overwritten by the
// zero below. Both sides can rebuild and compare it exactly.
Bytes binary_payload(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
    // Index 1 is forced to zero only when n is 3 or more, so payloads of 1 or 2 bytes keep their
    // computed value there.
    if (n > 2) b[1] = 0;  // always a zero byte inside
    return b;
}

// Writes two lowercase digits per byte, high nibble first, so { 0x1f, 0x00 } becomes "1f00". This
// matches the "%x" output of mosquitto_sub that the peer test compares against.
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

// Copies each byte into a char one for one, so zero bytes survive. This lets binary payloads go
// through TempDir::write and come back as strings for counting.
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Options whose client id is still "halvora-bridge" are replaced wholesale by options_for(id).
// Options a caller has already tailored, such as the keep-alive test's, are passed through
// untouched, and `id` is then ignored.
std::unique_ptr<SharedClient> connect_shared(const Broker& broker, const std::string& id,
                                             ConnectOptions o = {}) {
    if (o.client_id == "halvora-bridge") o = options_for(id);
    auto c = MqttClient::connect(broker.host(), broker.port(), o, nullptr);
    // A failed connect records a non-fatal gtest failure and returns null, so the caller's
    // ASSERT_TRUE ends the test.
    if (!c) {
        ADD_FAILURE() << c.error().message();
        return nullptr;
    }
    // The client moves into the wrapper, but no inbound thread runs until start(). The subscribes
    // done through with() before that point have no competing reader.
    return std::make_unique<SharedClient>(std::move(*c));
}

}  // namespace

TEST(MqttBroker, PublishAndReceiveEachQosWithBinaryAndOneMebibytePayloads) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    auto c = connect_shared(*broker, "roundtrip");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.subscribe({{"rt/#", 2}}); }).has_value());
    c->start();
    // With a short topic, these sizes need a remaining length of one byte (17), two bytes (300)
    // and three bytes (70,000 and 1 MiB) in MQTT's variable-length encoding. An empty payload is
    // also covered.
    const std::vector<std::pair<Bytes, std::uint8_t>> sent = {
        {binary_payload(17, 1), 0},          {binary_payload(300, 2), 1},
        {binary_payload(70'000, 3), 2},      {Bytes{}, 1},
        {binary_payload(1024 * 1024, 4), 1},
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto r = c->with([&](MqttClient& m) {
            return m.publish("rt/" + std::to_string(i), sent[i].first, sent[i].second, false);
        });
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    ASSERT_EQ(c->wait_for(sent.size(), milliseconds(10'000)), sent.size());
    // Messages of different QoS on different topics may overtake each other.
    auto got = c->received();
    // Sorting by topic puts "rt/0" to "rt/4" back in send order only because each index is a
    // single digit. With ten or more entries, "rt/10" would sort before "rt/2", and got[i] would
    // no longer match sent[i].
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.topic < b.topic; });
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].topic, "rt/" + std::to_string(i));
        EXPECT_EQ(got[i].qos, sent[i].second);
        EXPECT_TRUE(got[i].payload == sent[i].first);
    }
    // Flush runs after every message has come back, so it checks that nothing remains outstanding
    // toward the broker at the end.
    EXPECT_TRUE(c->with([](MqttClient& m) { return m.flush(milliseconds(5000)); }).has_value());
    EXPECT_TRUE(c->errors().empty());
}

TEST(MqttBroker, UnsubscribedFilterStopsDeliveryAndTheOthersKeepGoing) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    auto c = connect_shared(*broker, "unsub");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.subscribe({{"u/a", 1}, {"u/b", 1}}); })
                    .has_value());
    c->start();
    auto send = [&](const std::string& topic) {
        auto r = c->with([&](MqttClient& m) { return m.publish(topic, bytes(topic), 1, false); });
        ASSERT_TRUE(r.has_value()) << r.error().message();
    };
    send("u/a");
    send("u/b");
    // Both subscriptions are confirmed to deliver before the unsubscribe, so a later missing u/a
    // is caused by the unsubscribe and not by a subscription that never took effect.
    ASSERT_EQ(c->wait_for(2, milliseconds(5000)), 2u);
    // "u/never" was not subscribed: the broker answers "no subscription existed", no error.
    auto r = c->with([](MqttClient& m) { return m.unsubscribe({"u/a", "u/never"}); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    send("u/a");
    send("u/b");
    // Exactly three messages are waited for. The third must be u/b, since u/a was published first
    // and would have arrived ahead of it if still subscribed.
    ASSERT_EQ(c->wait_for(3, milliseconds(5000)), 3u);
    // u/b's second message came after u/a's would have: nothing more is on its way.
    std::this_thread::sleep_for(milliseconds(200));
    const auto got = c->received();
    // After the 200 ms pause a count above three would mean a late u/a arrived after all.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].topic, "u/b");
    EXPECT_TRUE(c->errors().empty());
}

TEST(MqttBroker, MosquittoClientsReceiveAndSendByteForByte) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    auto c = connect_shared(*broker, "peer-test");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.subscribe({{"peer/in", 2}}); }).has_value());
    c->start();  // the inbound loop also carries the QoS 2 handshake of what we publish

    // Our client to mosquitto_sub, at QoS 0, 1 and 2.
    const std::string out = broker->dir().file("sub.out");
    // mosquitto_sub exits after three messages (-C 3) and prints one "<qos> <hex payload>" line
    // per message into sub.out. That output is what the exit check and the line comparison rely
    // on.
    ChildProcess sub = ChildProcess::spawn(
        {"mosquitto_sub", "-h", broker->host(), "-p", std::to_string(broker->port()), "-V",
         "mqttv5", "-i", "sub-peer", "-q", "2", "-t", "peer/out", "-C", "3", "-F", "%q %x"},
        out);
    // The subscription line, not the connect line: a message published between the two would
    // find no subscriber.
    ASSERT_TRUE(broker->wait_for_log("sub-peer 2 peer/out", milliseconds(10'000)));
    std::vector<Bytes> payloads = {binary_payload(5, 7), binary_payload(1000, 8),
                                   binary_payload(4, 9)};
    // q is both the QoS and the payload index, so line q of the output must read "q " followed by
    // hex(payloads[q]).
    for (std::uint8_t q = 0; q < 3; ++q) {
        auto r =
            c->with([&](MqttClient& m) { return m.publish("peer/out", payloads[q], q, false); });
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    // An exit status of 0 within ten seconds means all three messages reached mosquitto_sub.
    EXPECT_EQ(sub.wait_exit(milliseconds(10'000)), 0);
    EXPECT_EQ(lines_of(read_file(out)),
              (std::vector<std::string>{"0 " + hex(payloads[0]), "1 " + hex(payloads[1]),
                                        "2 " + hex(payloads[2])}));

    // mosquitto_pub to our client.
    const Bytes file_payload = binary_payload(5000, 11);
    broker->dir().write("payload.bin", str(file_payload));
    const std::string port = std::to_string(broker->port());
    // Each mosquitto_pub run finishes before the next starts, so the messages arrive in QoS order
    // 0, 1, 2. The loop at 274 indexes got by QoS on that basis.
    for (const char* qos : {"0", "1", "2"}) {
        ASSERT_EQ(
            run_program({"mosquitto_pub", "-h", broker->host(), "-p", port, "-V", "mqttv5", "-q",
                         qos, "-t", "peer/in", "-f", broker->dir().file("payload.bin")}),
            0);
    }
    ASSERT_EQ(c->wait_for(3, milliseconds(10'000)), 3u);
    auto got = c->received();
    for (std::uint8_t q = 0; q < 3; ++q) {
        EXPECT_EQ(got[q].qos, q);
        EXPECT_TRUE(got[q].payload == file_payload);
    }
}

TEST(MqttBroker, TenThousandQos1AndQos2MessagesEachWayArriveExactlyOnce) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    constexpr int N = 10'000;
    const std::string port = std::to_string(broker->port());
    // Counting each payload in a map catches both failures at once. A lost message leaves fewer
    // keys than expected, and a duplicate leaves a count of 2 on its key.
    auto count_once = [](const std::vector<std::string>& payloads, std::size_t expected) {
        std::map<std::string, int> seen;
        for (const auto& p : payloads)
            ++seen[p];
        EXPECT_EQ(seen.size(), expected);
        for (const auto& [payload, count] : seen)
            EXPECT_EQ(count, 1) << payload;
    };

    auto c = connect_shared(*broker, "bulk");
    auto peer = connect_shared(*broker, "bulk-peer");
    ASSERT_TRUE(c && peer);
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.subscribe({{"bulk/in", 2}}); }).has_value());
    // The peer takes only bulk/out/2, so every message it holds must be QoS 2. The loop at 329
    // checks exactly that.
    ASSERT_TRUE(peer->with([](MqttClient& m) {
                        return m.subscribe({{"bulk/out/2", 2}});
                    })
                    .has_value());
    c->start();
    peer->start();

    // Outbound, as fast as publish goes. QoS 1 is counted by mosquitto_sub. QoS 2 by a second
    // client of ours: mosquitto_sub 2.0.11 itself fails with "protocol error" when the broker
    // floods it with QoS 2 (the broker ignores the subscriber's Receive Maximum).
    const std::string out = broker->dir().file("bulk.out");
    ChildProcess sub = ChildProcess::spawn(
        {"mosquitto_sub", "-h", broker->host(), "-p", port, "-V", "mqttv5", "-i", "bulk-sub", "-q",
         "1", "-t", "bulk/out/1", "-C", std::to_string(N)},
        out);
    ASSERT_TRUE(broker->wait_for_log("bulk-sub 1 bulk/out/1", milliseconds(10'000)));
    for (std::uint8_t qos : {1, 2}) {
        const std::string topic = "bulk/out/" + std::to_string(qos);
        for (int i = 0; i < N; ++i) {
            // Payloads like "1-0" through "2-9999" are distinct across both QoS runs, so
            // count_once can tell every message apart.
            const std::string payload = std::to_string(qos) + "-" + std::to_string(i);
            auto r = c->with(
                [&](MqttClient& m) { return m.publish(topic, bytes(payload), qos, false); });
            ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
        }
    }
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.flush(milliseconds(20'000)); }).has_value());
    // A non-zero count here would mean the broker refused some publishes even though each publish
    // call reported success.
    EXPECT_EQ(c->with([](MqttClient& m) { return m.rejected_publishes(); }), 0u);
    EXPECT_EQ(sub.wait_exit(milliseconds(30'000)), 0);
    count_once(lines_of(read_file(out)), N);
    ASSERT_EQ(peer->wait_for(N, milliseconds(30'000)), std::size_t{N});
    std::vector<std::string> qos2;
    for (const auto& p : peer->received()) {
        EXPECT_EQ(p.qos, 2);
        qos2.push_back(str(p.payload));
    }
    count_once(qos2, N);

    // Inbound: mosquitto_pub sends one message per line while our loop takes them.
    for (const char* qos : {"1", "2"}) {
        std::string lines;
        for (int i = 0; i < N; ++i)
            lines += std::string(qos) + "-" + std::to_string(i) + "\n";
        const std::string name = std::string("lines") + qos;
        broker->dir().write(name, lines);
        // With -l, mosquitto_pub sends one message per stdin line. Stdin is the file just written,
        // so each run sends N messages to bulk/in.
        ASSERT_EQ(run_program({"mosquitto_pub", "-h", broker->host(), "-p", port, "-V", "mqttv5",
                               "-q", qos, "-t", "bulk/in", "-l"},
                              std::nullopt, broker->dir().file(name)),
                  0);
    }
    EXPECT_EQ(c->wait_for(2 * N, milliseconds(30'000)), std::size_t{2 * N});
    std::vector<std::string> in;
    for (const auto& p : c->received())
        in.push_back(str(p.payload));
    // Both inbound runs land on the same topic, and the "1-" and "2-" prefixes keep the 2 * N
    // payloads unique.
    count_once(in, 2 * N);
    EXPECT_FALSE(c->disconnected().has_value());
    EXPECT_TRUE(c->errors().empty());
    // Still up: one more round trip.
    ASSERT_TRUE(c->with([](MqttClient& m) {
                     return m.publish("bulk/in", bytes("last"), 1, false);
                 }).has_value());
    EXPECT_EQ(c->wait_for(2 * N + 1, milliseconds(10'000)), std::size_t{2 * N + 1});
}

TEST(MqttBroker, CredentialsFromAPasswordFile) {
    BrokerOptions bo;
    bo.users = {{"bridge", "s3cret"}};
    auto broker = Broker::start(bo);
    ASSERT_TRUE(broker);
    auto config = [&] {
        auto c = halvora::config::DaemonConfig::default_for_dev();
        c.client_id = "cred";
        return c;
    };
    {
        auto c = config();
        c.username = "bridge";
        c.password = "s3cret";
        auto client = MqttClient::connect_secure(broker->host(), broker->port(), c, nullptr);
        EXPECT_TRUE(client.has_value()) << client.error().message();
    }
    {
        // The authentication settings come before the mqtt section's.
        auto c = config();
        c.username = "bridge";
        c.password = "wrong";
        // The correct credentials are given only as auth_username and auth_password, so a
        // successful connect shows they take precedence over the wrong mqtt password.
        c.auth_username = "bridge";
        c.auth_password = "s3cret";
        auto client = MqttClient::connect_secure(broker->host(), broker->port(), c, nullptr);
        EXPECT_TRUE(client.has_value()) << client.error().message();
    }
    {
        auto c = config();
        c.username = "bridge";
        c.password = "wrong";
        auto client = MqttClient::connect_secure(broker->host(), broker->port(), c, nullptr);
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().kind, ClientError::Kind::ConnackReject);
        // Mosquitto 2.0 answers a wrong password with "not authorized".
        EXPECT_EQ(client.error().reason_code, 0x87);
        EXPECT_EQ(client.error().message(), "connack reject: 0x87");
    }
    {
        // Bearer: no user name, the token as password; this broker wants a user name.
        auto c = config();
        c.auth_mode = "bearer";
        c.bearer_token = "s3cret";
        auto client = MqttClient::connect_secure(broker->host(), broker->port(), c, nullptr);
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().kind, ClientError::Kind::ConnackReject);
        // Any reason code of 0x80 or above is an MQTT 5 failure, so this accepts whichever
        // rejection the broker picks for the missing user name.
        EXPECT_GE(client.error().reason_code, 0x80);
    }
}

TEST(MqttBroker, IdleConnectionWithTwoSecondKeepAliveStaysUpAndReceives) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    ConnectOptions o = options_for("idle");
    // A keep-alive of 2 seconds means the broker drops the client after 3 seconds without a
    // packet. The 10 second sleep spans more than three such windows, so the connection only
    // survives if the client sends something on its own.
    o.keep_alive_secs = 2;
    auto c = connect_shared(*broker, "idle", o);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.subscribe({{"idle/t", 1}}); }).has_value());
    c->start();
    // Mosquitto cuts a client off after 1.5 keep-alive intervals without a packet from it.
    std::this_thread::sleep_for(milliseconds(10'000));
    ASSERT_EQ(
        run_program({"mosquitto_pub", "-h", broker->host(), "-p", std::to_string(broker->port()),
                     "-q", "1", "-t", "idle/t", "-m", "still here"}),
        0);
    ASSERT_EQ(c->wait_for(1, milliseconds(5000)), 1u);
    EXPECT_EQ(str(c->received()[0].payload), "still here");
    EXPECT_FALSE(c->disconnected().has_value());
    // The log is printed on failure, to show why the broker dropped the client.
    EXPECT_EQ(broker->log().find("exceeded timeout"), std::string::npos) << broker->log();
}

TEST(MqttBroker, StoppedBrokerGivesDisconnectedAndIoWithoutACrash) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    // This client is not wrapped, so the test thread itself polls next_event and no inbound loop
    // competes with it.
    auto client = MqttClient::connect(broker->host(), broker->port(), options_for("stop"), nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_TRUE(client->publish("s", bytes("before"), 1, false).has_value());
    broker->stop();
    std::optional<MqttEvent> last;
    // This polls up to 20 times at 500 ms each, about 10 seconds, for the first event that is
    // neither idle nor an incoming publish.
    for (int i = 0; i < 20; ++i) {
        auto e = client->next_event(milliseconds(500));
        ASSERT_TRUE(e.has_value()) << e.error().message();
        if (!e->is_idle() && !e->publish()) {
            last = std::move(*e);
            break;
        }
    }
    ASSERT_TRUE(last.has_value());
    ASSERT_NE(last->disconnected(), nullptr);
    // After the disconnect, publishes at every QoS must fail with an Io error whose message starts
    // with "io: write pub: ", rather than crash.
    for (std::uint8_t qos : {0, 1, 2}) {
        auto r = client->publish("s", bytes("after"), qos, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ClientError::Kind::Io);
        EXPECT_TRUE(r.error().message().starts_with("io: write pub: ")) << r.error().message();
    }
    // A second next_event still reports the disconnect, so that state persists after the failed
    // publishes.
    auto again = client->next_event();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->disconnected(), nullptr);
}

TEST(MqttBroker, PublishNeverWaitsForTheReceiveTimeoutOfTheInboundSide) {
    auto broker = Broker::start();
    ASSERT_TRUE(broker);
    ConnectOptions o = options_for("nowait");
    // A read that blocked under the lock would hold a publish for this long.
    o.io_timeout = milliseconds(20'000);
    auto c = connect_shared(*broker, "nowait", o);
    ASSERT_TRUE(c);
    // It subscribes to quiet/# but publishes to "other", so nothing arrives and the inbound thread
    // stays in its wait the whole time.
    ASSERT_TRUE(c->with([](MqttClient& m) { return m.subscribe({{"quiet/#", 1}}); }).has_value());
    c->start();
    // This pause lets the inbound thread reach wait_readable before the timed publishes begin.
    std::this_thread::sleep_for(milliseconds(200));
    milliseconds worst{0};
    for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c->with([](MqttClient& m) { return m.publish("other", bytes("x"), 1, false); });
        // Only the slowest of the 50 publishes is kept. One stall is enough to fail the test, even
        // if the average is small.
        worst = std::max(
            worst, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0));
        ASSERT_TRUE(r.has_value());
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_LT(worst, milliseconds(5000));
}
