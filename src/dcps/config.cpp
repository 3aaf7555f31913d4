/*
 * Builds the runtime configuration from its built-in defaults and the HALVORA_ environment
 * variables, and parses the text forms those variables use: transport names, IPv4 literals, comma
 * lists and peer locators. RuntimeConfig::defaults reads each override on its own. A variable that
 * is unset or does not parse leaves its field at the default rather than failing. split and
 * parse_ipv4 are the shared pieces most overrides go through.
 */
#include "dcps/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/parse.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"

namespace halvora::dcps {
namespace {

// Keeps empty pieces and always returns at least one: "a,,b" gives "a", "", "b", and "" gives one
// empty piece; callers trim and skip as they need.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        // At npos the length is npos too, so the last piece runs to the end of the text.
        out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Reads a period in whole milliseconds. A missing or unparsable value yields the fallback;
// anything else is clamped to MIN_PERIOD..MAX_PERIOD, so "0" becomes 1 ms and "5000000" becomes
// 3600000 ms.
std::chrono::nanoseconds period_from_env(const char* name, std::chrono::nanoseconds fallback) {
    auto text = platform::env_var(name);
    if (!text) return fallback;
    auto ms = common::parse_u64(*text);
    if (!ms) return fallback;
    const auto clamped = std::clamp<std::uint64_t>(*ms, MIN_PERIOD.count(), MAX_PERIOD.count());
    return Millis(static_cast<Millis::rep>(clamped));
}

}  // namespace

std::optional<UserTransportKind> parse_user_transport_kind(std::string_view text) {
    if (text == "UDPv4") return UserTransportKind::UdpV4;
    if (text == "UDPv6") return UserTransportKind::UdpV6;
    if (text == "TCPv4") return UserTransportKind::TcpV4;
    if (text == "TCPv6") return UserTransportKind::TcpV6;
    if (text == "SHM") return UserTransportKind::Shm;
    return std::nullopt;
}

// Pieces are cut at each comma and trimmed of spaces only. "UDPv4, SHM" gives UdpV4 then Shm,
// while "UDPv4," ends with an empty piece and rejects the whole list; repeated kinds are kept.
std::optional<std::vector<UserTransportKind>> parse_user_transport_list(std::string_view text) {
    std::vector<UserTransportKind> out;
    while (true) {
        const std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        auto kind = parse_user_transport_kind(piece);
        if (!kind) return std::nullopt;
        out.push_back(*kind);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::string_view to_text(UserTransportKind kind) {
    switch (kind) {
        case UserTransportKind::UdpV4: return "UDPv4";
        case UserTransportKind::UdpV6: return "UDPv6";
        case UserTransportKind::TcpV4: return "TCPv4";
        case UserTransportKind::TcpV6: return "TCPv6";
        case UserTransportKind::Shm: return "SHM";
    }
    // Reached only for a value outside the five enumerators, which then reads as UDPv4.
    return "UDPv4";
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // The length check rejects long text before the copy; the copy supplies the terminating zero
    // inet_pton needs.
    if (text.empty() || text.size() > 15) return std::nullopt;
    const std::string s(text);
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    Ipv4 out{};
    std::memcpy(out.data(), &a, 4);
    return out;
}

RuntimeConfig RuntimeConfig::defaults() {
    RuntimeConfig c;
    c.tick_period = period_from_env("HALVORA_TICK_PERIOD_MS", c.tick_period);
    c.initial_announce_period =
        period_from_env("HALVORA_INITIAL_ANNOUNCE_PERIOD_MS", c.initial_announce_period);
    if (auto v = platform::env_var("HALVORA_LEASE_DURATION_MS")) {
        // Below a second the announcements (every half lease) would flood the network.
        if (auto ms = common::parse_u64(*v)) {
            // Clamped to 1 s through 1 day, so "500" becomes 1000 ms.
            c.lease_duration = Millis(static_cast<Millis::rep>(
                std::clamp<std::uint64_t>(*ms, 1000, 24ull * 3600 * 1000)));
        }
    }
    if (auto v = platform::env_var("HALVORA_INITIAL_ANNOUNCE_COUNT")) {
        if (auto n = common::parse_u32(*v)) c.initial_announce_count = *n;
    }
    if (auto v = platform::env_var("HALVORA_SPDP_MC_GROUP")) {
        if (auto ip = parse_ipv4(*v)) c.spdp_multicast_group = *ip;
    }
    if (auto v = platform::env_var("HALVORA_INTERFACE")) {
        if (auto ip = parse_ipv4(*v)) c.interface_addr = *ip;
    }
    if (auto v = platform::env_var("HALVORA_MULTICAST_ALLOWLIST")) {
        // Each piece is judged alone: an invalid address is skipped and the valid ones are
        // appended.
        for (std::string_view piece : split(*v, ',')) {
            if (auto ip = parse_ipv4(common::trim(piece))) c.multicast_allowlist.push_back(*ip);
        }
    }
    // Any non-empty value turns it on, "0" and "false" included.
    if (auto v = platform::env_var("HALVORA_DISCOVERY_SERVER"); v && !v->empty()) {
        c.discovery_server = true;
    }
    if (auto v = platform::env_var("HALVORA_NO_MULTICAST"); v && !v->empty()) {
        c.no_multicast = true;
    }
    if (auto v = platform::env_var("HALVORA_MAX_SAMPLE_BYTES")) {
        if (auto n = common::parse_u64(*v)) c.max_sample_bytes = static_cast<std::size_t>(*n);
    }
    if (auto v = platform::env_var("HALVORA_MAX_PARTICIPANTS")) {
        if (auto n = common::parse_u32(*v); n && *n > 0) c.max_participants = *n;
    }
    if (auto v = platform::env_var("HALVORA_DATA_REPR_OFFER")) {
        std::vector<std::int16_t> offer;
        bool ok = true;
        // Names are trimmed and matched regardless of case, so "xcdr1, 2" gives {0, 2}. One
        // unknown name, an empty piece included, discards the whole list and keeps the default.
        for (std::string_view piece : split(*v, ',')) {
            const std::string p = common::ascii_upper(common::trim(piece));
            if (p == "1" || p == "XCDR" || p == "XCDR1") {
                offer.push_back(0);
            } else if (p == "2" || p == "XCDR2") {
                offer.push_back(2);
            } else {
                ok = false;
                break;
            }
        }
        if (ok && !offer.empty()) c.data_representation_offer = std::move(offer);
    }
    if (auto v = platform::env_var("HALVORA_SCHEDULER_TICK")) {
        const std::string lower = common::ascii_lower(*v);
        // Only "0" or "false", in any case, turns it off; any other value, the empty one included,
        // turns it on.
        c.scheduler_tick = !(lower == "0" || lower == "false");
    }
    return c;
}

std::uint32_t max_peer_participants_from_env() {
    auto v = platform::env_var("HALVORA_MAX_PEER_PARTICIPANTS");
    if (!v) return 10;
    auto n = common::parse_u32(*v);
    if (!n) return 10;
    return std::clamp<std::uint32_t>(*n, 1, 120);
}

std::vector<rtps::Locator> parse_peers(std::string_view text, std::uint32_t domain_id,
                                       std::uint32_t max_index) {
    std::vector<rtps::Locator> out;
    for (std::string_view raw : split(text, ',')) {
        const std::string_view piece = common::trim(raw);
        if (piece.empty()) continue;
        // The last colon splits the address from the port. A piece whose address or port fails to
        // parse is dropped without an error.
        const std::size_t colon = piece.rfind(':');
        if (colon != std::string_view::npos) {
            auto ip = parse_ipv4(piece.substr(0, colon));
            auto port = common::parse_u16(piece.substr(colon + 1));
            if (ip && port) out.push_back(rtps::Locator::udpv4(*ip, *port));
            continue;
        }
        auto ip = parse_ipv4(piece);
        if (!ip) continue;
        // The port is computed in 64 bits so a large domain id cannot wrap. Domain 1 with
        // max_index 3 gives 7660, 7662 and 7664; domain 233 starts at 65660 and adds nothing.
        for (std::uint64_t i = 0; i < max_index; ++i) {
            const std::uint64_t port = 7410 + 250ull * domain_id + 2 * i;
            if (port >= 65536) break;
            out.push_back(rtps::Locator::udpv4(*ip, static_cast<std::uint32_t>(port)));
        }
    }
    return out;
}

}  // namespace halvora::dcps
