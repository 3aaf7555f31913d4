// The MQTT client in one file, past the usual size on purpose: its sections (errors, the packet
// reader, the client's state, connecting, the operations) all work on the one private state of a
// connection under its one lock, and the order of what they do to it (the session's packet ids,
// the in-flight window, the keep-alive) reads best in one place.

#include "mqtt/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "bridge_security/ctx.hpp"
#include "common/assert.hpp"
#include "common/fnv.hpp"
#include "common/hex.hpp"
#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/connect.hpp"

namespace halvora::mqtt {

using common::Instant;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

std::string hex2(std::uint8_t v) {
    return common::to_hex(common::ByteView(&v, 1));
}

}  // namespace

std::string ClientError::message() const {
    switch (kind) {
        case Kind::Io:
            return "io: " + text;
        case Kind::Codec:
            return "codec: " + text;
        case Kind::ConnackReject:
            return "connack reject: 0x" + hex2(reason_code);
    }
    return "io: ?";
}

bool ClientError::is_timeout() const {
    return kind == Kind::Io &&
           (io_kind == IoError::Kind::WouldBlock || io_kind == IoError::Kind::TimedOut);
}

namespace {

ClientError io_error(std::string_view prefix, const IoError& e) {
    return ClientError::io(std::string(prefix) + e.diagnostic(), e.kind);
}

std::string ms_text(milliseconds ms) {
    return std::to_string(ms.count()) + " ms";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Packet reader

void RxBuffer::consume(std::size_t n) {
    start_ += std::min(n, size());
    if (start_ == end_) start_ = end_ = 0;
}

Result<std::size_t, IoError> RxBuffer::fill(ByteSource& source) {
    if (end_ == data_.size() && start_ > 0) {
        std::memmove(data_.data(), data_.data() + start_, size());
        end_ -= start_;
        start_ = 0;
    }
    // Callers only fill a buffer that has room: packets larger than it are read elsewhere.
    HV_ENFORCE(end_ < data_.size(), "receive buffer full");
    auto n = source.read_some(std::span(data_.data() + end_, data_.size() - end_));
    if (n) end_ += *n;
    return n;
}

namespace {

// A source that reads from an MqttStream without waiting, for the first byte of a packet.
class NowSource final : public ByteSource {
  public:
    explicit NowSource(MqttStream& stream) : stream_(stream) {}
    Result<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override {
        return stream_.read_some_now(buf);
    }

  private:
    MqttStream& stream_;
};

}  // namespace

Result<RawPacket, ClientError> read_packet_inner(ByteSource& stream, RxBuffer& rx,
                                                 const ReadLimits& limits) {
    if (rx.size() == 0) {
        auto n = rx.fill(stream);
        if (!n) return unexpected(io_error("read header: ", n.error()));
    }
    // From here on the packet has begun: a timeout no longer ends the read, only the deadline
    // does, so what arrived is never dropped and the stream never slips out of step.
    const platform::MonotonicOrigin origin;
    auto now = [&] { return limits.clock ? limits.clock() : origin.now(); };
    const Instant started = now();
    auto keep_reading = [&](auto&& read,
                            std::string_view prefix) -> Result<std::size_t, ClientError> {
        for (;;) {
            auto n = read();
            if (n) return *n;
            const IoError& e = n.error();
            const bool timeout =
                e.kind == IoError::Kind::WouldBlock || e.kind == IoError::Kind::TimedOut;
            if (!timeout) return unexpected(io_error(prefix, e));
            if (now() - started >= limits.packet_deadline) {
                return unexpected(ClientError::io(
                    std::string(prefix) + "packet incomplete after " +
                        ms_text(std::chrono::duration_cast<milliseconds>(limits.packet_deadline)),
                    IoError::Kind::Other));
            }
        }
    };
    auto fill_rx = [&] { return rx.fill(stream); };

    DecodedVbi length;
    for (;;) {
        auto v = decode_vbi(rx.view().subspan(1));
        if (v) {
            length = *v;
            break;
        }
        if (v.error() == VbiError::Malformed) return unexpected(ClientError::codec("vbi too long"));
        if (auto n = keep_reading(fill_rx, "read vbi: "); !n) return unexpected(n.error());
    }

    const std::uint8_t first = rx.view()[0];
    const std::size_t header = 1 + length.consumed;
    const std::size_t total = header + length.value;
    RawPacket packet;
    packet.flags = static_cast<std::uint8_t>(first & 0x0F);
    packet.remaining_length = length.value;

    if (total <= rx.capacity()) {
        while (rx.size() < total) {
            if (auto n = keep_reading(fill_rx, "read body: "); !n) return unexpected(n.error());
        }
        ByteView body = rx.view().subspan(header, length.value);
        packet.body.assign(body.begin(), body.end());
        rx.consume(total);
    } else {
        // A large packet is read straight into its own buffer, which grows with the bytes that
        // actually arrive: the announced length alone never sizes an allocation.
        ByteView have = rx.view().subspan(header);
        packet.body.assign(have.begin(), have.end());
        rx.consume(rx.size());
        std::size_t got = packet.body.size();
        while (got < length.value) {
            const std::size_t want =
                std::min<std::size_t>(length.value, std::max<std::size_t>(got * 2, 64 * 1024));
            packet.body.resize(want);
            auto read_body = [&] {
                return stream.read_some(std::span(packet.body.data() + got, want - got));
            };
            auto n = keep_reading(read_body, "read body: ");
            if (!n) return unexpected(n.error());
            got += *n;
        }
        packet.body.resize(got);
    }

    auto type = packet_type_from_wire(static_cast<std::uint8_t>(first >> 4));
    if (!type) return unexpected(ClientError::codec("unknown packet type 0"));
    packet.packet_type = *type;
    return packet;
}

// ---------------------------------------------------------------------------------------------
// Client state

namespace {

enum OutState : std::uint8_t { FREE = 0, AWAIT_PUBACK, AWAIT_PUBREC, AWAIT_PUBCOMP, AWAIT_SUBACK };
enum InQos2 : std::uint8_t { NONE = 0, QUEUED, PUBREC_SENT };

struct Queued {
    Result<MqttEvent, ClientError> event;
    std::optional<std::array<std::uint8_t, 4>> ack;  // sent when the event is handed over
    std::optional<std::uint16_t> qos2_id;
};

// An outbound QoS 1/2 message the broker has not acknowledged yet, kept so that the next
// connection of the session can send it again.
struct Unacked {
    std::uint64_t order = 0;  // send order
    std::string topic;
    Bytes payload;
    std::uint8_t qos = 1;
    bool retain = false;
    Bytes properties;  // sent again with the message
};

// A QoS 1 message acknowledged to the broker: a redelivery of it on the next connection (the
// acknowledgement may have been lost with the old one) is answered and not handed over again.
struct AckedQos1 {
    std::uint16_t id = 0;
    std::uint64_t fingerprint = 0;
    std::uint64_t epoch = 0;  // the connection that acknowledged it
};

// How many acknowledged QoS 1 messages are remembered for that check.
constexpr std::size_t ACKED_MEMORY = 1024;

std::uint64_t fingerprint(std::string_view topic, ByteView payload) {
    return common::fnv1a64_update(common::fnv1a64(topic), payload);
}

// What outlives one network connection: packet identifiers and the state of every QoS 1/2 flow
// in either direction (MQTT 5 4.1).
struct Session {
    std::uint16_t next_id = 1;
    std::vector<std::uint8_t> out_state = std::vector<std::uint8_t>(65'536, FREE);
    std::size_t in_flight = 0;
    std::unordered_map<std::uint16_t, Unacked> unacked;
    std::uint64_t next_order = 0;
    std::vector<std::uint8_t> in_qos2 = std::vector<std::uint8_t>(65'536, NONE);
    std::deque<AckedQos1> acked_qos1;
    std::uint64_t epoch = 0;
    std::uint64_t rejected = 0;
    std::uint64_t duplicates = 0;
};

}  // namespace

struct MqttClient::State {
    MqttStream stream;
    ConnectOptions options;
    platform::UniqueFd wake_fd;  // eventfd: wakes wait_readable when events are queued
    RxBuffer rx;
    ReadLimits limits;
    std::uint16_t receive_max = 65'535;
    std::optional<std::uint32_t> max_packet_size;
    milliseconds keep_alive{0};
    Session session;
    std::deque<Queued> events;
    std::optional<std::string> closed;  // why the connection is gone
    bool session_present = false;
    std::optional<SubAckBody> suback;
    Bytes tx;
    // Between cork() and uncork(), packets gather here and leave in one write.
    bool corked = false;
    Bytes gathered;
    static constexpr std::size_t GATHER_LIMIT = 64 * 1024;
    // Set by connect before anything reads it.
    ClientClock clock;
    Instant last_send;
    Instant last_recv;
    // When a PINGREQ went out that nothing has answered yet.
    std::optional<Instant> ping_sent;

    // Read by wait_readable() without the owner's lock; written under it.
    std::atomic<bool> ready_hint{false};
    std::atomic<std::int64_t> keep_alive_due_ns{std::numeric_limits<std::int64_t>::max()};

    explicit State(MqttStream s) : stream(std::move(s)) {}

    void update_hint() {
        ready_hint.store(
            !events.empty() || rx.size() > 0 || stream.tls_pending() > 0 || closed.has_value(),
            std::memory_order_release);
    }

    // When the keep-alive needs attention next: a PINGREQ is due when nothing was sent or
    // received for the interval; an unanswered one ends the connection half an interval later,
    // so a broker that went silent is noticed within 1.5 intervals of its last packet.
    Instant keep_alive_due() const {
        if (ping_sent) return *ping_sent + keep_alive / 2;
        return std::min(last_send, last_recv) + keep_alive;
    }

    void update_due() {
        if (keep_alive.count() > 0) {
            keep_alive_due_ns.store(keep_alive_due().since_start().count(),
                                    std::memory_order_release);
        }
    }

    void note_sent() {
        last_send = clock();
        update_due();
    }

    void note_received() {
        last_recv = clock();
        ping_sent.reset();
        update_due();
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_fd.get(), &one, sizeof one);
    }

    // Writes one whole packet. A write that fails after part of a packet went out leaves the
    // stream out of step, and a TLS write cannot be abandoned midway: either closes the session.
    Result<void, ClientError> send(ByteView bytes, std::string_view prefix) {
        if (closed) {
            return unexpected(ClientError::io(std::string(prefix) + "connection closed: " + *closed,
                                              IoError::Kind::BrokenPipe));
        }
        if (corked) {
            gathered.insert(gathered.end(), bytes.begin(), bytes.end());
            if (gathered.size() >= GATHER_LIMIT) return write_gathered();
            return {};
        }
        std::size_t written = 0;
        auto r = stream.write_all(bytes, &written);
        if (!r) {
            const IoError& e = r.error();
            const bool fatal =
                stream.is_tls() || written > 0 ||
                (e.kind != IoError::Kind::WouldBlock && e.kind != IoError::Kind::TimedOut);
            if (fatal) closed = std::string(prefix) + e.diagnostic();
            return unexpected(io_error(prefix, e));
        }
        note_sent();
        return {};
    }

    // Writes what was gathered while corked, in one go. A failure ends the connection: which of
    // the packets arrived is unknown (unacknowledged QoS 1/2 messages go again on the next).
    Result<void, ClientError> write_gathered() {
        if (gathered.empty()) return {};
        if (closed) {
            gathered.clear();
            return unexpected(ClientError::io("write pub: connection closed: " + *closed,
                                              IoError::Kind::BrokenPipe));
        }
        std::size_t written = 0;
        auto r = stream.write_all(gathered, &written);
        gathered.clear();
        if (gathered.capacity() > 4 * GATHER_LIMIT) Bytes().swap(gathered);
        if (!r) {
            closed = "write pub: " + r.error().diagnostic();
            return unexpected(io_error("write pub: ", r.error()));
        }
        note_sent();
        return {};
    }

    // Sends a 4-byte acknowledgement; a failure closes the connection (reported later).
    void send_ack(const std::array<std::uint8_t, 4>& ack) { (void)send(ack, "write ack: "); }

    Result<std::uint16_t, ClientError> allocate_id() {
        for (std::uint32_t tries = 0; tries < 65'535; ++tries) {
            const std::uint16_t id = session.next_id;
            session.next_id = session.next_id == 65'535 ? 1 : static_cast<std::uint16_t>(session.next_id + 1);
            if (session.out_state[id] == FREE) return id;
        }
        return unexpected(ClientError::io("no free packet identifier"));
    }

    void release(std::uint16_t id) {
        session.out_state[id] = FREE;
        session.unacked.erase(id);
        --session.in_flight;
    }

    // A QoS 1 redelivery (DUP) of a message this session acknowledged on an earlier connection.
    bool already_acknowledged(const PublishPacket& p) const {
        if (!p.dup || p.qos != 1) return false;
        const std::uint64_t fp = fingerprint(p.topic, p.payload);
        return std::any_of(session.acked_qos1.begin(), session.acked_qos1.end(),
                           [&](const AckedQos1& a) {
                               return a.epoch < session.epoch && a.id == *p.packet_id &&
                                      a.fingerprint == fp;
                           });
    }

    void remember_acked(const PublishPacket& p) {
        if (p.qos != 1) return;
        session.acked_qos1.push_back(
            {*p.packet_id, fingerprint(p.topic, p.payload), session.epoch});
        if (session.acked_qos1.size() > ACKED_MEMORY) session.acked_qos1.pop_front();
    }

    // Takes one packet that arrived from the broker.
    void handle(RawPacket&& p) {
        switch (p.packet_type) {
            case ControlPacketType::Publish: {
                auto packet = decode_publish_body(p.flags, p.body, true);
                if (!packet) {
                    events.push_back(
                        {unexpected(ClientError::codec(packet.error().message())), {}, {}});
                    return;
                }
                Queued q{MqttEvent{MqttEvent::Publish{}}, {}, {}};
                if (packet->qos == 1) {
                    if (already_acknowledged(*packet)) {
                        ++session.duplicates;
                        send_ack(encode_ack(ControlPacketType::PubAck, *packet->packet_id));
                        return;
                    }
                    q.ack = encode_ack(ControlPacketType::PubAck, *packet->packet_id);
                } else if (packet->qos == 2) {
                    const std::uint16_t id = *packet->packet_id;
                    if (session.in_qos2[id] == PUBREC_SENT) {
                        // A redelivery of a message already handed over (MQTT 5 4.3.3): answer
                        // again, deliver once.
                        send_ack(encode_ack(ControlPacketType::PubRec, id));
                        return;
                    }
                    if (session.in_qos2[id] == QUEUED) return;
                    session.in_qos2[id] = QUEUED;
                    q.ack = encode_ack(ControlPacketType::PubRec, id);
                    q.qos2_id = id;
                }
                std::get<MqttEvent::Publish>(q.event->value).packet = std::move(*packet);
                events.push_back(std::move(q));
                return;
            }
            case ControlPacketType::PubAck:
            case ControlPacketType::PubRec:
            case ControlPacketType::PubComp:
            case ControlPacketType::PubRel: {
                auto ack = decode_ack_body(p.body);
                if (!ack) {
                    events.push_back(
                        {unexpected(ClientError::codec(ack.error().message())), {}, {}});
                    return;
                }
                const std::uint16_t id = ack->packet_id;
                const bool failed = ack->reason_code >= 0x80;
                if (p.packet_type == ControlPacketType::PubAck) {
                    if (session.out_state[id] != AWAIT_PUBACK) return;
                    if (failed) ++session.rejected;
                    release(id);
                } else if (p.packet_type == ControlPacketType::PubRec) {
                    if (session.out_state[id] == AWAIT_PUBREC && failed) {
                        ++session.rejected;
                        release(id);
                    } else if (session.out_state[id] == AWAIT_PUBREC || session.out_state[id] == AWAIT_PUBCOMP) {
                        session.out_state[id] = AWAIT_PUBCOMP;
                        send_ack(encode_ack(ControlPacketType::PubRel, id));
                    }
                } else if (p.packet_type == ControlPacketType::PubComp) {
                    if (session.out_state[id] == AWAIT_PUBCOMP) release(id);
                } else {
                    session.in_qos2[id] = NONE;
                    send_ack(encode_ack(ControlPacketType::PubComp, id));
                }
                return;
            }
            case ControlPacketType::SubAck:
            case ControlPacketType::UnsubAck: {
                auto s = decode_suback_body(p.body, true);
                if (s && session.out_state[s->packet_id] == AWAIT_SUBACK) suback = std::move(*s);
                return;
            }
            case ControlPacketType::Disconnect:
                // The DISCONNECT reason code and properties are not interpreted.
                if (!closed) closed = "broker disconnect";
                return;
            case ControlPacketType::PingResp:
            case ControlPacketType::Connect:
            case ControlPacketType::ConnAck:
            case ControlPacketType::Subscribe:
            case ControlPacketType::Unsubscribe:
            case ControlPacketType::PingReq:
            case ControlPacketType::Auth:
                return;
        }
    }

    // Reads the next packet: nullopt when no first byte arrives within `wait`. A read error
    // other than that closes the session.
    Result<std::optional<RawPacket>, ClientError> read_next(milliseconds wait) {
        if (rx.size() == 0) {
            // With no time to wait, the non-blocking read below is the whole check.
            if (stream.tls_pending() == 0 && wait.count() > 0) {
                pollfd pfd{stream.fd(), POLLIN, 0};
                const int r =
                    ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
                if (r <= 0) return std::optional<RawPacket>{};
            }
            NowSource now(stream);
            auto n = rx.fill(now);
            if (!n) {
                if (n.error().kind == IoError::Kind::WouldBlock) return std::optional<RawPacket>{};
                auto e = io_error("read header: ", n.error());
                closed = e.text;
                return unexpected(e);
            }
        }
        auto p = read_packet_inner(stream, rx, limits);
        if (!p) {
            // Only "unknown packet type" leaves the stream in step; everything else ends it.
            if (p.error().kind != ClientError::Kind::Codec || p.error().text == "vbi too long") {
                if (!closed) closed = p.error().text;
            }
            return unexpected(p.error());
        }
        note_received();
        return std::optional<RawPacket>(std::move(*p));
    }

    // Reads and handles packets until `done()` or the deadline. Inbound messages that arrive
    // meanwhile are queued for next_event.
    template <typename Done>
    Result<void, ClientError> pump(Instant deadline, Done&& done, const std::string& timeout_text) {
        const std::size_t queued_before = events.size();
        Result<void, ClientError> result{};
        while (!done()) {
            // The broker cannot answer what it has not been sent.
            if (!gathered.empty()) (void)write_gathered();
            // Waiting for acknowledgements keeps the keep-alive going, and notices a broker
            // that stopped answering.
            (void)maybe_ping();
            if (closed) {
                result = unexpected(
                    ClientError::io("connection closed: " + *closed, IoError::Kind::BrokenPipe));
                break;
            }
            const Instant now = clock();
            if (now >= deadline) {
                result = unexpected(ClientError::io(timeout_text, IoError::Kind::Other));
                break;
            }
            auto until = deadline;
            if (keep_alive.count() > 0) until = std::min(until, keep_alive_due());
            auto wait = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(until - now));
            auto p = read_next(wait);
            if (!p) {
                if (p.error().kind == ClientError::Kind::Codec && !closed) {
                    events.push_back({unexpected(p.error()), {}, {}});
                    continue;
                }
                result = unexpected(p.error());
                break;
            }
            if (*p) handle(std::move(**p));
        }
        if (events.size() != queued_before) wake();
        return result;
    }

    // Handles the packets already in the receive buffer, without a system call: the
    // acknowledgements that came in with the last read free window slots and move QoS 2 flows
    // on between two waits.
    void drain_buffered() {
        const std::size_t queued_before = events.size();
        while (!closed && rx.size() > 0) {
            auto p = read_next(milliseconds(0));
            if (!p) {
                if (p.error().kind == ClientError::Kind::Codec && !closed) {
                    events.push_back({unexpected(p.error()), {}, {}});
                    continue;
                }
                break;
            }
            if (!*p) break;
            handle(std::move(**p));
        }
        if (events.size() != queued_before) wake();
    }

    Result<void, ClientError> maybe_ping() {
        if (keep_alive.count() <= 0 || closed) return {};
        const Instant now = clock();
        if (now < keep_alive_due()) return {};
        if (ping_sent) {
            // The connection looks open, but the broker answers nothing: a partition or a
            // frozen broker. Waiting longer would only stall everything behind it.
            closed = "keep-alive: no answer from the broker for " +
                     ms_text(std::chrono::duration_cast<milliseconds>(now - last_recv));
            return unexpected(ClientError::io(*closed, IoError::Kind::TimedOut));
        }
        auto sent = send(PINGREQ_PACKET, "write ping: ");
        if (sent) {
            ping_sent = now;
            update_due();
        }
        return sent;
    }

    MqttEvent hand_over() {
        Queued q = std::move(events.front());
        events.pop_front();
        if (!q.event) return MqttEvent{MqttEvent::Idle{}};  // not reached: errors are taken apart
        MqttEvent event = std::move(*q.event);
        if (auto* p = std::get_if<MqttEvent::Publish>(&event.value); p && q.ack) {
            InboundAck ack{*q.ack, q.qos2_id, session.epoch};
            if (options.manual_ack) {
                p->ack = ack;
            } else {
                acknowledge(ack, p->packet);
            }
        }
        return event;
    }

    void acknowledge(const InboundAck& ack, const PublishPacket& p) {
        // Acknowledged on a connection that has ended: the broker redelivers the message on
        // the next one, where it is recognised by what is recorded here.
        if (ack.epoch == session.epoch) send_ack(ack.bytes);
        if (ack.qos2_id) session.in_qos2[*ack.qos2_id] = PUBREC_SENT;
        remember_acked(p);
    }

    Result<Bytes, ClientError> request(std::uint16_t id, ByteView packet, std::string_view what);
};

MqttClient::MqttClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
MqttClient::MqttClient(MqttClient&&) noexcept = default;
MqttClient& MqttClient::operator=(MqttClient&&) noexcept = default;
MqttClient::~MqttClient() = default;

// ---------------------------------------------------------------------------------------------
// Connecting

namespace {

Result<platform::UniqueFd, ClientError> open_socket(const std::string& host, std::uint16_t port,
                                                    milliseconds timeout) {
    auto fd = platform::connect_tcp(host, port, timeout);
    if (fd) return std::move(*fd);
    const platform::ConnectError& e = fd.error();
    switch (e.kind) {
        case platform::ConnectError::Kind::Resolve:
            return unexpected(ClientError::io("connect: " + e.detail));
        case platform::ConnectError::Kind::TimedOut:
            return unexpected(io_error(
                "connect: ", IoError{IoError::Kind::TimedOut, e.os_error, "connection timed out"}));
        case platform::ConnectError::Kind::Os:
            break;
    }
    return unexpected(io_error("connect: ", IoError::from_errno(e.os_error)));
}

Result<void, IoError> set_socket_options(int fd, const ConnectOptions& o) {
    auto tv = [](milliseconds ms) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(ms.count() / 1000);
        t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
        return t;
    };
    const timeval rcv = tv(o.io_timeout), snd = tv(o.io_timeout);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) {
        return unexpected(IoError::from_errno(errno));
    }
    return {};
}

}  // namespace

ConnectOptions MqttClient::options_from_config(const config::DaemonConfig& config) {
    ConnectOptions o;
    o.client_id = config.client_id;
    o.keep_alive_secs = config.keep_alive_secs;
    o.clean_start = config.clean_start;
    o.tls_server_name = config.tls_server_name;
    auto [user, pass] = bridge_security::outbound_credentials(config);
    o.username = user ? user : config.username;
    o.password = pass ? pass : config.password;
    return o;
}

Result<MqttClient, ClientError> MqttClient::connect_secure(
    const std::string& host, std::uint16_t port, const config::DaemonConfig& config,
    bridge_security::SharedTlsConnector tls) {
    return connect(host, port, options_from_config(config), std::move(tls));
}

Result<MqttClient, ClientError> MqttClient::connect(const std::string& host, std::uint16_t port,
                                                    const ConnectOptions& options,
                                                    bridge_security::SharedTlsConnector tls) {
    auto fd = open_socket(host, port, options.connect_timeout);
    if (!fd) return unexpected(fd.error());
    if (auto r = set_socket_options(fd->get(), options); !r) {
        return unexpected(io_error("set timeout: ", r.error()));
    }
    // The session sends small packets and waits on their answers; Nagle's algorithm would hold
    // each behind the previous one's ACK.
    const int one = 1;
    if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return unexpected(io_error("set nodelay: ", IoError::from_errno(errno)));
    }

    std::optional<MqttStream> stream;
    if (tls) {
        const std::string name = options.tls_server_name.empty() ? host : options.tls_server_name;
        if (auto ok = bridge_security::validate_server_name(name); !ok) {
            return unexpected(ClientError::io("server name '" + name + "': " + ok.error()));
        }
        auto tls_session = bridge_security::TlsSession::create(*tls, fd->get(), name);
        if (!tls_session) {
            return unexpected(ClientError::io("tls client session: " + tls_session.error()));
        }
        stream = MqttStream::tls(std::move(*fd), std::move(*tls_session));
    } else {
        stream = MqttStream::plain(std::move(*fd));
    }

    auto state = std::make_unique<State>(std::move(*stream));
    state->options = options;
    state->clock = options.clock;
    if (!state->clock) {
        state->clock = [origin = platform::MonotonicOrigin()] { return origin.now(); };
    }
    state->last_send = state->last_recv = state->clock();
    state->limits.packet_deadline = options.packet_deadline;
    state->limits.clock = state->clock;
    state->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake_fd) return unexpected(io_error("eventfd: ", IoError::from_errno(errno)));

    ConnectBody body;
    body.protocol_name = "MQTT";
    body.protocol_level = 5;
    body.connect_flags =
        static_cast<std::uint8_t>((options.clean_start ? 0x02 : 0) | (options.username ? 0x80 : 0) |
                                  (options.password ? 0x40 : 0));
    body.keep_alive = options.keep_alive_secs;
    if (options.session_expiry_secs) {
        const std::uint32_t v = *options.session_expiry_secs;
        body.properties.insert(body.properties.end(),
                               {0x11, static_cast<std::uint8_t>(v >> 24),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v)});
    }
    if (options.receive_maximum) {
        const std::uint16_t v = *options.receive_maximum;
        body.properties.insert(body.properties.end(), {0x21, static_cast<std::uint8_t>(v >> 8),
                                                       static_cast<std::uint8_t>(v)});
    }
    body.client_id = options.client_id;
    body.username = options.username;
    if (options.password) body.password = Bytes(options.password->begin(), options.password->end());
    auto encoded = encode_connect_body_v(body, true);
    if (!encoded) return unexpected(ClientError::codec(encoded.error().message()));
    auto packet = wrap_packet(0, 0, *encoded);
    if (!packet) return unexpected(ClientError::codec(packet.error().message()));
    if (auto r = state->send(*packet, "write connect: "); !r) return unexpected(r.error());

    auto connack = read_packet_inner(state->stream, state->rx, state->limits);
    if (!connack) return unexpected(connack.error());
    if (connack->packet_type != ControlPacketType::ConnAck) {
        return unexpected(ClientError::codec("expected CONNACK got " +
                                             std::string(to_text(connack->packet_type))));
    }
    if (connack->body.size() < 2) return unexpected(ClientError::codec("connack too short"));
    const std::uint8_t reason = connack->body[1];
    if (reason >= 0x80) return unexpected(ClientError::connack_reject(reason));

    state->session_present = (connack->body[0] & 0x01) != 0;
    const ConnackProperties props = scan_connack_properties(connack->body);
    state->receive_max = props.receive_maximum.value_or(65'535);
    state->max_packet_size = props.maximum_packet_size;
    // A Server Keep Alive replaces the client's own value (MQTT 5 3.2.2.3.14).
    const std::uint16_t keep_alive = props.server_keep_alive.value_or(options.keep_alive_secs);
    state->keep_alive = milliseconds(std::int64_t{keep_alive} * 1000);
    state->note_received();
    state->note_sent();
    state->update_hint();
    return MqttClient(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Operations

// Sends a SUBSCRIBE or UNSUBSCRIBE (`packet` built for packet identifier `id`) and waits for its
// acknowledgement; the reason codes it carries, one per filter.
Result<Bytes, ClientError> MqttClient::State::request(std::uint16_t id, ByteView packet,
                                                      std::string_view what) {
    if (auto r = send(packet, "write " + std::string(what) + ": "); !r) {
        update_hint();
        return unexpected(r.error());
    }
    // The acknowledgement tells whether the broker took each filter; a refused filter would
    // otherwise look like a quiet topic.
    session.out_state[id] = AWAIT_SUBACK;
    suback.reset();
    auto waited = pump(
        clock() + options.ack_timeout, [&] { return suback.has_value(); },
        std::string(what) + "ack: none within " + ms_text(options.ack_timeout));
    session.out_state[id] = FREE;
    update_hint();
    if (!waited) return unexpected(waited.error());
    Bytes codes = std::move(suback->reason_codes);
    suback.reset();
    return codes;
}

Result<void, ClientError> MqttClient::subscribe(
    const std::vector<std::pair<std::string, std::uint8_t>>& filters) {
    State& s = *state_;
    if (filters.empty()) return {};
    auto id = s.allocate_id();
    if (!id) return unexpected(id.error());
    SubscribeBody body;
    body.packet_id = *id;
    for (const auto& [filter, qos] : filters) {
        body.filters.emplace_back(filter, static_cast<std::uint8_t>(qos & 0x3F));
    }
    auto encoded = encode_subscribe_body_v(body, true);
    if (!encoded) return unexpected(ClientError::codec(encoded.error().message()));
    auto packet = wrap_packet(7, 2, *encoded);
    if (!packet) return unexpected(ClientError::codec(packet.error().message()));
    auto codes = s.request(*id, *packet, "sub");
    if (!codes) return unexpected(codes.error());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i >= codes->size() || (*codes)[i] >= 0x80) {
            const std::uint8_t code = i < codes->size() ? (*codes)[i] : 0x80;
            return unexpected(ClientError::io("subscribe refused: '" + filters[i].first +
                                              "' reason 0x" + hex2(code)));
        }
    }
    return {};
}

Result<void, ClientError> MqttClient::unsubscribe(const std::vector<std::string>& filters) {
    State& s = *state_;
    if (filters.empty()) return {};
    auto id = s.allocate_id();
    if (!id) return unexpected(id.error());
    auto encoded = encode_unsubscribe_body_v(*id, filters, true);
    if (!encoded) return unexpected(ClientError::codec(encoded.error().message()));
    auto packet = wrap_packet(9, 2, *encoded);
    if (!packet) return unexpected(ClientError::codec(packet.error().message()));
    auto codes = s.request(*id, *packet, "unsub");
    if (!codes) return unexpected(codes.error());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const std::uint8_t code = i < codes->size() ? (*codes)[i] : 0x80;
        if (code >= 0x80) {
            return unexpected(ClientError::io("unsubscribe refused: '" + filters[i] +
                                              "' reason 0x" + hex2(code)));
        }
    }
    return {};
}

Result<void, ClientError> MqttClient::publish(std::string_view topic, ByteView payload,
                                              std::uint8_t qos, bool retain, ByteView properties) {
    State& s = *state_;
    std::optional<std::uint16_t> id;
    // The socket itself is read only when the window is full (or by next_event and flush), so a
    // stream of publishes costs one system call each; acknowledgements read with earlier packets
    // are taken here.
    if (s.rx.size() > 0) s.drain_buffered();
    if (qos == 1 || qos == 2) {
        if (s.session.in_flight >= s.receive_max) {
            auto waited = s.pump(
                s.clock() + s.options.ack_timeout,
                [&] { return s.session.in_flight < s.receive_max; },
                "flow control: the broker acknowledged none of " +
                    std::to_string(s.session.in_flight) + " messages in flight within " +
                    ms_text(s.options.ack_timeout));
            if (!waited) {
                s.update_hint();
                if (s.closed) {
                    return unexpected(ClientError::io("write pub: connection closed: " + *s.closed,
                                                      IoError::Kind::BrokenPipe));
                }
                return unexpected(waited.error());
            }
        }
    }
    if (qos != 0) {
        auto allocated = s.allocate_id();
        if (!allocated) return unexpected(allocated.error());
        id = *allocated;
    }
    s.tx.clear();
    PublishView view{topic, id, qos, false, retain, properties, payload};
    if (auto r = encode_publish_into(s.tx, view, true); !r) {
        return unexpected(ClientError::codec(r.error().message()));
    }
    if (s.max_packet_size && s.tx.size() > *s.max_packet_size) {
        return unexpected(ClientError::codec("packet of " + std::to_string(s.tx.size()) +
                                             " bytes exceeds the broker's maximum packet size " +
                                             std::to_string(*s.max_packet_size)));
    }
    auto sent = s.send(s.tx, "write pub: ");
    if (s.tx.capacity() > 1024 * 1024) Bytes().swap(s.tx);  // do not keep a huge buffer around
    if (!sent) {
        s.update_hint();
        return unexpected(sent.error());
    }
    if (id && qos > 0) {
        s.session.out_state[*id] = qos == 1 ? AWAIT_PUBACK : AWAIT_PUBREC;
        ++s.session.in_flight;
        s.session.unacked.insert_or_assign(
            *id, Unacked{s.session.next_order++, std::string(topic),
                         Bytes(payload.begin(), payload.end()), qos, retain,
                         Bytes(properties.begin(), properties.end())});
    }
    s.update_hint();
    return {};
}

Result<void, ClientError> MqttClient::flush(milliseconds timeout) {
    State& s = *state_;
    auto r = s.pump(
        s.clock() + timeout, [&] { return s.session.in_flight == 0; },
        "flush: messages still unacknowledged after " + ms_text(timeout));
    s.update_hint();
    return r;
}

Result<MqttEvent, ClientError> MqttClient::next_event() {
    return next_event(state_->options.io_timeout);
}

Result<MqttEvent, ClientError> MqttClient::next_event(milliseconds wait) {
    State& s = *state_;
    struct HintOnExit {
        State& s;
        ~HintOnExit() { s.update_hint(); }
    } hint{s};

    auto take = [&]() -> Result<MqttEvent, ClientError> {
        if (!s.events.front().event) {
            ClientError e = s.events.front().event.error();
            s.events.pop_front();
            return unexpected(std::move(e));
        }
        return s.hand_over();
    };
    if (!s.events.empty()) return take();
    if (s.closed) return MqttEvent{MqttEvent::Disconnected{*s.closed}};
    (void)s.maybe_ping();
    if (s.closed) return MqttEvent{MqttEvent::Disconnected{*s.closed}};

    // Wait for a first byte no longer than until the next keep-alive is due.
    if (s.keep_alive.count() > 0) {
        const auto due = s.keep_alive_due();
        const auto until_due = std::chrono::ceil<milliseconds>(due - s.clock());
        wait = std::max(milliseconds(0), std::min(wait, until_due));
    }
    auto p = s.read_next(wait);
    if (!p) {
        if (p.error().is_timeout()) return MqttEvent{MqttEvent::Idle{}};
        if (p.error().kind == ClientError::Kind::Io) {
            return MqttEvent{MqttEvent::Disconnected{p.error().text}};
        }
        return unexpected(p.error());
    }
    if (!*p) {
        (void)s.maybe_ping();
        if (s.closed) return MqttEvent{MqttEvent::Disconnected{*s.closed}};
        return MqttEvent{MqttEvent::Idle{}};
    }
    s.handle(std::move(**p));
    if (!s.events.empty()) return take();
    if (s.closed) return MqttEvent{MqttEvent::Disconnected{*s.closed}};
    return MqttEvent{MqttEvent::Idle{}};
}

bool MqttClient::input_buffered() const {
    const State& s = *state_;
    return !s.events.empty() || s.rx.size() > 0 || s.stream.tls_pending() > 0;
}

bool MqttClient::wait_readable(milliseconds timeout) const {
    const State& s = *state_;
    if (s.ready_hint.load(std::memory_order_acquire)) return true;
    const std::int64_t due = s.keep_alive_due_ns.load(std::memory_order_acquire);
    const std::int64_t now_ns = s.clock().since_start().count();
    if (due <= now_ns) return true;
    const auto until_due = std::chrono::ceil<milliseconds>(std::chrono::nanoseconds(due - now_ns));
    const milliseconds budget = std::max(milliseconds(0), std::min(timeout, until_due));
    pollfd fds[2] = {{s.stream.fd(), POLLIN, 0}, {s.wake_fd.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(budget.count()));
    if (r > 0) {
        if (fds[1].revents & POLLIN) {
            std::uint64_t drained = 0;
            [[maybe_unused]] auto n = ::read(s.wake_fd.get(), &drained, sizeof drained);
        }
        return true;
    }
    if (s.ready_hint.load(std::memory_order_acquire)) return true;
    return s.clock().since_start().count() >= s.keep_alive_due_ns.load(std::memory_order_acquire);
}

std::optional<Instant> MqttClient::next_deadline() const {
    const State& s = *state_;
    if (s.keep_alive.count() <= 0 || s.closed) return std::nullopt;
    return s.keep_alive_due();
}

void MqttClient::acknowledge(const MqttEvent::Publish& message) {
    State& s = *state_;
    if (message.ack) s.acknowledge(*message.ack, message.packet);
    s.update_hint();
}

Result<void, ClientError> MqttClient::resume_session(MqttClient&& fresh) {
    State& next = *fresh.state_;
    next.session = std::move(state_->session);
    Session& session = next.session;
    ++session.epoch;
    state_ = std::move(fresh.state_);
    State& s = *state_;
    // What was unacknowledged, in the order it was first sent.
    std::vector<std::pair<std::uint16_t, Unacked*>> pending;
    for (auto& [id, u] : session.unacked)
        pending.emplace_back(id, &u);
    std::sort(pending.begin(), pending.end(),
              [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    if (s.session_present) {
        // The broker kept the session: every unacknowledged PUBLISH goes again with DUP and its
        // identifier, every released QoS 2 message its PUBREL (MQTT 5 4.4).
        for (const auto& [id, u] : pending) {
            if (session.out_state[id] == AWAIT_PUBCOMP) {
                s.send_ack(encode_ack(ControlPacketType::PubRel, id));
                continue;
            }
            s.tx.clear();
            PublishView view{u->topic, id, u->qos, true, u->retain, u->properties, u->payload};
            if (auto r = encode_publish_into(s.tx, view, true); !r) {
                return unexpected(ClientError::codec(r.error().message()));
            }
            if (auto r = s.send(s.tx, "write pub: "); !r) {
                s.update_hint();
                return unexpected(r.error());
            }
        }
        // Inbound QoS 2 messages handed over but never acknowledged will come again.
        for (std::uint8_t& st : session.in_qos2)
            if (st == QUEUED) st = NONE;
        s.update_hint();
        return {};
    }
    // A new session: what the old one did not confirm is sent as new messages. A QoS 2 message
    // the broker already received (PUBREC came) is delivered and not sent again.
    std::vector<Unacked> again;
    for (const auto& [id, u] : pending)
        if (session.out_state[id] != AWAIT_PUBCOMP) again.push_back(std::move(*u));
    const std::uint64_t rejected = session.rejected, duplicates = session.duplicates;
    const std::uint64_t epoch = session.epoch;
    session = Session{};
    session.rejected = rejected;
    session.duplicates = duplicates;
    session.epoch = epoch;
    for (const Unacked& u : again) {
        if (auto r = publish(u.topic, u.payload, u.qos, u.retain, u.properties); !r) return r;
    }
    s.update_hint();
    return {};
}

void MqttClient::cork() {
    state_->corked = true;
}

Result<void, ClientError> MqttClient::uncork() {
    State& s = *state_;
    s.corked = false;
    auto r = s.write_gathered();
    s.update_hint();
    return r;
}

void MqttClient::service() {
    State& s = *state_;
    (void)s.maybe_ping();
    const std::size_t queued_before = s.events.size();
    for (int i = 0; i < 256 && !s.closed; ++i) {
        auto p = s.read_next(milliseconds(0));
        if (!p) {
            if (p.error().kind == ClientError::Kind::Codec && !s.closed) {
                s.events.push_back({unexpected(p.error()), {}, {}});
                continue;
            }
            break;
        }
        if (!*p) break;
        s.handle(std::move(**p));
    }
    if (s.events.size() != queued_before) s.wake();
    s.update_hint();
}

bool MqttClient::session_present() const {
    return state_->session_present;
}
bool MqttClient::connected() const {
    return !state_->closed.has_value();
}
std::optional<std::string> MqttClient::close_reason() const {
    return state_->closed;
}
std::uint64_t MqttClient::duplicates_dropped() const {
    return state_->session.duplicates;
}

std::size_t MqttClient::in_flight() const {
    return state_->session.in_flight;
}
std::uint16_t MqttClient::receive_maximum() const {
    return state_->receive_max;
}
std::uint64_t MqttClient::rejected_publishes() const {
    return state_->session.rejected;
}

}  // namespace halvora::mqtt
