#pragma once
// The runtime's configuration: built-in defaults with the HALVORA_ environment overrides.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/types.hpp"
#include "telemetry/event.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::dcps {

struct SecurityStack;  // dcps/dds_security_hooks.hpp

using Ipv4 = std::array<std::uint8_t, 4>;
using Millis = std::chrono::milliseconds;

enum class UserTransportKind : std::uint8_t { UdpV4, UdpV6, TcpV4, TcpV6, Shm };

// "UDPv4", "UDPv6", "TCPv4", "TCPv6", "SHM" (case-sensitive).
std::optional<UserTransportKind> parse_user_transport_kind(std::string_view text);
std::string_view to_text(UserTransportKind kind);
// HALVORA_USER_TRANSPORT: one of those forms, or several separated by commas (spaces around a
// piece are allowed), which selects a layered transport with those legs in that order. Any
// piece that is not one of the five forms (an empty one included) rejects the whole text.
std::optional<std::vector<UserTransportKind>> parse_user_transport_list(std::string_view text);

// Periods read from the environment are kept within these bounds: 0 would spin a loop and a
// huge value overflows timers.
inline constexpr Millis MIN_PERIOD{1};
inline constexpr Millis MAX_PERIOD{std::chrono::hours(1)};

struct RuntimeConfig {
    std::vector<Ipv4> multicast_allowlist;
    std::vector<rtps::Locator> initial_peers;
    std::vector<UserTransportKind> user_transports;
    common::Bytes user_data;
    std::vector<std::int16_t> data_representation_offer{2};
    std::optional<std::vector<std::size_t>> recv_cpu_affinity;
    std::optional<std::vector<std::size_t>> tick_cpu_affinity;
    std::optional<std::int32_t> recv_rt_priority;
    std::optional<std::int32_t> tick_rt_priority;
    std::chrono::nanoseconds tick_period = Millis(5);
    std::chrono::nanoseconds spdp_period = std::chrono::seconds(5);
    std::chrono::nanoseconds initial_announce_period = Millis(200);
    std::chrono::nanoseconds wlp_period{0};
    // HALVORA_LEASE_DURATION_MS (1 s to 1 day).
    std::chrono::nanoseconds lease_duration = std::chrono::seconds(100);
    std::size_t max_sample_bytes = 16777216;
    std::size_t extra_recv_threads = 0;
    std::uint32_t initial_announce_count = 10;
    Ipv4 spdp_multicast_group{239, 255, 0, 1};
    Ipv4 interface_addr{0, 0, 0, 0};
    bool discovery_server = false;
    // Kept for configurations that set it; it announces nothing by itself. The secure builtin
    // endpoints are announced exactly when `security` installs a stack that serves them.
    bool security_enabled = false;
    bool data_repr_negotiate_all = true;
    bool external_tick = false;
    bool scheduler_tick = true;
    std::optional<UserTransportKind> user_transport;
    // Set when HALVORA_NO_MULTICAST is non-empty: SPDP goes only to the initial peers and to
    // known participants, nothing is sent to or joined on the multicast group.
    bool no_multicast = false;
    // Participants known at once; more are refused until others leave.
    std::size_t max_participants = 1024;
    // Where the runtime reports endpoints created, matched and refused; none discards them.
    std::shared_ptr<telemetry::Sink> sink;
    // The registry the runtime's discovery objects count in; none: the process-wide one.
    std::shared_ptr<telemetry::Registry> metrics;
    // A DDS-Security stack to install (dcps/dds_security_hooks.hpp); none by default.
    std::shared_ptr<const SecurityStack> security;

    // The defaults with every environment override applied now.
    static RuntimeConfig defaults();
};

// HALVORA_MAX_PEER_PARTICIPANTS: 10 when unset or invalid, 0 becomes 1, above 120 becomes 120.
std::uint32_t max_peer_participants_from_env();

// HALVORA_PEERS: "a.b.c.d:port" gives that locator; a bare address gives one locator per
// participant index below `max_index` (metatraffic port 7410 + 250 × domain + 2 × index).
std::vector<rtps::Locator> parse_peers(std::string_view text, std::uint32_t domain_id,
                                       std::uint32_t max_index);

// A dotted IPv4 literal of at most 15 characters, nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);

}  // namespace halvora::dcps
