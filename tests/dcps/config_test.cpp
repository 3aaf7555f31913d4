// The runtime's settings from the environment, the static peer list, the port mapping and the
// error forms.

#include "dcps/config.hpp"
#include "dcps/same_host.hpp"
#include "rtps/participant_data.hpp"

#include <gtest/gtest.h>

#include "dcps/error.hpp"
#include "dcps/runtime.hpp"
#include "support.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;

// Every variable that RuntimeConfig::defaults() is tested on here; each case clears them all, so
// no value from the process environment or an earlier case leaks in.
const char* const VARIABLES[] = {
    "HALVORA_TICK_PERIOD_MS",        "HALVORA_INITIAL_ANNOUNCE_PERIOD_MS",
    "HALVORA_INITIAL_ANNOUNCE_COUNT", "HALVORA_SPDP_MC_GROUP",
    "HALVORA_INTERFACE",             "HALVORA_MULTICAST_ALLOWLIST",
    "HALVORA_DISCOVERY_SERVER",      "HALVORA_MAX_SAMPLE_BYTES",
    "HALVORA_DATA_REPR_OFFER",       "HALVORA_SCHEDULER_TICK",
    "HALVORA_NO_MULTICAST",          "HALVORA_LEASE_DURATION_MS",
    "HALVORA_MAX_PARTICIPANTS",
};

// Each case sets one variable and checks one field of a freshly read config. A value that is
// refused leaves the field as in `d`, and an out-of-range value is clamped.
TEST(RuntimeConfig, EnvironmentOverrides) {
    struct Case {
        const char* variable;
        const char* value;
        std::function<bool(const RuntimeConfig&)> holds;
    };
    const RuntimeConfig d;
    // Examples from the cases: "+7" is accepted but "-5" is refused. A tick of 0 becomes 1 ms, and
    // 2^64 - 1 is capped at one hour. A group with a trailing space is refused, while allowlist
    // pieces are trimmed and bad ones dropped. Any non-empty discovery-server value enables it. In
    // the representation offer, names ignore case and "1" gives id 0; an empty piece or "XCDR3"
    // leaves the offer at {2}. A 10 ms lease becomes 1 s.
    const Case cases[] = {
        {"HALVORA_TICK_PERIOD_MS", "+7", [](auto& c) { return c.tick_period == 7ms; }},
        {"HALVORA_TICK_PERIOD_MS", "-5", [&](auto& c) { return c.tick_period == d.tick_period; }},
        // 0 would spin the tick, a huge value overflow its timer.
        {"HALVORA_TICK_PERIOD_MS", "0", [](auto& c) { return c.tick_period == 1ms; }},
        {"HALVORA_TICK_PERIOD_MS", "18446744073709551615",
         [](auto& c) { return c.tick_period == std::chrono::hours(1); }},
        {"HALVORA_INITIAL_ANNOUNCE_PERIOD_MS", "50",
         [](auto& c) { return c.initial_announce_period == 50ms; }},
        {"HALVORA_INITIAL_ANNOUNCE_PERIOD_MS", "0",
         [](auto& c) { return c.initial_announce_period == 1ms; }},
        {"HALVORA_INITIAL_ANNOUNCE_COUNT", "3", [](auto& c) { return c.initial_announce_count == 3u; }},
        {"HALVORA_INITIAL_ANNOUNCE_COUNT", "4294967296",
         [](auto& c) { return c.initial_announce_count == 10u; }},
        {"HALVORA_SPDP_MC_GROUP", "239.255.0.2",
         [](auto& c) { return c.spdp_multicast_group == Ipv4{239, 255, 0, 2}; }},
        {"HALVORA_SPDP_MC_GROUP", "239.255.0.2 ",
         [](auto& c) { return c.spdp_multicast_group == Ipv4{239, 255, 0, 1}; }},
        {"HALVORA_INTERFACE", "127.0.0.1",
         [](auto& c) { return c.interface_addr == Ipv4{127, 0, 0, 1}; }},
        {"HALVORA_MULTICAST_ALLOWLIST", "10.0.0.1, bad ,239.255.0.1",
         [](auto& c) {
             return c.multicast_allowlist == std::vector<Ipv4>{{10, 0, 0, 1}, {239, 255, 0, 1}};
         }},
        {"HALVORA_DISCOVERY_SERVER", "x", [](auto& c) { return c.discovery_server; }},
        {"HALVORA_DISCOVERY_SERVER", "", [](auto& c) { return !c.discovery_server; }},
        {"HALVORA_NO_MULTICAST", "1", [](auto& c) { return c.no_multicast; }},
        {"HALVORA_MAX_SAMPLE_BYTES", "1024", [](auto& c) { return c.max_sample_bytes == 1024u; }},
        {"HALVORA_DATA_REPR_OFFER", "xcdr2, 1",
         [](auto& c) { return c.data_representation_offer == std::vector<std::int16_t>{2, 0}; }},
        {"HALVORA_DATA_REPR_OFFER", "XCDR1,",
         [](auto& c) { return c.data_representation_offer == std::vector<std::int16_t>{2}; }},
        {"HALVORA_DATA_REPR_OFFER", "XCDR3",
         [](auto& c) { return c.data_representation_offer == std::vector<std::int16_t>{2}; }},
        {"HALVORA_SCHEDULER_TICK", "FALSE", [](auto& c) { return !c.scheduler_tick; }},
        {"HALVORA_SCHEDULER_TICK", "no", [](auto& c) { return c.scheduler_tick; }},
        {"HALVORA_LEASE_DURATION_MS", "2500", [](auto& c) { return c.lease_duration == 2500ms; }},
        {"HALVORA_LEASE_DURATION_MS", "10", [](auto& c) { return c.lease_duration == 1s; }},
        {"HALVORA_MAX_PARTICIPANTS", "0", [](auto& c) { return c.max_participants == 1024u; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // ScopedEnv restores the variables when each iteration ends, so the cases stay
        // independent.
        ScopedEnv env;
        for (const char* v : VARIABLES)
            env.set(v, std::nullopt);
        env.set(c.variable, std::string(c.value));
        EXPECT_TRUE(c.holds(RuntimeConfig::defaults()));
    }
    // Bytes that are not valid UTF-8 are treated like an unset variable: tick period and group
    // stay as in `d`, and the discovery server stays off even though the value is non-empty.
    ScopedEnv env;
    for (const char* v : VARIABLES)
        env.set(v, std::string("\xff\xfe"));  // not UTF-8: as if unset
    const RuntimeConfig unset = RuntimeConfig::defaults();
    EXPECT_EQ(unset.tick_period, d.tick_period);
    EXPECT_EQ(unset.spdp_multicast_group, d.spdp_multicast_group);
    EXPECT_FALSE(unset.discovery_server);
}

// parse_peers turns a comma-separated list into locators. An address with an explicit port gives
// one locator. A bare address gives one locator for each participant index below max_index, at
// 7400 + 250*domain + 10 + 2*index. For domain 3 with one index that is 7400 + 750 + 10 = 8160.
TEST(RuntimeConfig, StaticPeers) {
    struct Case {
        const char* text;
        std::uint32_t domain;
        std::uint32_t max_index;
        std::vector<std::uint32_t> ports;
    };
    const Case cases[] = {
        {"192.168.1.5", 0, 10, {7410, 7412, 7414, 7416, 7418, 7420, 7422, 7424, 7426, 7428}},
        {"192.168.1.5:9000", 0, 10, {9000}},
        {"peer.example:9000, 10.0.0.1:1, ,", 0, 10, {1}},
        {"10.0.0.1", 3, 1, {8160}},
        // Ports past 65535 are left out.
        {"10.0.0.1", 232, 120, [] {
             std::vector<std::uint32_t> p;
             for (std::uint32_t port = 65410; port <= 65534; port += 2)
                 p.push_back(port);
             return p;
         }()},
        {"10.0.0.1:70000", 0, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint32_t> ports;
        for (const rtps::Locator& l : parse_peers(c.text, c.domain, c.max_index))
            ports.push_back(l.port);
        EXPECT_EQ(ports, c.ports);
    }
    struct Max {
        std::optional<std::string> value;
        std::uint32_t expected;
    };
    // Unset and non-numeric values give 10, 0 is raised to 1, and 500 is capped at 120.
    for (const Max& m : {Max{std::nullopt, 10}, Max{"0", 1}, Max{"500", 120}, Max{"x", 10}}) {
        ScopedEnv env{{"HALVORA_MAX_PEER_PARTICIPANTS", m.value}};
        EXPECT_EQ(max_peer_participants_from_env(), m.expected);
    }
}

// The SPDP multicast port is 7400 + 250*domain, so domain 232 gives 65400 and domain 233 would
// give 65650, past the 16-bit limit. The metatraffic unicast port adds 10 + 2*index, so (232, 62)
// gives 65534 and (232, 63) would give 65536; both overflows return nullopt.
TEST(PortMapping, Limits) {
    EXPECT_EQ(spdp_multicast_port(0), std::optional<std::uint16_t>(7400));
    EXPECT_EQ(spdp_multicast_port(232), std::optional<std::uint16_t>(65400));
    EXPECT_EQ(spdp_multicast_port(233), std::nullopt);
    EXPECT_EQ(metatraffic_unicast_port(0, 1), std::optional<std::uint16_t>(7412));
    EXPECT_EQ(metatraffic_unicast_port(232, 62), std::optional<std::uint16_t>(65534));
    EXPECT_EQ(metatraffic_unicast_port(232, 63), std::nullopt);
}

// A kind with empty text prints as its bare name. Quotes and backslashes in the text are escaped
// with a backslash.
TEST(DdsError, DebugForm) {
    EXPECT_EQ(DdsError::bad_parameter("domain_id too large").debug(),
              "BadParameter { what: \"domain_id too large\" }");
    EXPECT_EQ((DdsError{DdsError::Kind::Timeout, ""}).debug(), "Timeout");
    EXPECT_EQ(DdsError::transport("a \"q\" \\b").debug(),
              "TransportError { label: \"a \\\"q\\\" \\\\b\" }");
}

// Every kind survives to_text and back; parsing compares case, so "udpv4" is refused.
TEST(UserTransportKind, TextForms) {
    for (auto k : {UserTransportKind::UdpV4, UserTransportKind::UdpV6, UserTransportKind::TcpV4,
                   UserTransportKind::TcpV6, UserTransportKind::Shm}) {
        EXPECT_EQ(parse_user_transport_kind(to_text(k)), k);
    }
    EXPECT_EQ(parse_user_transport_kind("udpv4"), std::nullopt);
}

TEST(UserTransportKind, ListsSelectLayeredSets) {
    using K = UserTransportKind;
    // Repeats are kept in order, and spaces around a piece are trimmed. An empty piece, a wrong
    // case or another separator refuses the whole list rather than dropping one piece.
    const std::vector<std::pair<std::string, std::optional<std::vector<K>>>> cases = {
        {"SHM", std::vector<K>{K::Shm}},
        {"UDPv4,SHM", std::vector<K>{K::UdpV4, K::Shm}},
        {"TCPv4, UDPv6 ,SHM", std::vector<K>{K::TcpV4, K::UdpV6, K::Shm}},
        {"UDPv4,UDPv4", std::vector<K>{K::UdpV4, K::UdpV4}},
        {"UDPv4,shm", std::nullopt},   // each piece exactly, case included
        {"UDPv4,", std::nullopt},      // an empty piece
        {",SHM", std::nullopt},
        {"", std::nullopt},
        {"UDPv4;SHM", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_user_transport_list(text), want);
    }
}

// The encoded identity is 28 bytes. Bytes past 28 are ignored, any shorter value is refused, and a
// changed first byte is refused.
TEST(SameHost, HostIdentityTravelsInOurParticipantRecordOnly) {
    HostIdentity id;
    for (std::size_t i = 0; i < id.host.size(); ++i) id.host[i] = static_cast<std::uint8_t>(i * 7);
    id.uid = 1000;
    const common::Bytes value = encode_host_identity(id);
    ASSERT_EQ(value.size(), 28u);
    EXPECT_EQ(decode_host_identity(value), id);
    common::Bytes padded = value;
    padded.resize(32, 0);
    EXPECT_EQ(decode_host_identity(padded), id);
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{27}}) {
        EXPECT_EQ(decode_host_identity(common::ByteView(value).first(cut)), std::nullopt);
    }
    common::Bytes other_tag = value;
    other_tag[0] = 'X';
    EXPECT_EQ(decode_host_identity(other_tag), std::nullopt);

    // Through SPDP's record: kept for our vendor, not read from another vendor's 0x8001.
    rtps::ParticipantBuiltinTopicData pd;
    // Left at its default vendor id, the participant record carries the identity through a PL-CDR
    // round trip; setting another vendor id below makes the decoder drop it.
    pd.participant_guid.prefix = make_guid_prefix();
    pd.shm_locator = value;
    auto back = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(pd.to_pl_cdr_le());
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->shm_locator.has_value());
    EXPECT_EQ(decode_host_identity(*back->shm_locator), id);
    pd.vendor_id = rtps::VendorId{{0x01, 0x10}};
    back = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(pd.to_pl_cdr_le());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->shm_locator, std::nullopt);
}

// Two calls must give different prefixes, and both start with the same two fixed vendor bytes.
TEST(GuidPrefix, UniquePerCallAndCarriesOurVendor) {
    const rtps::GuidPrefix a = make_guid_prefix();
    const rtps::GuidPrefix b = make_guid_prefix();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes[0], 0x01);
    EXPECT_EQ(a.bytes[1], 0xF0);
}

}  // namespace
}  // namespace halvora::dcps

#include "dcps/phase_timing.hpp"

namespace halvora::dcps {
namespace {

// Writes the process-wide record that phase_times() returns. Averages divide by the call count:
// 10,000 ns over 4 calls is 2.5 µs. The sub-phases are divided by write_user_calls, so 2,000,000
// ns over 2 calls is 1000 µs. Totals print in ms with one decimal, so 10 µs shows as 0.0 ms. A
// sub-phase with zero time gets no line, and the last line printed uses the closing branch sign.
TEST(PhaseTiming, DumpLines) {
    PhaseTimes& t = phase_times();
    t.handle_user_calls = 4;
    t.handle_user_ns = 10'000;       // 2.5 µs each
    t.write_user_calls = 2;
    t.write_user_ns = 3'000'000;     // 1.5 ms each, 3 ms in all
    t.write_sub_ns[0] = 1'000;
    t.write_sub_ns[1] = 0;           // a sub-phase without time is left out
    t.write_sub_ns[2] = 2'000'000;
    t.write_sub_ns[3] = 500'000;
    EXPECT_EQ(phase_dump_text(),
              "[HALVORA_PHASE] handle_user_datagram:  N=4  avg=2.500us  total=0.0ms\n"
              "[HALVORA_PHASE] write_user_sample:      N=2  avg=1500.000us  total=3.0ms\n"
              "[HALVORA_PHASE]   ├─ slot_lookup        avg=0.500us  total=0.0ms\n"
              "[HALVORA_PHASE]   ├─ writer.write+frame avg=1000.000us  total=2.0ms\n"
              "[HALVORA_PHASE]   └─ dispatch (UDP+...) avg=250.000us  total=0.5ms\n");
}

}  // namespace
}  // namespace halvora::dcps
