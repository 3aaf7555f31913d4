// The layered user transport over real legs (UDP sockets on loopback, a TCP listener, a
// shared-memory user transport): which leg sends, what it announces, how its inbound queue is
// bounded, and that closing it ends every leg's thread at once.

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "transport/layered.hpp"
#include "transport/shm_user.hpp"
#include "transport/tcp.hpp"
#include "transport/udp.hpp"

namespace halvora::transport {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free loopback port. The 200 ms timeout keeps `recv` on this leg
// from blocking for long.
std::shared_ptr<Transport> udp_leg() {
    auto t = UdpTransport::bind_v4({127, 0, 0, 1}, 0);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(UdpTransport::with_timeout(**t, std::chrono::milliseconds(200)));
    return *t;
}

TEST(LayeredUserTransport, SendsOnTheFirstLegOfTheDestinationKind) {
    // Without the connected-socket cache a datagram leaves from its leg's own port.
    test_support::ScopedEnv env{{"HALVORA_UDP_CACHE_ENABLE", std::string("0")}};
    auto first = udp_leg();
    auto second = udp_leg();
    auto layered = LayeredUserTransport::create({first, second});
    ASSERT_TRUE(layered.has_value());
    // One locator per leg, in the order given; `local_locator` is the first leg's.
    const auto locators = (*layered)->local_locators();
    ASSERT_EQ(locators.size(), 2u);
    EXPECT_EQ(locators[0], first->local_locator());
    EXPECT_EQ(locators[1], second->local_locator());
    EXPECT_EQ((*layered)->local_locator(), first->local_locator());

    // A datagram to a UDPv4 peer leaves from the first leg: the peer sees its port.
    auto peer = udp_leg();
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE((*layered)->send(peer->local_locator(), bytes));
    auto got = peer->recv();
    ASSERT_TRUE(got.has_value());
    // The source port proves which leg sent the datagram.
    EXPECT_EQ(got->source.port, first->local_locator().port);

    // Same address, but as a TCPv4 locator. No leg here is TCP, so the send is refused, not
    // rerouted.
    rtps::Locator tcp = peer->local_locator();
    tcp.kind = rtps::LocatorKind::Tcpv4;
    auto refused = (*layered)->send(tcp, bytes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, SendError::Kind::UnsupportedLocator);
}

TEST(LayeredUserTransport, WithoutLegsItHasTheInvalidLocatorAndSendsNothing) {
    auto layered = LayeredUserTransport::create({});
    ASSERT_TRUE(layered.has_value());
    EXPECT_EQ((*layered)->local_locator().kind, rtps::LocatorKind::Invalid);
    const std::uint8_t bytes[] = {1};
    auto r = (*layered)->send(rtps::Locator::udpv4({127, 0, 0, 1}, 7400), bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendError::Kind::UnsupportedLocator);
    // With no legs, `recv` reports a timeout instead of blocking.
    auto timeout = (*layered)->recv();
    ASSERT_FALSE(timeout.has_value());
    EXPECT_EQ(timeout.error().kind, RecvError::Kind::Timeout);
}

TEST(LayeredUserTransport, InboundQueueIsBoundedInCountAndBytesOldestFirst) {
    struct Case {
        const char* name;
        LayeredLimits limits;
        std::size_t sent, kept;
    };
    // The fields are the count limit, the byte limit and the receive timeout. With 20 sent, 8 are
    // kept by count, or 5 by bytes (500 / 100); the oldest are dropped first.
    const Case cases[] = {
        {"count", LayeredLimits{8, 1 << 20, 1000ms}, 20, 8},
        {"bytes", LayeredLimits{1000, 5 * 100, 1000ms}, 20, 5},  // 100-byte datagrams
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto leg = udp_leg();
        auto layered = LayeredUserTransport::create({leg}, c.limits);
        ASSERT_TRUE(layered.has_value());
        auto sender = udp_leg();
        for (std::size_t i = 0; i < c.sent; ++i) {
            std::vector<std::uint8_t> d(100, static_cast<std::uint8_t>(i));
            ASSERT_TRUE(sender->send(leg->local_locator(), d));
        }
        // This waits up to 200 × 10 ms for the leg's thread to count every datagram.
        for (int i = 0; i < 200 && (*layered)->received() < c.sent; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ((*layered)->received(), c.sent);
        EXPECT_EQ((*layered)->dropped(), c.sent - c.kept);
        // The kept datagrams are the newest, so their first bytes run from `sent - kept` up to 19.
        for (std::size_t i = c.sent - c.kept; i < c.sent; ++i) {
            auto d = (*layered)->recv();
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ((*d->data)[0], static_cast<std::uint8_t>(i));
        }
    }
}

TEST(LayeredUserTransport, ClosingEndsEveryLegThreadAtOnce) {
    auto tcp = TcpTransport::bind_v4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(tcp.has_value());
    ASSERT_TRUE((*tcp)->start_accepting());
    PosixShmConfig shm_config = ShmUserTransport::default_config();
    auto shm = ShmUserTransport::create(
        ShmUserTransport::identifier({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, 3), shm_config);
    ASSERT_TRUE(shm.has_value());
    // Legs whose receive waits far longer than the test tolerates.
    auto layered = LayeredUserTransport::create(
        {udp_leg(), std::shared_ptr<Transport>(*tcp), std::shared_ptr<Transport>(*shm)},
        LayeredLimits{16, 1 << 20, 10000ms});
    ASSERT_TRUE(layered.has_value());
    std::thread receiver([&] {
        auto r = (*layered)->recv();
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, RecvError::Kind::Io);
    });
    // The pause lets the receiver block inside `recv` before the close.
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    (*layered)->close_receive();
    receiver.join();
    // The single close must wake the UDP, TCP and shared-memory legs together; `recv` then fails
    // with Io.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // The transport is released only after the receiver thread has joined.
    layered->reset();
}

}  // namespace
}  // namespace halvora::transport
