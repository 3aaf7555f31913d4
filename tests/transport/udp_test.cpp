// The UDP transport on loopback: settings from the environment, send limits, the connected-socket
// cache and receive timeouts.

#include "transport/udp.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "support.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::transport {
namespace {

using namespace std::chrono_literals;
using rtps::Locator;
using test_support::ScopedEnv;

constexpr std::array<std::uint8_t, 4> LOOPBACK{127, 0, 0, 1};

// Reads a counter from the process-wide default registry under the label transport=udp. Transports
// built with a default config count there, and the cache test reads its evictions and misses
// through this helper.
std::uint64_t counter(const char* name) {
    return telemetry::DEFAULT_REGISTRY()
        .counter(name, telemetry::Labels{}.with("transport", "udp"))
        ->get();
}

std::shared_ptr<UdpTransport> bound(const UdpTransportConfig& config = {}) {
    auto t = UdpTransport::bind_v4_with_config(LOOPBACK, 0, config);
    // gtest evaluates the streamed text only when the expectation fails, so t.error() is read only
    // after a failed bind.
    EXPECT_TRUE(t.has_value()) << t.error().message;
    auto timeout = UdpTransport::with_timeout(**t, 2s);
    EXPECT_TRUE(timeout.has_value());
    return *t;
}

TEST(UdpTransportConfig, ReadsTheEnvironment) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        UdpTransportConfig expected;
    };
    // with builds a default config and applies one edit, so each expected value differs from the
    // defaults only in the field its case names. An expected {} means the variable's value must
    // leave every field at its default.
    auto with = [](auto f) {
        UdpTransportConfig c;
        f(c);
        return c;
    };
    const Case cases[] = {
        {"only 0 turns the cache off", "HALVORA_UDP_CACHE_ENABLE", "0",
         with([](auto& c) { c.cache_enabled = false; })},
        {"false keeps the cache on", "HALVORA_UDP_CACHE_ENABLE", "false", {}},
        {"+4 entries", "HALVORA_UDP_CACHE_MAX", "+4", with([](auto& c) { c.cache_max = 4; })},
        {"-1 entries keeps 16", "HALVORA_UDP_CACHE_MAX", "-1", {}},
        {"receive buffer 0 leaves the system's", "HALVORA_UDP_RCVBUF", "0",
         with([](auto& c) { c.rcvbuf.reset(); })},
        {"unparsable send buffer keeps the default", "HALVORA_UDP_CACHE_SNDBUF", "lots", {}},
        {"dont-route only with 1", "HALVORA_UDP_DONTROUTE", "1",
         with([](auto& c) { c.dontroute = true; })},
        {"dont-route yes is off", "HALVORA_UDP_DONTROUTE", "yes", {}},
        {"interface", "HALVORA_INTERFACE", "127.0.0.1",
         with([](auto& c) { c.interface_v4 = LOOPBACK; })},
        {"interface by name is ignored", "HALVORA_INTERFACE", "lo", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All six variables are listed with std::nullopt for every case. Only the one variable set
        // below can then move the result away from the defaults, whatever the surrounding
        // environment or an earlier case held.
        ScopedEnv env{{"HALVORA_UDP_CACHE_ENABLE", std::nullopt},
                      {"HALVORA_UDP_CACHE_MAX", std::nullopt},
                      {"HALVORA_UDP_CACHE_SNDBUF", std::nullopt},
                      {"HALVORA_UDP_RCVBUF", std::nullopt},
                      {"HALVORA_UDP_DONTROUTE", std::nullopt},
                      {"HALVORA_INTERFACE", std::nullopt}};
        env.set(c.variable, std::string(c.value));
        const UdpTransportConfig got = UdpTransportConfig::from_env();
        // Each field is compared on its own so a failure names the field, while SCOPED_TRACE names
        // the case.
        EXPECT_EQ(got.cache_enabled, c.expected.cache_enabled);
        EXPECT_EQ(got.cache_max, c.expected.cache_max);
        EXPECT_EQ(got.cache_sndbuf, c.expected.cache_sndbuf);
        EXPECT_EQ(got.rcvbuf, c.expected.rcvbuf);
        EXPECT_EQ(got.dontroute, c.expected.dontroute);
        EXPECT_EQ(got.interface_v4, c.expected.interface_v4);
    }
}

TEST(UdpTransport, SendsAndReceivesUpToTheUdpLimit) {
    // Both send paths are covered: through the connected-socket cache and without it.
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        UdpTransportConfig config;
        config.cache_enabled = cached;
        auto rx = bound();
        auto tx = bound(config);
        EXPECT_NE(rx->local_locator().port, 0u);  // port 0 reports the ephemeral port

        // A payload of exactly UDP_MAX_PAYLOAD bytes must be accepted and arrive whole.
        const common::Bytes largest(UDP_MAX_PAYLOAD, 0xAB);
        ASSERT_TRUE(tx->send(rx->local_locator(), largest).has_value());
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->data, largest);
        EXPECT_EQ(got->source.kind, rtps::LocatorKind::UdpV4);

        // One byte over the limit is refused before sending. The error carries the attempted size
        // and the limit, 65508 and 65507, which ties UDP_MAX_PAYLOAD to 65507: the 65535-byte IPv4
        // datagram less 20 bytes of IP header and 8 of UDP header.
        const common::Bytes too_big(UDP_MAX_PAYLOAD + 1, 0);
        auto refused = tx->send(rx->local_locator(), too_big);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, SendError::Kind::PayloadTooLarge);
        EXPECT_EQ(refused.error().size, 65508u);
        EXPECT_EQ(refused.error().limit, 65507u);
    }
}

// A burst is read in batches: every datagram comes out whole and in order, sizes differing,
// and buffered() says whether the next one is already read. A datagram of the largest size in
// the middle of a batch does not spill into its neighbours' slots.
TEST(UdpTransport, EachCountsInTheRegistryItWasGiven) {
    // Two runtimes in one process, each with its own registry: neither's traffic shows in the
    // other's counters, nor in the process-wide ones.
    UdpTransportConfig sender_config, receiver_config;
    // Each side gets a fresh registry of its own, so every counter starts at zero and the expected
    // values are absolute.
    sender_config.metrics = std::make_shared<telemetry::Registry>();
    receiver_config.metrics = std::make_shared<telemetry::Registry>();
    auto tx = bound(sender_config);
    auto rx = bound(receiver_config);
    // The process-wide counters are read before any traffic, since other tests in this process may
    // already have added to them; only their staying unchanged is checked.
    const std::uint64_t process_wide_sent = counter("dds_transport_packets_sent_total");
    const std::uint64_t process_wide_received = counter("dds_transport_packets_received_total");
    const common::Bytes datagram(100, 0x5A);
    // Each datagram is received before the next is sent. Three datagrams of 100 bytes give 3
    // packets and 300 bytes, counted on each side in its own registry.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tx->send(rx->local_locator(), datagram).has_value());
        ASSERT_TRUE(rx->recv().has_value());
    }
    auto in = [](const UdpTransportConfig& c, const char* name) {
        return c.metrics->counter(name, telemetry::Labels{}.with("transport", "udp"))->get();
    };
    EXPECT_EQ(in(sender_config, "dds_transport_packets_sent_total"), 3u);
    EXPECT_EQ(in(sender_config, "dds_transport_bytes_sent_total"), 300u);
    EXPECT_EQ(in(sender_config, "dds_transport_packets_received_total"), 0u);
    EXPECT_EQ(in(receiver_config, "dds_transport_packets_received_total"), 3u);
    EXPECT_EQ(in(receiver_config, "dds_transport_bytes_received_total"), 300u);
    EXPECT_EQ(in(receiver_config, "dds_transport_packets_sent_total"), 0u);
    EXPECT_EQ(counter("dds_transport_packets_sent_total"), process_wide_sent);
    EXPECT_EQ(counter("dds_transport_packets_received_total"), process_wide_received);
}

TEST(UdpTransport, ABurstIsReadInBatchesWholeAndInOrder) {
    auto rx = bound();
    auto tx = bound();
    constexpr std::size_t count = 40;  // more than one batch
    auto datagram = [](std::size_t i) {
        // Sizes vary with i: i = 1 gives 38 bytes, i = 8 gives 297 and i = 9 gives 34, while
        // datagram 5 is the largest allowed. Each is filled with its own index, so a swapped,
        // merged or truncated datagram fails the comparison.
        const std::size_t size = i == 5 ? UDP_MAX_PAYLOAD : 1 + (i * 37) % 300;
        return common::Bytes(size, static_cast<std::uint8_t>(i));
    };
    // All 40 are sent before the first read so they queue together in the socket.
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(tx->send(rx->local_locator(), datagram(i)).has_value());
    }
    // Although all 40 are waiting in the socket, buffered() is false before the first recv: it
    // reports only datagrams the transport has already read in.
    EXPECT_FALSE(rx->buffered());
    std::size_t batched = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto got = rx->recv();
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(*got->data, datagram(i)) << i;
        // Counts reads after which the next datagram had already been read in along with this one.
        if (rx->buffered()) ++batched;
    }
    // After the last datagram nothing remains buffered.
    EXPECT_FALSE(rx->buffered());
    // All 40 were waiting before the first read: all but the last of each batch had a successor.
    EXPECT_GE(batched, count - 3);
}

TEST(UdpTransport, RefusesLocatorsItCannotServe) {
    auto tx = bound();
    // Port 70000 does not fit a 16-bit UDP port, so the locator is refused as unsupported rather
    // than sent.
    Locator far = Locator::udpv4(LOOPBACK, 70000);
    // A TCP locator is made by building a UDP one and changing only its kind, so the kind alone
    // causes the refusal.
    Locator tcp = Locator::udpv4(LOOPBACK, 7400);
    tcp.kind = rtps::LocatorKind::Tcpv4;
    for (const Locator& l : {far, tcp}) {
        auto r = tx->send(l, common::Bytes{1});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, SendError::Kind::UnsupportedLocator);
    }
}

TEST(UdpTransport, CacheEvictsInFirstInsertionOrder) {
    UdpTransportConfig config;
    // With room for two connected sockets, a third destination forces an eviction.
    config.cache_max = 2;
    auto tx = bound(config);
    // Three receivers give three distinct destination ports.
    auto a = bound(), b = bound(), c = bound();
    // Snapshots of the process-wide counters, so only this test's changes are measured.
    const std::uint64_t evictions = counter("dds_transport_udp_connected_cache_evictions_total");
    const std::uint64_t misses = counter("dds_transport_udp_connected_cache_misses_total");
    // A, B, A, C: A is the oldest insertion although it was used last, so C evicts it.
    for (const auto* t : {&a, &b, &a, &c}) {
        // Trace: A misses, B misses, A hits, and C misses with the cache full and evicts A. That
        // gives 1 eviction and 3 misses.
        ASSERT_TRUE(tx->send((*t)->local_locator(), common::Bytes{1, 2, 3}).has_value());
        // Each datagram is received so none is left queued on a receiver.
        ASSERT_TRUE((*t)->recv().has_value());
    }
    EXPECT_EQ(counter("dds_transport_udp_connected_cache_evictions_total") - evictions, 1u);
    EXPECT_EQ(counter("dds_transport_udp_connected_cache_misses_total") - misses, 3u);
    // A again: a miss, because it was evicted.
    ASSERT_TRUE(tx->send(a->local_locator(), common::Bytes{4}).has_value());
    EXPECT_EQ(counter("dds_transport_udp_connected_cache_misses_total") - misses, 4u);
}

TEST(UdpTransport, ReceiveTimeouts) {
    auto t = UdpTransport::bind_v4_with_config(LOOPBACK, 0, {});
    ASSERT_TRUE(t.has_value());
    // A zero duration is refused with a message rather than set; at the socket level a zero
    // receive timeout means waiting forever.
    auto zero = UdpTransport::with_timeout(**t, 0ns);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message, "cannot set a 0 duration timeout");

    auto u = UdpTransport::bind_v4_with_config(LOOPBACK, 0, {});
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE(UdpTransport::with_timeout(**u, 200ns).has_value());  // rounds up to 1 µs
    timeval tv{};
    socklen_t len = sizeof tv;
    // Reads the timeout back from the socket through fd() to see the value the kernel holds.
    ASSERT_EQ(::getsockopt((*u)->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_GT(tv.tv_usec, 0);  // the kernel rounds to its tick, never to 0 (= blocking)

    // With nothing sent, recv waits 20 ms and reports Timeout instead of blocking.
    ASSERT_TRUE(UdpTransport::with_timeout(**u, 20ms).has_value());
    auto r = (*u)->recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RecvError::Kind::Timeout);
}

TEST(UdpTransport, MulticastLoopsBackToAMemberOfTheGroup) {
    const std::array<std::uint8_t, 4> group{239, 255, 0, 1};
    auto member = UdpTransport::bind_multicast_v4(group, 17400, {0, 0, 0, 0});
    ASSERT_TRUE(member.has_value()) << member.error().message;
    ASSERT_TRUE(UdpTransport::with_timeout(**member, 2s).has_value());
    // The member's locator reports the group address and port, not a local interface address.
    EXPECT_EQ((*member)->local_locator(), Locator::udpv4(group, 17400));
    auto tx = bound();
    // The sender is an ordinary transport bound to loopback; the member receives this only if
    // multicast traffic is looped back to local members.
    ASSERT_TRUE(tx->send(Locator::udpv4(group, 17400), common::Bytes{7, 7}).has_value());
    auto got = (*member)->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got->data, (common::Bytes{7, 7}));
}

}  // namespace
}  // namespace halvora::transport
