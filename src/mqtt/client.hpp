#pragma once
// The bridge's MQTT 5 session with its broker.
//
// Thread safety: an MqttClient is not synchronised. Every operation except wait_readable() must
// be called under the owner's lock (the bridge keeps one mutex for its client). wait_readable()
// is the exception: it may run on one thread, without that lock, while other threads call the
// rest, so the inbound side can wait for data without holding the client; a publish then waits at
// most for the read of one packet, never for a receive timeout. Destroying the client while a
// wait_readable() call runs is not allowed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge_security/tls.hpp"
#include "common/bytes.hpp"
#include "common/instant.hpp"
#include "common/result.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/stream.hpp"
#include "platform/fd.hpp"

namespace halvora::config {
struct DaemonConfig;
}

namespace halvora::mqtt {

// The clock the client measures its keep-alive, acknowledgement waits and packet deadline on:
// the time since an origin of the owner's choosing, never decreasing. wait_readable() calls it
// without the owner's lock, so it must be safe to call from any thread. Empty: the monotonic
// clock, from the moment the client connects. The I/O waits themselves (poll, the socket's
// receive timeout) stay in real time; a hand-advanced clock decides when something is due.
using ClientClock = std::function<common::Instant()>;

// Error of the session. message(): "io: <text>", "codec: <text>" or
// "connack reject: 0x<code as two lower-case hex digits>".
struct ClientError {
    enum class Kind : std::uint8_t { Io, Codec, ConnackReject };
    Kind kind = Kind::Io;
    std::string text;              // Io, Codec
    std::uint8_t reason_code = 0;  // ConnackReject
    // For Io: what failed underneath, so callers tell a timeout from a disconnect without
    // parsing the text.
    IoError::Kind io_kind = IoError::Kind::Other;

    static ClientError io(std::string text, IoError::Kind kind = IoError::Kind::Other) {
        return {Kind::Io, std::move(text), 0, kind};
    }
    static ClientError codec(std::string text) { return {Kind::Codec, std::move(text), 0, {}}; }
    static ClientError connack_reject(std::uint8_t code) {
        return {Kind::ConnackReject, {}, code, {}};
    }

    std::string message() const;
    // True for an Io error caused by a receive timeout (io_kind WouldBlock or TimedOut).
    bool is_timeout() const;
};

// One packet as read from the stream.
struct RawPacket {
    ControlPacketType packet_type = ControlPacketType::Connect;
    std::uint8_t flags = 0;
    std::uint32_t remaining_length = 0;
    Bytes body;
};

// The acknowledgement an inbound QoS 1/2 message is owed (PUBACK or PUBREC).
struct InboundAck {
    std::array<std::uint8_t, 4> bytes{};
    std::optional<std::uint16_t> qos2_id;
    std::uint64_t epoch = 0;  // the connection it arrived on
};

// What next_event reports.
struct MqttEvent {
    struct Publish {
        PublishPacket packet;
        // With ConnectOptions::manual_ack: what acknowledge() sends. Empty for QoS 0 and when
        // the client acknowledged the message as it handed it over.
        std::optional<InboundAck> ack;
    };
    struct Disconnected {
        std::string text;
    };
    struct Idle {};
    std::variant<Idle, Publish, Disconnected> value;

    bool is_idle() const { return std::holds_alternative<Idle>(value); }
    const Publish* publish() const { return std::get_if<Publish>(&value); }
    const Disconnected* disconnected() const { return std::get_if<Disconnected>(&value); }
};

// Bytes read from the stream and not yet taken as packets.
class RxBuffer {
  public:
    explicit RxBuffer(std::size_t capacity = 64 * 1024)
        : data_(std::max<std::size_t>(capacity, 16)) {}
    std::size_t size() const { return end_ - start_; }
    std::size_t capacity() const { return data_.size(); }
    ByteView view() const { return ByteView(data_.data() + start_, size()); }
    void consume(std::size_t n);
    // Reads once from `source` into the free space (compacting first when needed).
    [[nodiscard]] Result<std::size_t, IoError> fill(ByteSource& source);

  private:
    Bytes data_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// How long the reader keeps completing a packet whose first byte has arrived.
struct ReadLimits {
    // A receive timeout after the first byte of a packet does not drop what was read: the
    // reader keeps reading until the packet is whole or this much time has passed since the
    // read started; then the stream is out of step and the error is final ("read body: packet
    // incomplete ...", never classified as a timeout).
    std::chrono::milliseconds packet_deadline{30'000};
    // What the deadline is measured on; empty: the monotonic clock.
    ClientClock clock;
};

// Reads one whole packet. Bytes the source delivered beyond it stay in `rx` for the next call.
// Errors: Io "read header: ", "read vbi: ", "read body: " + the I/O error's diagnostic;
// Codec "vbi too long", "unknown packet type 0".
[[nodiscard]] Result<RawPacket, ClientError> read_packet_inner(ByteSource& stream, RxBuffer& rx,
                                                               const ReadLimits& limits = {});

// Everything connect needs besides host, port and the TLS connector.
struct ConnectOptions {
    std::string client_id = "halvora-bridge";
    std::uint16_t keep_alive_secs = 60;
    bool clean_start = true;
    std::optional<std::string> username;
    std::optional<std::string> password;  // sent as raw bytes
    std::string tls_server_name;          // empty: the host
    std::chrono::milliseconds connect_timeout{10'000};
    // SO_RCVTIMEO and SO_SNDTIMEO; also how long next_event() waits for a first byte.
    std::chrono::milliseconds io_timeout{5'000};
    std::chrono::milliseconds packet_deadline{30'000};
    // How long a QoS 1/2 publish waits for the broker to free a slot of its Receive Maximum
    // window, and subscribe waits for its SUBACK.
    std::chrono::milliseconds ack_timeout{10'000};
    // Session Expiry Interval sent in CONNECT: how long the broker keeps the session (and
    // queues QoS 1/2 messages for its subscriptions) after the connection ends.
    std::optional<std::uint32_t> session_expiry_secs;
    // Receive Maximum sent in CONNECT: at most this many unacknowledged QoS 1/2 messages come
    // from the broker at once.
    std::optional<std::uint16_t> receive_maximum;
    // Inbound QoS 1/2 messages are acknowledged by acknowledge(), not when next_event hands
    // them over, so the broker keeps what the caller has not taken yet.
    bool manual_ack = false;
    // Every operation that needs the time reads it here (see ClientClock); empty: the
    // monotonic clock.
    ClientClock clock;
};

class MqttClient {
  public:
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;
    MqttClient(MqttClient&&) noexcept;
    MqttClient& operator=(MqttClient&&) noexcept;
    ~MqttClient();

    // Connects with the daemon's settings: client_id, keep_alive_secs, clean_start,
    // tls_server_name and the credentials of outbound_credentials (falling back to the mqtt
    // section's username/password for each absent value). `tls` is the shared connector or null.
    // Errors: Io "connect: ", "set timeout: ", "server name '<name>': ", "tls client session: ",
    // "write connect: " (a TLS handshake failure shows here), the read errors of
    // read_packet_inner; Codec "expected CONNACK got <type>", "connack too short";
    // ConnackReject with the broker's reason code (0x80 and above).
    [[nodiscard]] static Result<MqttClient, ClientError> connect_secure(
        const std::string& host, std::uint16_t port, const config::DaemonConfig& config,
        bridge_security::SharedTlsConnector tls);

    // The options connect_secure uses for `config`.
    static ConnectOptions options_from_config(const config::DaemonConfig& config);

    // The same with explicit options.
    [[nodiscard]] static Result<MqttClient, ClientError> connect(
        const std::string& host, std::uint16_t port, const ConnectOptions& options,
        bridge_security::SharedTlsConnector tls);

    // Subscribes and waits for the SUBACK. The second of each pair is the subscription options
    // byte: QoS in bits 0-1, No Local (0x04), Retain As Published (0x08), Retain Handling
    // (bits 4-5); higher bits are dropped. An empty list sends nothing.
    // Errors: Codec for an unencodable filter; Io "write sub: ..."; Io "subscribe refused: ..."
    // when the broker refuses a filter; Io "suback: ..." when none arrives within ack_timeout.
    [[nodiscard]] Result<void, ClientError> subscribe(
        const std::vector<std::pair<std::string, std::uint8_t>>& filters);

    // Unsubscribes and waits for the UNSUBACK. A filter the broker did not hold (reason 0x11,
    // No subscription existed) is not an error. Errors: Codec for an unencodable filter; Io
    // "write unsub: ..."; Io "unsubscribe refused: ..." for another failure reason; Io
    // "unsuback: ..." when none arrives within ack_timeout.
    [[nodiscard]] Result<void, ClientError> unsubscribe(const std::vector<std::string>& filters);

    // Publishes. QoS 1 and 2 go out within the broker's Receive Maximum window: when it is full,
    // publish reads acknowledgements (queueing any inbound message for next_event) until a
    // slot frees, for at most ack_timeout, then fails with Io "flow control: ...". The
    // acknowledgement flow (PUBACK; PUBREC, PUBREL, PUBCOMP) is carried on by later publish,
    // next_event and flush calls (the bridge's inbound loop keeps it moving); flush() waits for
    // its end. `properties` is the PUBLISH property block (encode_publish_properties), kept
    // with the message when it has to go again. Errors: Codec (an unencodable packet, or one
    // above the broker's Maximum Packet Size); Io "write pub: ..."; Io when the connection is
    // gone.
    [[nodiscard]] Result<void, ClientError> publish(std::string_view topic, ByteView payload,
                                                    std::uint8_t qos, bool retain,
                                                    ByteView properties = {});

    // Sends the acknowledgement `message` is owed (with manual_ack). Acknowledging a message of
    // an ended connection sends nothing but records it, so that its redelivery on the next
    // connection is acknowledged without being handed over again (QoS 2 by its identifier,
    // QoS 1 by identifier, topic and payload of a DUP redelivery).
    void acknowledge(const MqttEvent::Publish& message);

    // Carries this client's session over to `fresh`, a new connection to the same broker, and
    // continues with it. When the broker kept the session (Session Present), unacknowledged
    // PUBLISH packets go again with DUP and PUBRELs are repeated; otherwise what was not
    // confirmed is published anew, in its original order. Errors as publish.
    [[nodiscard]] Result<void, ClientError> resume_session(MqttClient&& fresh);

    // Between cork() and uncork(), what the client sends is gathered and written at once (or
    // whenever 64 KiB have gathered, and before the client waits for the broker): a burst of
    // publishes costs one system call instead of one each. A publish that succeeded while
    // corked has only been gathered; uncork() reports a failed write (and ends the connection,
    // so that unacknowledged QoS 1/2 messages go again on the next one).
    void cork();
    [[nodiscard]] Result<void, ClientError> uncork();

    // Keeps the connection alive without handing anything over: sends a PINGREQ when due (and
    // notices an unanswered one) and reads what already arrived, queueing messages for
    // next_event. For a caller that is busy elsewhere between next_event calls.
    void service();

    // The CONNACK's Session Present flag.
    bool session_present() const;
    // False once the connection is gone (read or write failure, DISCONNECT, keep-alive).
    bool connected() const;
    std::optional<std::string> close_reason() const;
    // QoS 1 redeliveries recognised as already taken and not handed over again.
    std::uint64_t duplicates_dropped() const;

    // Waits until every QoS 1/2 publish is acknowledged, for at most `timeout`.
    [[nodiscard]] Result<void, ClientError> flush(std::chrono::milliseconds timeout);

    // The next thing that happened: a received PUBLISH (acknowledged as it is handed over), a
    // Disconnected notice (the connection is gone; it repeats on later calls) or Idle (a
    // timeout, or a packet of the session's own bookkeeping). Sends PINGREQ when nothing was
    // sent for the keep-alive interval. Waits up to io_timeout for the first byte of a packet.
    // Errors: Codec for a malformed packet (the connection stays usable when the packet could be
    // delimited).
    [[nodiscard]] Result<MqttEvent, ClientError> next_event();
    // The same, waiting at most `wait` for the first byte (0: never block for it).
    [[nodiscard]] Result<MqttEvent, ClientError> next_event(std::chrono::milliseconds wait);

    // Thread-safe (see above). Waits up to `timeout` until next_event() has something to do
    // without waiting for a first byte: a packet byte on the socket or buffered (TLS records
    // included), a queued event, a due keep-alive or a closed connection. Returns whether so.
    bool wait_readable(std::chrono::milliseconds timeout) const;

    // Whether next_event() has a packet or event to hand over without reading the socket (bytes
    // already read, TLS records, queued events).
    bool input_buffered() const;

    // When, on the client's clock, the session next needs a call although nothing arrives: the
    // keep-alive's PINGREQ is due or, with one unanswered, the broker is given up (next_event,
    // service or any waiting operation then acts on it). None without a keep-alive or once the
    // connection is gone. Acknowledgement timeouts live only inside the calls that wait for
    // them (subscribe, unsubscribe, publish on a full window, flush), so none is pending in
    // between.
    std::optional<common::Instant> next_deadline() const;

    // Outbound QoS 1/2 messages not yet fully acknowledged.
    std::size_t in_flight() const;
    // The broker's Receive Maximum (65,535 when it announced none).
    std::uint16_t receive_maximum() const;
    // Acknowledgements whose reason code reported a failure (0x80 and above) for a message
    // that publish() had accepted.
    std::uint64_t rejected_publishes() const;

    struct State;

  private:
    explicit MqttClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvora::mqtt
