// The session against a scripted peer on a loopback socket: exact bytes the client sends, how
// it classifies what it receives, acknowledgements, flow control, keep-alive and timeouts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/fd.hpp"
#include "platform/thread.hpp"
#include "config/config.hpp"
#include "mqtt/client.hpp"
#include "support.hpp"

using namespace halvora::mqtt;
using halvora::common::Bytes;
using halvora::platform::NamedThread;
using halvora::platform::UniqueFd;
using std::chrono::milliseconds;

namespace {

using halvora::test_support::bytes_of;

class FdSource final : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    halvora::Result<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return halvora::unexpected(IoError{IoError::Kind::UnexpectedEof, 0, "eof"});
        return halvora::unexpected(IoError::from_errno(errno));
    }

  private:
    int fd_;
};

// The broker side of one connection, driven by the test.
class Peer {
  public:
    Peer() {
        listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_.get(), 1);
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }
    int listen_fd() const { return listen_.get(); }

    // Connects `options` to this peer, which answers the CONNECT with `connack`. The CONNECT
    // packet as received is kept in connect_packet.
    halvora::Result<MqttClient, ClientError> connect(const ConnectOptions& options,
                                                     const Bytes& connack) {
        auto t = NamedThread::spawn("peer", [&] {
            conn_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            timeval tv{5, 0};
            ::setsockopt(conn_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            bind_source();
            auto p = read_packet();
            if (p) connect_packet = *p;
            send(connack);
        });
        auto client = MqttClient::connect("127.0.0.1", port_, options, nullptr);
        t->join();
        return client;
    }

    halvora::Result<MqttClient, ClientError> connect_config(
        const halvora::config::DaemonConfig& c) {
        auto t = NamedThread::spawn("peer", [&] {
            conn_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            bind_source();
            auto p = read_packet();
            if (p) connect_packet = *p;
            send(bytes_of({0x20, 0x03, 0x00, 0x00, 0x00}));
        });
        auto client = MqttClient::connect_secure("127.0.0.1", port_, c, nullptr);
        t->join();
        return client;
    }

    // The next whole packet the client sent, fixed header included.
    std::optional<Bytes> read_packet() {
        auto p = read_packet_inner(source_, rx_);
        if (!p) return std::nullopt;
        Bytes out;
        out.push_back(
            static_cast<std::uint8_t>((static_cast<int>(p->packet_type) + 1) << 4 | p->flags));
        append_vbi(out, p->remaining_length);
        out.insert(out.end(), p->body.begin(), p->body.end());
        return out;
    }

    void send(const Bytes& bytes) { ::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // True when the client sent nothing that the peer has not read yet. On loopback a send has
    // reached the peer's socket by the time it returns.
    bool quiet() {
        std::uint8_t b = 0;
        return rx_.size() == 0 && ::recv(conn_.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Ends the connection; a thread blocked reading it wakes. Join that thread before close(),
    // which frees the descriptor for reuse under its feet.
    void hang_up() { ::shutdown(conn_.get(), SHUT_RDWR); }
    void close() {
        hang_up();
        conn_.reset();
    }

    Bytes connect_packet;

  private:
    UniqueFd listen_;
    UniqueFd conn_;
    std::uint16_t port_ = 0;
    FdSource source_{-1};
    RxBuffer rx_;

  public:
    // Points the packet reader at the accepted connection.
    void bind_source() { source_ = FdSource(conn_.get()); }
};

ConnectOptions quick_options() {
    ConnectOptions o;
    o.client_id = "c1";
    o.keep_alive_secs = 30;
    o.io_timeout = milliseconds(200);
    o.ack_timeout = milliseconds(300);
    return o;
}

Bytes publish_bytes(const std::string& topic, std::uint8_t qos, std::optional<std::uint16_t> id,
                    const Bytes& payload, bool dup = false) {
    PublishPacket p{topic, id, qos, dup, false, {}, payload};
    return encode_publish_v(p, true).value_or(Bytes{});
}

// A clock the test moves by hand; each reading may also move it on by `step`, for waits that
// should run out at once.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::int64_t step = 0;
    ClientClock fn() const {
        return [ns = ns, step = step] {
            return halvora::common::Instant::from_start(
                std::chrono::nanoseconds(ns->fetch_add(step)));
        };
    }
    void set(std::chrono::nanoseconds t) const { ns->store(t.count()); }
};

halvora::common::Instant at(std::chrono::nanoseconds t) {
    return halvora::common::Instant::from_start(t);
}

// Connects a client to a fresh peer with a plain success CONNACK.
struct Session {
    Peer peer;
    std::optional<MqttClient> client;
    explicit Session(const ConnectOptions& o = quick_options(),
                     const Bytes& connack = bytes_of({0x20, 0x03, 0x00, 0x00, 0x00})) {
        auto c = peer.connect(o, connack);
        if (c) client.emplace(std::move(*c));
    }
};

}  // namespace

TEST(MqttSession, ConnectPacketIsExactAndConnackDecidesTheOutcome) {
    struct Case {
        const char* why;
        Bytes connack;
        std::optional<std::string> error;  // message(), or success
        std::optional<std::uint8_t> reject_code;
    };
    const Case cases[] = {
        {"success with empty properties", bytes_of({0x20, 0x03, 0x00, 0x00, 0x00}), std::nullopt, {}},
        {"success without property length", bytes_of({0x20, 0x02, 0x00, 0x00}), std::nullopt, {}},
        {"reason below 0x80 counts as success", bytes_of({0x20, 0x02, 0x00, 0x04}), std::nullopt, {}},
        {"not authorized", bytes_of({0x20, 0x02, 0x00, 0x87}), "connack reject: 0x87", 0x87},
        {"bad user name or password", bytes_of({0x20, 0x03, 0x00, 0x86, 0x00}), "connack reject: 0x86",
         0x86},
        {"too short", bytes_of({0x20, 0x01, 0x00}), "codec: connack too short", {}},
        {"a PUBLISH first",
         bytes_of({0x30, 0x04, 0x00, 0x01, 't', 0x00}),
         "codec: expected CONNACK got Publish",
         {}},
        {"unknown type", bytes_of({0x00, 0x00}), "codec: unknown packet type 0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Peer peer;
        ConnectOptions o = quick_options();
        auto client = peer.connect(o, c.connack);
        EXPECT_EQ(peer.connect_packet, bytes_of({0x10, 0x0F, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02,
                                          0x00, 0x1E, 0x00, 0x00, 0x02, 'c', '1'}));
        if (!c.error) {
            EXPECT_TRUE(client.has_value()) << client.error().message();
            continue;
        }
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().message(), *c.error);
        if (c.reject_code) {
            EXPECT_EQ(client.error().kind, ClientError::Kind::ConnackReject);
            EXPECT_EQ(client.error().reason_code, *c.reject_code);
        }
    }
}

TEST(MqttSession, CredentialsComeFromTheAuthSettingsThenTheMqttSection) {
    struct Case {
        const char* why;
        halvora::config::DaemonConfig config;
        std::uint8_t flags;
        Bytes payload_tail;  // after the client identifier
    };
    auto cfg = [] {
        auto c = halvora::config::DaemonConfig::default_for_dev();
        c.client_id = "c1";
        return c;
    };
    Case cases[] = {
        {"mqtt user and password", cfg(), 0xC2, bytes_of({0x00, 0x01, 'u', 0x00, 0x02, 'p', 'w'})},
        {"password only", cfg(), 0x42, bytes_of({0x00, 0x02, 'p', 'w'})},
        {"auth settings win", cfg(), 0xC2, bytes_of({0x00, 0x02, 'a', 'u', 0x00, 0x02, 'a', 'p'})},
        {"bearer: no user name, the token as password", cfg(), 0x42,
         bytes_of({0x00, 0x03, 't', 'o', 'k'})},
        {"nothing", cfg(), 0x02, bytes_of({})},
    };
    cases[0].config.username = "u";
    cases[0].config.password = "pw";
    cases[1].config.password = "pw";
    cases[2].config.username = "u";
    cases[2].config.password = "pw";
    cases[2].config.auth_username = "au";
    cases[2].config.auth_password = "ap";
    cases[3].config.auth_mode = "bearer";
    cases[3].config.bearer_token = "tok";
    cases[3].config.auth_username = "ignored";
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        c.config.keep_alive_secs = 30;
        Peer peer;
        auto client = peer.connect_config(c.config);
        ASSERT_TRUE(client.has_value()) << client.error().message();
        Bytes expected = bytes_of({0x10, 0, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, c.flags, 0x00, 0x1E,
                            0x00, 0x00, 0x02, 'c', '1'});
        expected.insert(expected.end(), c.payload_tail.begin(), c.payload_tail.end());
        expected[1] = static_cast<std::uint8_t>(expected.size() - 2);
        EXPECT_EQ(peer.connect_packet, expected);
    }
}

TEST(MqttSession, ClassifiesIncomingPacketsAndStaysInStep) {
    Session s;
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    // Nothing on the wire: Idle after the receive timeout.
    auto idle = c.next_event();
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(idle->is_idle());

    s.peer.send(bytes_of({0xD0, 0x00,                    // PINGRESP
                   0x90, 0x03, 0x00, 0x09, 0x00,  // SUBACK nobody waits for
                   0x40, 0x02, 0x00, 0x63,        // PUBACK for an unknown identifier
                   0x00, 0x00,                    // packet type 0
                   0x30, 0x05, 0x00, 0x01, 't',  0x00, 'x'}));
    for (int i = 0; i < 3; ++i) {
        auto e = c.next_event();
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(e->is_idle()) << i;
    }
    auto unknown = c.next_event();
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "codec: unknown packet type 0");
    auto pub = c.next_event();
    ASSERT_TRUE(pub.has_value());
    ASSERT_NE(pub->publish(), nullptr);
    EXPECT_EQ(pub->publish()->packet.topic, "t");
    EXPECT_EQ(pub->publish()->packet.payload, bytes_of({'x'}));

    s.peer.send(bytes_of({0xE0, 0x00}));  // DISCONNECT
    auto gone = c.next_event();
    ASSERT_TRUE(gone.has_value());
    ASSERT_NE(gone->disconnected(), nullptr);
    EXPECT_EQ(gone->disconnected()->text, "broker disconnect");
    auto write = c.publish("t", bytes_of({1}), 0, false);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind, ClientError::Kind::Io);
}

TEST(MqttSession, MalformedLengthAndPeerCloseEndTheSession) {
    {
        Session s;
        ASSERT_TRUE(s.client);
        s.peer.send(bytes_of({0x30, 0x80, 0x80, 0x80, 0x80}));
        auto e = s.client->next_event();
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message(), "codec: vbi too long");
        auto after = s.client->next_event();
        ASSERT_TRUE(after.has_value());
        EXPECT_NE(after->disconnected(), nullptr);
    }
    {
        Session s;
        ASSERT_TRUE(s.client);
        s.peer.close();
        auto e = s.client->next_event();
        ASSERT_TRUE(e.has_value());
        ASSERT_NE(e->disconnected(), nullptr);
        EXPECT_TRUE(e->disconnected()->text.starts_with("read header: "))
            << e->disconnected()->text;
    }
}

TEST(MqttSession, TimeoutInsideAPacketKeepsWhatWasReadUntilTheDeadline) {
    const Bytes packet = publish_bytes("sensors/a", 0, std::nullopt, Bytes(300, 0xAB));
    {
        ConnectOptions o = quick_options();
        o.io_timeout = milliseconds(100);
        o.packet_deadline = milliseconds(5000);
        Session s(o);
        ASSERT_TRUE(s.client);
        // Three receive timeouts strike between the two halves.
        s.peer.send(Bytes(packet.begin(), packet.begin() + 7));
        auto late = NamedThread::spawn("late", [&] {
            std::this_thread::sleep_for(milliseconds(350));
            s.peer.send(Bytes(packet.begin() + 7, packet.end()));
            s.peer.send(publish_bytes("next", 0, std::nullopt, bytes_of({1})));
        });
        auto e = s.client->next_event();
        late->join();
        ASSERT_TRUE(e.has_value());
        ASSERT_NE(e->publish(), nullptr);
        EXPECT_EQ(e->publish()->packet.topic, "sensors/a");
        EXPECT_EQ(e->publish()->packet.payload, Bytes(300, 0xAB));
        auto next = s.client->next_event();
        ASSERT_TRUE(next.has_value());
        ASSERT_NE(next->publish(), nullptr);
        EXPECT_EQ(next->publish()->packet.topic, "next");
    }
    {
        ConnectOptions o = quick_options();
        o.io_timeout = milliseconds(100);
        o.packet_deadline = milliseconds(300);
        Session s(o);
        ASSERT_TRUE(s.client);
        s.peer.send(Bytes(packet.begin(), packet.begin() + 7));
        auto e = s.client->next_event();
        ASSERT_TRUE(e.has_value());
        ASSERT_NE(e->disconnected(), nullptr);
        EXPECT_EQ(e->disconnected()->text, "read body: packet incomplete after 300 ms");
    }
}

TEST(MqttSession, InboundQos1And2AreAcknowledgedAndDeliveredOnce) {
    Session s;
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    s.peer.send(publish_bytes("q1", 1, 5, bytes_of({0, 1, 0})));
    auto e1 = c.next_event();
    ASSERT_TRUE(e1.has_value());
    ASSERT_NE(e1->publish(), nullptr);
    EXPECT_EQ(e1->publish()->packet.payload, bytes_of({0, 1, 0}));
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x40, 0x02, 0x00, 0x05}));  // PUBACK

    s.peer.send(publish_bytes("q2", 2, 6, bytes_of({7})));
    auto e2 = c.next_event();
    ASSERT_TRUE(e2.has_value());
    ASSERT_NE(e2->publish(), nullptr);
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x50, 0x02, 0x00, 0x06}));  // PUBREC
    // A redelivery before the release is answered again but not delivered twice.
    s.peer.send(publish_bytes("q2", 2, 6, bytes_of({7}), true));
    auto dup = c.next_event();
    ASSERT_TRUE(dup.has_value());
    EXPECT_TRUE(dup->is_idle());
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x50, 0x02, 0x00, 0x06}));
    s.peer.send(bytes_of({0x62, 0x02, 0x00, 0x06}));  // PUBREL
    auto rel = c.next_event();
    ASSERT_TRUE(rel.has_value());
    EXPECT_TRUE(rel->is_idle());
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x70, 0x02, 0x00, 0x06}));  // PUBCOMP
    // After the release the identifier is free for a new message.
    s.peer.send(publish_bytes("q2", 2, 6, bytes_of({8})));
    auto again = c.next_event();
    ASSERT_TRUE(again.has_value());
    ASSERT_NE(again->publish(), nullptr);
    EXPECT_EQ(again->publish()->packet.payload, bytes_of({8}));
}

TEST(MqttSession, OutboundFlowControlAndQos2Release) {
    // CONNACK announcing Receive Maximum 2.
    Session s(quick_options(), bytes_of({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x02}));
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    EXPECT_EQ(c.receive_maximum(), 2);
    ASSERT_TRUE(c.publish("a", bytes_of({1}), 2, false).has_value());
    ASSERT_TRUE(c.publish("a", bytes_of({2}), 1, false).has_value());
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("a", 2, 1, bytes_of({1})));
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("a", 1, 2, bytes_of({2})));
    EXPECT_EQ(c.in_flight(), 2u);

    // The window is full and the broker says nothing: bounded wait, then Io.
    auto blocked = c.publish("a", bytes_of({3}), 1, false);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, ClientError::Kind::Io);
    EXPECT_TRUE(blocked.error().text.starts_with("flow control: ")) << blocked.error().text;

    // PUBREC releases the QoS 2 message with PUBREL but frees no slot; an inbound message
    // that arrives meanwhile is queued; the PUBACK frees a slot.
    s.peer.send(bytes_of({0x50, 0x02, 0x00, 0x01}));
    s.peer.send(publish_bytes("in", 0, std::nullopt, bytes_of({9})));
    s.peer.send(bytes_of({0x40, 0x02, 0x00, 0x02}));
    ASSERT_TRUE(c.publish("a", bytes_of({4}), 1, false).has_value());
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x62, 0x02, 0x00, 0x01}));  // PUBREL
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("a", 1, 3, bytes_of({4})));
    EXPECT_TRUE(c.wait_readable(milliseconds(0)));
    auto queued = c.next_event(milliseconds(0));
    ASSERT_TRUE(queued.has_value());
    ASSERT_NE(queued->publish(), nullptr);
    EXPECT_EQ(queued->publish()->packet.topic, "in");

    s.peer.send(bytes_of({0x70, 0x02, 0x00, 0x01}));        // PUBCOMP
    s.peer.send(bytes_of({0x40, 0x03, 0x00, 0x03, 0x87}));  // PUBACK with "not authorized"
    ASSERT_TRUE(c.flush(milliseconds(2000)).has_value());
    EXPECT_EQ(c.in_flight(), 0u);
    EXPECT_EQ(c.rejected_publishes(), 1u);
}

TEST(MqttSession, PacketIdentifiersAndSubackOutcome) {
    Session s;
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    EXPECT_TRUE(c.subscribe({}).has_value());  // sends nothing
    auto answer = [&](Bytes suback) {
        return NamedThread::spawn("suback", [&s, suback] {
            auto p = s.peer.read_packet();
            if (!p) return;
            Bytes reply = suback;
            reply[2] = (*p)[2];
            reply[3] = (*p)[3];
            s.peer.send(reply);
            s.peer.connect_packet = *p;  // reuse as "last request"
        });
    };
    auto t1 = answer(bytes_of({0x90, 0x04, 0, 0, 0x00, 0x01}));
    ASSERT_TRUE(c.subscribe({{"t", 1}}).has_value());
    t1->join();
    EXPECT_EQ(s.peer.connect_packet, bytes_of({0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 't', 0x01}));
    auto t2 = answer(bytes_of({0x90, 0x05, 0, 0, 0x00, 0x00, 0x87}));
    auto refused = c.subscribe({{"u", 0}, {"v", 0x46}});
    t2->join();
    // identifier 2; the options byte keeps QoS and No Local (0x06), drops the reserved bits
    EXPECT_EQ(s.peer.connect_packet,
              bytes_of({0x82, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x01, 'u', 0x00, 0x00, 0x01, 'v', 0x06}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "io: subscribe refused: 'v' reason 0x87");
    // A QoS 0 publish takes no identifier; the next QoS 1 one takes 3.
    ASSERT_TRUE(c.publish("p", {}, 0, false).has_value());
    ASSERT_TRUE(c.publish("p", {}, 1, false).has_value());
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("p", 0, std::nullopt, {}));
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("p", 1, 3, {}));
    auto bad = c.publish("p", {}, 3, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "codec: InvalidQoS(3)");
}

TEST(MqttSession, IdentifiersWrapFrom65535To1) {
    Session s;
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    std::atomic<bool> stop{false};
    // The peer acknowledges everything, so identifiers are free again when they come round.
    auto acker = NamedThread::spawn("acker", [&] {
        while (!stop) {
            auto p = s.peer.read_packet();
            if (!p) break;
            if (((*p)[0] >> 4) == 3) s.peer.send(bytes_of({0x40, 0x02, (*p)[5], (*p)[6]}));
            if ((*p)[4] == 'w') {
                s.peer.connect_packet = *p;
            }
        }
    });
    for (std::uint32_t i = 1; i <= 65'535; ++i)
        ASSERT_TRUE(c.publish("p", {}, 1, false).has_value());
    ASSERT_TRUE(c.publish("w", {}, 1, false).has_value());
    ASSERT_TRUE(c.flush(milliseconds(5000)).has_value());
    stop = true;
    s.peer.hang_up();
    acker->join();
    s.peer.close();
    EXPECT_EQ(s.peer.connect_packet, publish_bytes("w", 1, 1, {}));
}

TEST(MqttSession, KeepAliveSendsPingreqWhenNothingWasSent) {
    ConnectOptions o = quick_options();
    o.keep_alive_secs = 1;
    Session s(o);
    ASSERT_TRUE(s.client);
    const auto start = std::chrono::steady_clock::now();
    // The inbound loop as the bridge runs it: wait without the lock, then take the event.
    while (std::chrono::steady_clock::now() - start < milliseconds(1500)) {
        if (s.client->wait_readable(milliseconds(100))) {
            auto e = s.client->next_event(milliseconds(0));
            ASSERT_TRUE(e.has_value());
        }
    }
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0xC0, 0x00}));
}

// The inbound loop as the bridge runs it, until the connection ends or `limit` passes; returns
// how long it ran and the Disconnected text (empty when still connected).
std::pair<milliseconds, std::string> run_until_disconnected(MqttClient& c, milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (!c.wait_readable(milliseconds(100))) continue;
        auto e = c.next_event(milliseconds(0));
        if (e && e->disconnected()) {
            return {std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                             start),
                    e->disconnected()->text};
        }
    }
    return {limit, ""};
}

TEST(MqttSession, ABrokerThatStopsAnsweringIsNoticedWithinOneAndAHalfKeepAlives) {
    ConnectOptions o = quick_options();
    o.keep_alive_secs = 1;
    {
        // Connection open, nothing answered: a partition or a frozen broker.
        Session s(o);
        ASSERT_TRUE(s.client);
        auto [took, text] = run_until_disconnected(*s.client, milliseconds(4000));
        EXPECT_NE(text.find("keep-alive: no answer from the broker"), std::string::npos) << text;
        EXPECT_GE(took, milliseconds(1400));
        EXPECT_LE(took, milliseconds(1700));
        EXPECT_FALSE(s.client->connected());
        // Publishing on it fails at once instead of waiting for acknowledgements.
        EXPECT_FALSE(s.client->publish("t", bytes_of({1}), 1, false).has_value());
    }
    {
        // A broker that answers each PINGREQ keeps the connection up.
        Session s(o);
        ASSERT_TRUE(s.client);
        std::atomic<bool> done{false};
        auto answerer = NamedThread::spawn("pingresp", [&] {
            while (!done) {
                auto p = s.peer.read_packet();
                if (p && *p == bytes_of({0xC0, 0x00})) s.peer.send(bytes_of({0xD0, 0x00}));
            }
        });
        auto [took, text] = run_until_disconnected(*s.client, milliseconds(3500));
        EXPECT_EQ(text, "");
        EXPECT_TRUE(s.client->connected());
        done = true;
        s.peer.hang_up();
        answerer->join();
        s.peer.close();
    }
}

TEST(MqttSession, KeepAliveRunsOnTheClientsClock) {
    using namespace std::chrono_literals;
    const Bytes pingreq = bytes_of({0xC0, 0x00});
    ManualClock clock;
    ConnectOptions o = quick_options();
    o.keep_alive_secs = 10;
    o.clock = clock.fn();
    Session s(o);
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    auto idle_step = [&] {
        auto e = c.next_event(milliseconds(0));
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(e->is_idle());
    };
    EXPECT_EQ(c.next_deadline(), at(10s));

    // Just before the interval ends nothing is due, and nothing goes out.
    clock.set(9999ms);
    EXPECT_FALSE(c.wait_readable(milliseconds(0)));
    idle_step();
    c.service();
    EXPECT_TRUE(s.peer.quiet());

    // At the interval a PINGREQ goes out; unanswered, it is given up half an interval later.
    clock.set(10s);
    EXPECT_TRUE(c.wait_readable(milliseconds(0)));
    idle_step();
    EXPECT_EQ(s.peer.read_packet(), pingreq);
    EXPECT_EQ(c.next_deadline(), at(15s));

    // The answer counts from the earlier of the last packet each way: the PINGREQ at 10 s.
    s.peer.send(bytes_of({0xD0, 0x00}));
    clock.set(12s);
    ASSERT_TRUE(c.wait_readable(milliseconds(5000)));
    idle_step();
    EXPECT_EQ(c.next_deadline(), at(20s));
    clock.set(19999ms);
    idle_step();
    EXPECT_TRUE(s.peer.quiet());
    clock.set(20s);
    c.service();
    EXPECT_EQ(s.peer.read_packet(), pingreq);

    // No answer this time: connected until 25 s, gone at 25 s, 13 s after the last packet came.
    clock.set(24999ms);
    idle_step();
    EXPECT_TRUE(c.connected());
    clock.set(25s);
    auto e = c.next_event(milliseconds(0));
    ASSERT_TRUE(e.has_value());
    ASSERT_NE(e->disconnected(), nullptr);
    EXPECT_EQ(e->disconnected()->text, "keep-alive: no answer from the broker for 13000 ms");
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.next_deadline(), std::nullopt);
}

TEST(MqttSession, AcknowledgementWaitsRunOutOnTheClientsClock) {
    // An hour-long wait on a clock that moves two hours at each reading: the wait runs out at
    // once when the client measures it on its own clock, and hangs when it does not.
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::function<halvora::Result<void, ClientError>(MqttClient&)> call;
        std::string error;
    };
    const Case cases[] = {
        {"publish on a full window",
         [](MqttClient& c) { return c.publish("a", bytes_of({2}), 1, false); },
         "flow control: the broker acknowledged none of 1 messages in flight within 3600000 ms"},
        {"flush", [](MqttClient& c) { return c.flush(1h); },
         "flush: messages still unacknowledged after 3600000 ms"},
        {"subscribe",
         [](MqttClient& c) {
             return c.subscribe({{"t/#", 1}});
         },
         "suback: none within 3600000 ms"},
        {"unsubscribe", [](MqttClient& c) { return c.unsubscribe({"t/#"}); },
         "unsuback: none within 3600000 ms"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ManualClock clock;
        clock.step = std::chrono::nanoseconds(2h).count();
        ConnectOptions o = quick_options();
        o.keep_alive_secs = 0;
        o.ack_timeout = 1h;
        o.clock = clock.fn();
        // CONNACK announcing Receive Maximum 1.
        Session s(o, bytes_of({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x01}));
        ASSERT_TRUE(s.client);
        ASSERT_TRUE(s.client->publish("a", bytes_of({1}), 1, false).has_value());
        auto r = k.call(*s.client);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ClientError::Kind::Io);
        EXPECT_EQ(r.error().text, k.error);
        EXPECT_TRUE(s.client->connected());
        EXPECT_EQ(s.client->next_deadline(), std::nullopt);  // no keep-alive
    }
}

TEST(MqttSession, ConnectAnnouncesSessionExpiryAndReceiveMaximum) {
    ConnectOptions o = quick_options();
    o.clean_start = false;
    o.session_expiry_secs = 300;
    o.receive_maximum = 16;
    // CONNACK with Session Present.
    Session s(o, bytes_of({0x20, 0x03, 0x01, 0x00, 0x00}));
    ASSERT_TRUE(s.client);
    EXPECT_TRUE(s.client->session_present());
    EXPECT_EQ(s.peer.connect_packet,
              bytes_of({0x10, 0x17, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x00, 0x00, 0x1E,
                        0x08, 0x11, 0x00, 0x00, 0x01, 0x2C, 0x21, 0x00, 0x10, 0x00, 0x02, 'c',
                        '1'}));
}

TEST(MqttSession, ManualAcknowledgementWaitsForTheCaller) {
    ConnectOptions o = quick_options();
    o.manual_ack = true;
    Session s(o);
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    s.peer.send(publish_bytes("q1", 1, 5, bytes_of({1})));
    s.peer.send(publish_bytes("q2", 2, 6, bytes_of({2})));
    s.peer.send(publish_bytes("q0", 0, std::nullopt, bytes_of({3})));
    auto e1 = c.next_event();
    auto e2 = c.next_event();
    auto e0 = c.next_event();
    ASSERT_TRUE(e1 && e1->publish() && e2 && e2->publish() && e0 && e0->publish());
    EXPECT_TRUE(e1->publish()->ack.has_value());
    EXPECT_FALSE(e0->publish()->ack.has_value());
    // Acknowledged in the caller's order, not in the order of arrival: nothing went out at
    // hand-over.
    c.service();
    c.acknowledge(*e2->publish());
    c.acknowledge(*e1->publish());
    c.acknowledge(*e0->publish());
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x50, 0x02, 0x00, 0x06}));  // PUBREC
    EXPECT_EQ(s.peer.read_packet(), bytes_of({0x40, 0x02, 0x00, 0x05}));  // PUBACK
}

TEST(MqttSession, AResumedSessionSendsWhatWasUnacknowledgedAndTakesNothingTwice) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "session present" : "new session");
        ConnectOptions o = quick_options();
        o.manual_ack = true;
        Session first(o);
        ASSERT_TRUE(first.client);
        MqttClient& c = *first.client;
        ASSERT_TRUE(c.publish("a", bytes_of({1}), 1, false).has_value());  // id 1: unacknowledged
        ASSERT_TRUE(c.publish("b", bytes_of({2}), 2, false).has_value());  // id 2: PUBREC came
        // id 3: unacknowledged, with properties that must go again with it
        ASSERT_TRUE(c.publish("c", bytes_of({3}), 1, true, bytes_of({0x02, 0, 0, 0, 5})).has_value());
        ASSERT_TRUE(c.publish("d", bytes_of({4}), 1, false).has_value());  // id 4: acknowledged
        first.peer.send(bytes_of({0x50, 0x02, 0x00, 0x02}));
        first.peer.send(bytes_of({0x40, 0x02, 0x00, 0x04}));
        // An inbound QoS 1 message taken and acknowledged just as the connection dies.
        first.peer.send(publish_bytes("in", 1, 9, bytes_of({7})));
        auto in = c.next_event();
        for (int i = 0; i < 5 && in && in->is_idle(); ++i)
            in = c.next_event();
        ASSERT_TRUE(in && in->publish());
        for (int i = 0; i < 5; ++i)
            (void)first.peer.read_packet();  // four PUBLISH packets and the PUBREL
        first.peer.close();
        auto [took, text] = run_until_disconnected(c, milliseconds(2000));
        ASSERT_NE(text, "");
        c.acknowledge(*in->publish());  // too late for that connection

        Peer second;
        const Bytes connack = present ? bytes_of({0x20, 0x03, 0x01, 0x00, 0x00})
                                      : bytes_of({0x20, 0x03, 0x00, 0x00, 0x00});
        auto fresh = second.connect(o, connack);
        ASSERT_TRUE(fresh.has_value());
        ASSERT_TRUE(c.resume_session(std::move(*fresh)).has_value());
        EXPECT_TRUE(c.connected());
        if (present) {
            // Same identifiers, DUP set, in the order first sent; the released QoS 2 message
            // only gets its PUBREL again.
            EXPECT_EQ(second.read_packet(), publish_bytes("a", 1, 1, bytes_of({1}), true));
            EXPECT_EQ(second.read_packet(), bytes_of({0x62, 0x02, 0x00, 0x02}));
            auto c3 = PublishPacket{"c", 3, 1, true, true, bytes_of({0x02, 0, 0, 0, 5}), bytes_of({3})};
            EXPECT_EQ(second.read_packet(), encode_publish_v(c3, true).value_or(Bytes{}));
            EXPECT_EQ(c.in_flight(), 3u);
            // The broker redelivers the message whose PUBACK was lost: answered, not taken.
            second.send(publish_bytes("in", 1, 9, bytes_of({7}), true));
            auto again = c.next_event();
            ASSERT_TRUE(again.has_value());
            EXPECT_TRUE(again->is_idle());
            EXPECT_EQ(second.read_packet(), bytes_of({0x40, 0x02, 0x00, 0x09}));
            EXPECT_EQ(c.duplicates_dropped(), 1u);
            // A different message under that identifier is a new one.
            second.send(publish_bytes("in", 1, 9, bytes_of({8}), true));
            auto other = c.next_event();
            ASSERT_TRUE(other && other->publish());
            EXPECT_EQ(other->publish()->packet.payload, bytes_of({8}));
        } else {
            // The broker forgot everything: what was not confirmed goes as new messages, in
            // order; the QoS 2 message it had received is not sent again.
            EXPECT_EQ(second.read_packet(), publish_bytes("a", 1, 1, bytes_of({1})));
            auto c2 = PublishPacket{"c", 2, 1, false, true, bytes_of({0x02, 0, 0, 0, 5}), bytes_of({3})};
            EXPECT_EQ(second.read_packet(), encode_publish_v(c2, true).value_or(Bytes{}));
            EXPECT_EQ(c.in_flight(), 2u);
        }
    }
}

TEST(MqttSession, CorkedPublishesLeaveTogetherAndBeforeAnyWaitForTheBroker) {
    // Receive Maximum 2: the third publish has to wait for an acknowledgement of what is still
    // gathered, so the gathered packets must go out first.
    Session s(quick_options(), bytes_of({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x02}));
    ASSERT_TRUE(s.client);
    MqttClient& c = *s.client;
    auto broker = NamedThread::spawn("broker", [&] {
        auto first = s.peer.read_packet();
        if (first == publish_bytes("a", 1, 1, bytes_of({1}))) {
            s.peer.send(bytes_of({0x40, 0x02, 0x00, 0x01}));  // PUBACK 1
        }
    });
    c.cork();
    ASSERT_TRUE(c.publish("a", bytes_of({1}), 1, false).has_value());
    ASSERT_TRUE(c.publish("a", bytes_of({2}), 1, false).has_value());
    ASSERT_TRUE(c.publish("a", bytes_of({3}), 1, false).has_value()) << "window never freed";
    broker->join();
    ASSERT_TRUE(c.uncork().has_value());
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("a", 1, 2, bytes_of({2})));
    EXPECT_EQ(s.peer.read_packet(), publish_bytes("a", 1, 3, bytes_of({3})));
}

TEST(MqttSession, WriteToAClosedPeerIsAnErrorNotASignal) {
    // SIGPIPE keeps its default action here: a signal would end the test binary.
    Session s;
    ASSERT_TRUE(s.client);
    s.peer.close();
    const Bytes big(256 * 1024, 0x55);
    std::optional<ClientError> failure;
    for (int i = 0; i < 100 && !failure; ++i) {
        auto r = s.client->publish("t", big, 0, false);
        if (!r) failure = r.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, ClientError::Kind::Io);
    EXPECT_TRUE(failure->text.starts_with("write pub: ")) << failure->text;
    auto e = s.client->next_event();
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->disconnected(), nullptr);
}

TEST(MqttSession, ConnectFailuresNameTheStep) {
    // A port nobody listens on: bind one, note it, close it.
    std::uint16_t port = 0;
    {
        Peer probe;
        port = probe.port();
    }
    auto refused = MqttClient::connect("127.0.0.1", port, quick_options(), nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "io: connect: Connection refused (os error 111)");
    auto unresolved = MqttClient::connect("no-such-host.invalid", port, quick_options(), nullptr);
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_TRUE(unresolved.error().message().starts_with("io: connect: "))
        << unresolved.error().message();
    // A name goes through the resolver, and each of its addresses is tried.
    Peer peer;
    auto t = NamedThread::spawn("peer", [&] {
        UniqueFd conn(::accept4(peer.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC));
        const Bytes connack = bytes_of({0x20, 0x03, 0x00, 0x00, 0x00});
        std::uint8_t buf[64];
        (void)::recv(conn.get(), buf, sizeof buf, 0);
        ::send(conn.get(), connack.data(), connack.size(), MSG_NOSIGNAL);
    });
    auto by_name = MqttClient::connect("localhost", peer.port(), quick_options(), nullptr);
    t->join();
    EXPECT_TRUE(by_name.has_value()) << by_name.error().message();
}
