// The TCP transport: its handshake and framing as pure functions, then two transports on
// loopback, then peers that misbehave on purpose (raw sockets speaking just enough of the
// protocol) while an honest peer keeps sending.

#include "transport/tcp.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/connect.hpp"

namespace halvora::transport {
namespace {

using namespace std::chrono_literals;
using rtps::Locator;
using rtps::LocatorKind;
using Clock = std::chrono::steady_clock;

// The IPv4 loopback as four address bytes, passed to bind_v4 and Locator::udpv4.
constexpr std::array<std::uint8_t, 4> LOOPBACK{127, 0, 0, 1};

// Binding port 0 lets the system pick a free port, which then shows in local_locator. EXPECT is
// used instead of ASSERT, because ASSERT may appear only in functions returning void.
std::shared_ptr<TcpTransport> listening(TcpLimits limits = {}) {
    auto t = TcpTransport::bind_v4(LOOPBACK, 0, limits);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    EXPECT_TRUE((*t)->start_accepting().has_value());
    return *t;
}

// Waits up to 5 s for a condition that another thread makes true.
template <typename F>
bool eventually(F f) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a condition that turned true during the final sleep
    // still counts.
    return f();
}

// A bare connect with no handshake. The locator keeps the IPv4 address in bytes 12 to 15 of its
// 16-byte address, and those bytes are copied into sin_addr.
platform::UniqueFd raw_connect(const Locator& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(to.port));
    std::memcpy(&a.sin_addr, to.address.data() + 12, 4);
    auto fd = platform::connect_addr(&a, sizeof a, 1000ms);
    EXPECT_TRUE(fd.has_value());
    return fd ? std::move(*fd) : platform::UniqueFd{};
}

void raw_write(int fd, common::ByteView bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the process. A short write fails the assertion.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Reads up to `n` bytes within `wait`; returns what came (empty on end of stream or silence).
common::Bytes raw_read(int fd, std::size_t n, std::chrono::milliseconds wait = 2000ms) {
    common::Bytes out;
    const auto until = Clock::now() + wait;
    // Polls in 20 ms steps so the deadline is checked regularly. It never reads more than n minus
    // what already arrived, so bytes past n stay in the socket.
    while (out.size() < n && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buf[256];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        // recv returns 0 at end of stream and a negative value on error; either one stops reading.
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// True once the peer has closed the connection (end of stream or reset).
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
    // POLLRDHUP also reports a peer that has shut down its writing side.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    std::uint8_t b;
    // After poll reports activity, a non-blocking one-byte recv returns 0 at end of stream or -1
    // after a reset. If data came instead it returns 1, and the connection counts as open.
    return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// A raw client through the handshake, ready to write frames by hand.
platform::UniqueFd handshaken(const Locator& to) {
    platform::UniqueFd fd = raw_connect(to);
    const auto hello = encode_hello();
    raw_write(fd.get(), hello);
    // The response is 16 bytes, the same length as the hello.
    const common::Bytes response = raw_read(fd.get(), 16);
    EXPECT_EQ(response.size(), 16u);
    if (response.size() == 16) {
        EXPECT_EQ(std::memcmp(response.data(), "HLA+", 4), 0);
    }
    return fd;
}

// The announced length is written independently of the payload, so hostile tests can announce more
// than they send.
common::Bytes frame(std::uint32_t announced, common::ByteView payload) {
    const auto h = encode_frame_header(announced);
    common::Bytes out(h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// ---- wire --------------------------------------------------------------------------------------

TEST(TcpWire, HandshakeBytes) {
    const auto hello = encode_hello();
    // 16 bytes starting with the magic HLVR. Bytes 4 and 5 are the major and minor version, as the
    // mismatch message below shows.
    const common::Bytes expected_hello{'H', 'L', 'V', 'R', 1, 0, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(common::Bytes(hello.begin(), hello.end()), expected_hello);
    // An accepting response carries no reason: byte 15 stays 0 although a reason is passed.
    const auto accept = encode_response(true, RejectReason::ResourceLimit);
    EXPECT_EQ(common::Bytes(accept.begin(), accept.end()),
              (common::Bytes{'H', 'L', 'A', '+', 1, 0, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}));
    const auto reject = encode_response(false, RejectReason::ResourceLimit);
    // A rejection uses the magic HLA- and puts the reason code in byte 15, here 2 for
    // ResourceLimit.
    EXPECT_EQ(common::Bytes(reject.begin(), reject.end()),
              (common::Bytes{'H', 'L', 'A', '-', 1, 0, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(TcpWire, JudgesHellosAndResponses) {
    auto hello = encode_hello();
    EXPECT_TRUE(judge_hello(hello).accept);

    auto newer = hello;
    newer[5] = 1;  // version 1.1
    // A newer minor version is answered with a rejection but not accepted.
    const HelloVerdict v = judge_hello(newer);
    EXPECT_TRUE(v.answer);
    EXPECT_FALSE(v.accept);
    ASSERT_TRUE(v.error.has_value());
    EXPECT_EQ(v.error->message(), "handshake version mismatch: peer [1, 1], local [1, 0]");

    auto foreign = hello;
    foreign[0] = 'G';
    // Foreign magic gets no answer at all. The error lists the four magic bytes in decimal, 71
    // being 'G'.
    const HelloVerdict f = judge_hello(foreign);
    EXPECT_FALSE(f.answer);
    EXPECT_EQ(f.error->message(), "handshake bad magic: [71, 76, 86, 82]");

    struct Case {
        std::array<std::uint8_t, 16> response;
        const char* error;  // nullptr: accepted
    };
    // Builds a rejection with any code in byte 15; 99 is not a known reason and comes back as
    // Unknown.
    auto reject = [](std::uint8_t code) {
        auto r = encode_response(false, RejectReason::Unknown);
        r[15] = code;
        return r;
    };
    // An accepting response whose fourth magic byte is '?' (63) instead of '+'.
    auto weird = encode_response(true, RejectReason::Unknown);
    weird[3] = '?';
    const Case cases[] = {
        {encode_response(true, RejectReason::Unknown), nullptr},
        {reject(1), "handshake rejected: VersionMismatch"},
        {reject(2), "handshake rejected: ResourceLimit"},
        {reject(4), "handshake rejected: VendorNotAccepted"},
        {reject(99), "handshake rejected: Unknown"},
        {weird, "handshake unexpected response magic: [72, 76, 65, 63]"},
    };
    for (const Case& c : cases) {
        const auto e = judge_response(c.response);
        if (c.error == nullptr) {
            EXPECT_FALSE(e.has_value());
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->message(), c.error);
        }
    }
}

TEST(TcpWire, DecoderReassemblesFramesFromAnySplit) {
    const common::Bytes a{1, 2, 3}, empty{}, b(70000, 0x5A);
    // The stream holds three frames: 3 bytes, empty, and 70000 bytes. The last is larger than both
    // a 4096-byte piece and the 64 KiB bound checked in the next test.
    common::Bytes stream = frame(3, a);
    const common::Bytes e = frame(0, empty), bb = frame(70000, b);
    stream.insert(stream.end(), e.begin(), e.end());
    stream.insert(stream.end(), bb.begin(), bb.end());
    // 1-byte pieces split even the length header; 3-byte pieces split it unevenly; the whole
    // stream delivers every frame in one chunk.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameDecoder d;
        std::vector<common::Bytes> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const common::ByteView chunk =
                common::ByteView(stream).subspan(at, std::min(piece, stream.size() - at));
            // feed advances `used` through the chunk and returns Frame whenever a whole frame is
            // ready. The caller takes the frame and calls again until feed asks for more.
            std::size_t used = 0;
            while (d.feed(chunk, used) == FrameDecoder::Status::Frame)
                got.push_back(d.take_frame());
            // Every byte of each chunk must be consumed; partial frames are buffered inside the
            // decoder, not left to the caller.
            EXPECT_EQ(used, chunk.size());
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], empty);
        EXPECT_EQ(got[2], b);
        EXPECT_FALSE(d.mid_frame());
    }
}

TEST(TcpWire, DecoderRefusesHugeLengthsAndHoldsOnlyWhatArrived) {
    FrameDecoder over;
    std::size_t used = 0;
    // 16777217 is one above the 16 MiB limit of 16777216; the header alone is enough to refuse it.
    const common::Bytes too_big = frame(16777217, {});
    EXPECT_EQ(over.feed(too_big, used), FrameDecoder::Status::FrameTooLarge);
    // The refused length stays readable after the refusal.
    EXPECT_EQ(over.announced(), 16777217u);

    FrameDecoder largest;
    used = 0;
    const common::Bytes start = frame(16777216, common::Bytes(100, 1));
    // Exactly 16 MiB is allowed, so the decoder only waits for more bytes.
    EXPECT_EQ(largest.feed(start, used), FrameDecoder::Status::NeedMore);
    EXPECT_TRUE(largest.mid_frame());
    // 16 MiB announced, 100 bytes sent: the buffer is one first chunk, not the announcement.
    EXPECT_LE(largest.held(), 64u * 1024u);
}

// ---- two transports ----------------------------------------------------------------------------

TEST(TcpTransport, CarriesFramesInOrderAtEverySize) {
    // rx receives and tx sends. Both listen, although tx's listener plays no part here.
    auto rx = listening();
    auto tx = listening();
    EXPECT_EQ(rx->local_locator().kind, LocatorKind::Tcpv4);
    EXPECT_NE(rx->local_locator().port, 0u);
    std::vector<common::Bytes> sent;
    // The sizes include an empty frame, 64 KiB and 3 MiB, which span many socket reads; the
    // 20-byte frame at the end checks a small frame right after a large one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536},
                             std::size_t{3} * 1024 * 1024, std::size_t{20}}) {
        common::Bytes b(size);
        for (std::size_t i = 0; i < size; ++i)
            b[i] = static_cast<std::uint8_t>(i * 7 + size);
        ASSERT_TRUE(tx->send(rx->local_locator(), b).has_value());
        sent.push_back(std::move(b));
    }
    for (const common::Bytes& expected : sent) {
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->data, expected);
        EXPECT_EQ(got->source.kind, LocatorKind::Tcpv4);
        // Byte 12 of the source address is the first IPv4 byte, 127, of the loopback sender.
        EXPECT_EQ(got->source.address[12], 127);
    }
    EXPECT_EQ(rx->stats().accepted, 1u);  // one connection carried everything
}

TEST(TcpTransport, Ipv6) {
    // ::1 as 16 bytes.
    std::array<std::uint8_t, 16> lo6{};
    lo6[15] = 1;
    auto rx = TcpTransport::bind_v6(lo6, 0);
    ASSERT_TRUE(rx.has_value()) << rx.error().message;
    ASSERT_TRUE((*rx)->start_accepting().has_value());
    auto tx = listening();
    ASSERT_TRUE(tx->send((*rx)->local_locator(), common::Bytes{9, 8, 7}).has_value());
    auto got = (*rx)->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->data, (common::Bytes{9, 8, 7}));
    EXPECT_EQ(got->source.kind, LocatorKind::Tcpv6);
}

TEST(TcpTransport, RefusesWhatItCannotServe) {
    auto tx = listening();
    Locator udp = Locator::udpv4(LOOPBACK, 7400);
    auto r = tx->send(udp, common::Bytes{1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendError::Kind::UnsupportedLocator);

    Locator far = tx->local_locator();
    // 70000 is beyond the 16-bit port range; send refuses it with a step text instead of
    // truncating the port.
    far.port = 70000;
    r = tx->send(far, common::Bytes{1});
    ASSERT_FALSE(r.has_value());
    EXPECT_STREQ(r.error().step, "tcp locator port > u16::MAX");
}

TEST(TcpTransport, LocalOversizeSendKeepsTheConnection) {
    auto rx = listening();
    auto tx = listening();
    ASSERT_TRUE(tx->send(rx->local_locator(), common::Bytes{1}).has_value());
    // 17 MiB, 1 MiB over the 16777216-byte frame limit. It is refused before anything is written,
    // so the stream stays aligned and frame 2 arrives on the same connection.
    const common::Bytes huge(17u * 1024u * 1024u, 0);
    auto r = tx->send(rx->local_locator(), huge);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendError::Kind::PayloadTooLarge);
    EXPECT_EQ(r.error().size, huge.size());
    EXPECT_EQ(r.error().limit, 16777216u);
    ASSERT_TRUE(tx->send(rx->local_locator(), common::Bytes{2}).has_value());
    for (std::uint8_t expected : {1, 2}) {
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->data, common::Bytes{expected});
    }
    EXPECT_EQ(rx->stats().accepted, 1u);
}

TEST(TcpTransport, FailedConnectsBackOff) {
    // A server that accepts and hangs up at once: each connection attempt shows in its backlog.
    platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // sin_port stays zero, so bind picks a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server.get(), 16), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Built as a UDP locator and relabelled Tcpv4, which gives a TCP locator for the chosen port.
    Locator dest = Locator::udpv4(LOOPBACK, ntohs(a.sin_port));
    dest.kind = LocatorKind::Tcpv4;
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    // Each accepted connection is one attempt by tx. It is shut down at once, so the handshake
    // never gets a response.
    std::thread hangup([&] {
        while (!stop.load()) {
            platform::UniqueFd c(::accept(server.get(), nullptr, nullptr));
            if (c) {
                ++attempts;
                ::shutdown(c.get(), SHUT_RDWR);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    TcpLimits limits;
    // Bounds how long the first send waits for a handshake answer that will never come.
    limits.response_timeout = 300ms;
    auto tx = listening(limits);

    auto r = tx->send(dest, common::Bytes{1});
    ASSERT_FALSE(r.has_value());
    EXPECT_STREQ(r.error().step, "tcp write failed");
    EXPECT_TRUE(eventually([&] { return attempts.load() == 1; }));
    // Within the first 50 ms a retry is refused without touching the network.
    r = tx->send(dest, common::Bytes{1});
    ASSERT_FALSE(r.has_value());
    // 100 ms later there is still only one accept, so the refused retry opened no connection.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(attempts.load(), 1);
    // Past the backoff, the next send tries again.
    r = tx->send(dest, common::Bytes{1});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(eventually([&] { return attempts.load() == 2; }));
    stop.store(true);
    hangup.join();
}

TEST(TcpTransport, ReconnectsAfterTheReceiverClosedAnIdleConnection) {
    TcpLimits limits;
    // The receiver closes a connection that has been quiet for 200 ms and counts it as stalled.
    limits.idle = 200ms;
    auto rx = listening(limits);
    auto tx = listening();
    ASSERT_TRUE(tx->send(rx->local_locator(), common::Bytes{1}).has_value());
    ASSERT_TRUE(rx->recv().has_value());
    ASSERT_TRUE(eventually([&] { return rx->open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return rx->stats().stalled == 1; }));
    // The sender notices the hang-up before writing, instead of losing the frame in a dead socket.
    ASSERT_TRUE(tx->send(rx->local_locator(), common::Bytes{2}).has_value());
    auto got = rx->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->data, common::Bytes{2});
    // A second accept shows that frame 2 travelled on a new connection.
    EXPECT_EQ(rx->stats().accepted, 2u);
}

TEST(TcpTransport, ThreeParticipantsSendToEachOtherAtOnce) {
    // Three transports, each both sender and receiver.
    std::vector<std::shared_ptr<TcpTransport>> ts{listening(), listening(), listening()};
    constexpr int PER_PEER = 200;
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        senders.emplace_back([&, i] {
            for (int k = 0; k < PER_PEER; ++k) {
                for (std::size_t j = 0; j < ts.size(); ++j) {
                    if (j == i) continue;
                    // The payload is the sender's index and its sequence k, which stays below 200
                    // and fits in one byte.
                    common::Bytes b{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(k)};
                    EXPECT_TRUE(ts[i]->send(ts[j]->local_locator(), b).has_value());
                }
            }
        });
    }
    for (auto& s : senders)
        s.join();
    for (std::size_t j = 0; j < ts.size(); ++j) {
        // next[from] is the sequence number expected from each sender; each receiver gets 200
        // frames from each of its two peers.
        std::array<int, 3> next{};
        for (int n = 0; n < 2 * PER_PEER; ++n) {
            auto got = ts[j]->recv();
            ASSERT_TRUE(got.has_value());
            const std::size_t from = (*got->data)[0];
            // Per sender, frames arrive in the order they were sent.
            EXPECT_EQ((*got->data)[1], static_cast<std::uint8_t>(next[from]++));
        }
    }
}

TEST(TcpTransport, QueueIsBoundedInBytesAndKeepsTheNewest) {
    TcpLimits limits;
    // 10 KiB of queued payload holds ten of the 1 KiB frames.
    limits.queue_bytes = 10 * 1024;
    auto rx = listening(limits);
    auto tx = listening();
    // Nothing is received during the sends, so all 30 frames pile up in rx's queue.
    for (int i = 0; i < 30; ++i)
    {
        auto r = tx->send(rx->local_locator(), common::Bytes(1024, static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(r.has_value()) << i << " " << r.error().message();
    }
    // All 30 frames have come off the wire, counted before any recv.
    ASSERT_TRUE(eventually([&] { return rx->stats().frames_received == 30; }));
    EXPECT_LE(rx->queued_bytes(), 10u * 1024u);
    // 30 - 10 = 20 dropped, the oldest first, leaving frames 20 to 29.
    EXPECT_EQ(rx->stats().queue_dropped, 20u);
    for (int i = 20; i < 30; ++i) {
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ((*got->data)[0], i);
    }
}

TEST(TcpTransport, CloseWakesAWaitingReceiverAndJoins) {
    auto rx = listening();
    // This connection never completes its handshake, yet close_receive must still close it.
    auto idle = raw_connect(rx->local_locator());  // a connection that never says a word
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        // Loops on Timeout, as the runtime's receive loop does, until the transport is closed.
        while (true) {
            auto r = rx->recv();
            // Timeout keeps the loop going; only Io after the close ends it.
            if (!r && r.error().kind == RecvError::Kind::Io) break;
        }
        returned.store(true);
    });
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    rx->close_receive();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_LT(Clock::now() - t0, 1500ms);
    // The silent connection is closed by the receiving side.
    EXPECT_TRUE(closed_by_peer(idle.get(), 1000ms));
    // Sending keeps working after the receive side is closed.
    auto other = listening();
    EXPECT_TRUE(rx->send(other->local_locator(), common::Bytes{1}).has_value());
}

// ---- hostile peers -----------------------------------------------------------------------------

TEST(TcpHostile, ForeignMagicGetsNoAnswerAndNewerVersionIsRejected) {
    auto rx = listening();
    {
        auto fd = raw_connect(rx->local_locator());
        // An HTTP request line stands in for foreign magic.
        raw_write(fd.get(), common::as_bytes("GET / HTTP/1.1\r\n"));
        // No 16-byte answer arrives within 500 ms, and then the connection is closed.
        EXPECT_TRUE(raw_read(fd.get(), 16, 500ms).empty());
        EXPECT_TRUE(closed_by_peer(fd.get(), 1000ms));
    }
    {
        auto fd = raw_connect(rx->local_locator());
        auto hello = encode_hello();
        // Raises the minor version to 1.
        hello[5] = 1;
        raw_write(fd.get(), hello);
        const common::Bytes response = raw_read(fd.get(), 16);
        ASSERT_EQ(response.size(), 16u);
        EXPECT_EQ(std::memcmp(response.data(), "HLA-", 4), 0);
        EXPECT_EQ(response[15], 1);  // VersionMismatch
        EXPECT_TRUE(closed_by_peer(fd.get(), 1000ms));
    }
    // Both failed handshakes are counted.
    EXPECT_TRUE(eventually([&] { return rx->stats().handshake_failed == 2; }));
}

TEST(TcpHostile, HugeAndCutFramesEndOnlyTheirConnection) {
    auto rx = listening();
    auto honest = listening();
    struct Case {
        const char* name;
        common::Bytes bytes;
        std::uint64_t TcpStats::*counter;
    };
    // Oversize frames are refused as soon as the header arrives; truncated ones are detected only
    // when the stream ends inside them.
    const Case cases[] = {
        {"length above 16 MiB", frame(16777217, {}), &TcpStats::frames_too_large},
        {"length 0xFFFFFFFF", frame(0xFFFFFFFFu, common::Bytes(8, 1)), &TcpStats::frames_too_large},
        {"cut inside the payload", frame(100, common::Bytes(50, 1)), &TcpStats::truncated},
        {"cut inside the length", common::Bytes{0, 0}, &TcpStats::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = rx->stats().*c.counter;
        // A new handshaken connection for each case.
        auto fd = handshaken(rx->local_locator());
        raw_write(fd.get(), c.bytes);
        // Shutting down the write side lets the receiver see end of stream inside a frame. The
        // oversize cases need no shutdown.
        if (c.counter == &TcpStats::truncated) ::shutdown(fd.get(), SHUT_WR);
        EXPECT_TRUE(eventually([&] { return rx->stats().*c.counter == before + 1; }));
        EXPECT_TRUE(closed_by_peer(fd.get(), 1000ms));
        // The honest peer's frames still arrive, and nothing of the broken one was queued.
        ASSERT_TRUE(honest->send(rx->local_locator(), common::as_bytes(c.name)).has_value());
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value());
        // The honest payload is the case name, so this recv shows that the frame from this round
        // came first and nothing from the broken peer was queued before it.
        EXPECT_EQ(common::as_text(*got->data), c.name);
    }
    // No partial-frame bytes remain after all the broken connections have ended.
    EXPECT_EQ(rx->inflight_bytes(), 0u);
}

TEST(TcpHostile, SlowLorisPeersAreCutWhileOthersAreServed) {
    TcpLimits limits;
    limits.handshake_budget = 400ms;
    limits.frame_stall = 400ms;
    limits.min_frame_rate = 64u * 1024u * 1024u;  // 16 MiB due within 650 ms
    auto rx = listening(limits);
    auto honest = listening();

    // One trickles its hello a byte at a time; another announces 16 MiB, sends a little and then
    // trickles a byte every 100 ms, which is progress but not a rate.
    auto hello_loris = raw_connect(rx->local_locator());
    // frame_loris finishes the handshake first and then announces 16 MiB with only 1000 bytes of
    // payload.
    auto frame_loris = handshaken(rx->local_locator());
    raw_write(frame_loris.get(), frame(16777216, common::Bytes(1000, 1)));
    const auto hello = encode_hello();
    const auto t0 = Clock::now();
    int received = 0;
    // Twelve rounds of about 100 ms. hello_loris sends one hello byte per round and never
    // completes its 16-byte hello, while frame_loris adds one byte per round.
    for (std::size_t i = 0; i < 12; ++i) {
        if (i < hello.size()) (void)::send(hello_loris.get(), &hello[i], 1, MSG_NOSIGNAL);
        const std::uint8_t b = 1;
        (void)::send(frame_loris.get(), &b, 1, MSG_NOSIGNAL);
        // Meanwhile the honest peer gets through at once.
        ASSERT_TRUE(honest->send(rx->local_locator(), common::Bytes{7}).has_value());
        // The honest frame is received in every round, while both slow peers are still connected
        // or being cut.
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->data, common::Bytes{7});
        ++received;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(received, 12);
    EXPECT_TRUE(closed_by_peer(hello_loris.get(), 2000ms));
    EXPECT_TRUE(closed_by_peer(frame_loris.get(), 2000ms));
    EXPECT_LT(Clock::now() - t0, 5s);
    const TcpStats s = rx->stats();
    // Exactly one handshake failure, the hello trickler, and one stall, the frame trickler.
    EXPECT_EQ(s.handshake_failed, 1u);
    EXPECT_EQ(s.stalled, 1u);
    // The frame trickler's held bytes are released once it is cut.
    EXPECT_TRUE(eventually([&] { return rx->inflight_bytes() == 0; }));
}

TEST(TcpHostile, PartialFramesShareOneByteBudget) {
    TcpLimits limits;
    // A 256 KiB budget for partial-frame bytes, shared across all connections.
    limits.inflight_bytes = 256 * 1024;
    auto rx = listening(limits);
    std::vector<platform::UniqueFd> peers;
    // Each announces 16 MiB and sends 100 KiB: the fourth pushes the sum past 256 KiB.
    for (int i = 0; i < 4; ++i) {
        peers.push_back(handshaken(rx->local_locator()));
        // Each peer announces the 16 MiB maximum.
        raw_write(peers.back().get(), frame(16777216, common::Bytes(100 * 1024, 1)));
    }
    EXPECT_TRUE(eventually([&] { return rx->stats().inflight_exceeded >= 1; }));
    // However the transport handled the excess, what it holds stays within the budget.
    EXPECT_LE(rx->inflight_bytes(), 256u * 1024u);
}

TEST(TcpHostile, ConnectionsBeyondTheCapAreRefusedWithResourceLimit) {
    TcpLimits limits;
    limits.max_connections = 2;
    auto rx = listening(limits);
    auto a = handshaken(rx->local_locator());
    auto b = handshaken(rx->local_locator());
    ASSERT_TRUE(eventually([&] { return rx->open_connections() == 2; }));
    // The third connection is answered with a rejection at once, without sending any hello.
    auto c = raw_connect(rx->local_locator());
    const common::Bytes response = raw_read(c.get(), 16);
    ASSERT_EQ(response.size(), 16u);
    EXPECT_EQ(std::memcmp(response.data(), "HLA-", 4), 0);
    EXPECT_EQ(response[15], 2);  // ResourceLimit
    // The refusal is counted by the accept thread, which may do so just after it answered.
    EXPECT_TRUE(eventually([&] { return rx->stats().over_capacity == 1; }));
    // A sender refused this way reports a failed send; once a slot frees up it gets through.
    auto tx = listening();
    // tx's send fails because the cap refuses its connection.
    EXPECT_FALSE(tx->send(rx->local_locator(), common::Bytes{1}).has_value());
    // Closing one raw client frees a slot.
    a.reset();
    ASSERT_TRUE(eventually([&] { return rx->open_connections() == 1; }));
    // Retries until a send gets through, since sends right after the refused one may still fail.
    ASSERT_TRUE(eventually([&] { return tx->send(rx->local_locator(), common::Bytes{1}).has_value(); }));
    auto got = rx->recv();
    ASSERT_TRUE(got.has_value());
}

}  // namespace
}  // namespace halvora::transport
