#pragma once
// Helpers shared by the files of the user endpoints (user_*.cpp). Not a public header.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "dcps/runtime_core_internal.hpp"
#include "platform/clock.hpp"
#include "rtps/wire_time.hpp"
#include "transport/shm_user.hpp"
#include "transport/tcp_wire.hpp"

namespace halvora::dcps {

inline rtps::EntityId entity_for(std::uint32_t n, std::uint8_t kind) {
    return rtps::EntityId{{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)},
                          kind};
}

// Messages to a reader reached through a ring or a stream need not fit a network's datagrams:
// up to 64,000 bytes with fragments of 63,000, so that a 64 KiB sample takes two messages
// instead of fifty. What stays below the largest message leaves room for the RTPS header,
// INFO_DST, INFO_TS and the DATA_FRAG head.
constexpr std::size_t WIDE_MTU = 64000;
constexpr std::size_t WIDE_HEADROOM = 1000;
constexpr std::size_t NETWORK_MTU = 14720;
constexpr std::size_t NETWORK_FRAGMENT = 1344;

// The limits for a reader whose largest datagram is `max_datagram`, or none when the network's
// are as good.
inline std::optional<rtps::ReliableWriter::Fragmentation> wide_fragmentation(
    std::size_t max_datagram) {
    const std::size_t mtu = std::min(WIDE_MTU, max_datagram);
    if (mtu < NETWORK_MTU) return std::nullopt;
    return rtps::ReliableWriter::Fragmentation{mtu - WIDE_HEADROOM, mtu};
}

// A reader all of whose locators lead through shared memory or our TCP streams.
inline std::optional<std::size_t> stream_datagram_limit(const std::vector<Locator>& locators) {
    if (locators.empty()) return std::nullopt;
    std::size_t limit = transport::TCP_MAX_FRAME;
    for (const Locator& l : locators) {
        switch (l.kind) {
            case rtps::LocatorKind::Shm:
                limit = std::min(limit, transport::ShmUserTransport::default_config().max_datagram);
                break;
            case rtps::LocatorKind::Tcpv4:
            case rtps::LocatorKind::Tcpv6:
                break;
            default:
                return std::nullopt;
        }
    }
    return limit;
}

inline bool contains(const std::vector<std::int16_t>& v, std::int16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Encapsulation ids a reader delivers: CDR, PL_CDR, CDR2, D_CDR2 and PL_CDR2, either byte order.
inline bool known_encapsulation(common::ByteView payload) {
    if (payload.size() < 4 || payload[0] != 0) return false;
    return payload[1] <= 0x0B && payload[1] != 4 && payload[1] != 5;
}

inline rtps::Time wall_clock_time() {
    return rtps::time_from_nanos(
        std::chrono::nanoseconds(static_cast<std::int64_t>(platform::wall_clock_unix_nanos())));
}

inline std::size_t sample_bytes(const UserSample& s) {
    return s.body_end - s.body_begin + 64;
}

constexpr rtps::SequenceNumber HEARTBEAT_EVERY = 16;

}  // namespace halvora::dcps
