// Writer liveliness: when pulses go out and in what form, what two endpoints of ours and a
// captured Cyclone DDS pulse leave in the table, and that churn leaves nothing behind.

#include "discovery/wlp.hpp"

#include <gtest/gtest.h>

#include "rtps/datagram.hpp"
#include "rtps/participant_message_data.hpp"
#include "wire_test_util.hpp"

namespace halvora::discovery {
namespace {

using namespace std::chrono_literals;
using common::Instant;
using rtps::Guid;
using rtps::GuidPrefix;

// Fills every prefix byte with a, then overwrites byte 11 with b, so prefix_of(0xA1) and
// prefix_of(0xA1, 1) differ only in that byte.
GuidPrefix prefix_of(std::uint8_t a, std::uint8_t b = 0) {
    GuidPrefix p;
    p.bytes.fill(a);
    p.bytes[11] = b;
    return p;
}

// Builds a discovery record for prefix p that advertises the participant-message writer and reader
// bits on top of 0x3F, with a loopback metatraffic locator, so the endpoint has a peer to address
// and to accept pulses from.
DiscoveredParticipant remote(const GuidPrefix& p) {
    DiscoveredParticipant d;
    d.guid_prefix = p;
    d.vendor_id = rtps::VENDOR_ID_HALVORA;
    d.data.participant_guid = Guid{p, rtps::ENTITYID_PARTICIPANT};
    d.data.builtin_endpoint_set = 0x3F | PARTICIPANT_MESSAGE_WRITER_BIT |
                                  PARTICIPANT_MESSAGE_READER_BIT;
    d.data.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, 7410);
    return d;
}

WlpEndpoint endpoint(const GuidPrefix& p, common::Duration period) {
    // EXPECT rather than ASSERT because the helper returns a value, and gtest's fatal assertions
    // only work in void functions.
    auto e = WlpEndpoint::create(p, rtps::VENDOR_ID_HALVORA, period);
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}

// The participant-message DATA submessages of `out`, decoded.
std::vector<rtps::ParticipantMessageData> pulses_in(const std::vector<rtps::OutboundDatagram>& out) {
    // Reports a failure for any datagram or payload that doesn't decode, but keeps scanning the
    // rest. Only DATA submessages from the participant-message writer are kept; heartbeats and
    // other submessages are skipped.
    std::vector<rtps::ParticipantMessageData> found;
    for (const auto& d : out) {
        auto parsed = rtps::decode_datagram(common::ByteView(d.bytes));
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            const auto* data = std::get_if<rtps::DataSubmessage>(&sm);
            if (data == nullptr ||
                data->writer_id != rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER) {
                continue;
            }
            auto m = rtps::ParticipantMessageData::from_cdr(data->serialized_payload.view());
            EXPECT_TRUE(m.has_value());
            if (m) found.push_back(*m);
        }
    }
    return found;
}

std::vector<rtps::HeartbeatSubmessage> heartbeats_in(const std::vector<rtps::OutboundDatagram>& out) {
    // Unlike pulses_in, this skips undecodable datagrams silently and collects heartbeats from any
    // writer, so callers check writer_id and reader_id themselves.
    std::vector<rtps::HeartbeatSubmessage> found;
    for (const auto& d : out) {
        auto parsed = rtps::decode_datagram(common::ByteView(d.bytes));
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sm)) found.push_back(*hb);
        }
    }
    return found;
}

// Hands every datagram of `out` to `to`.
void deliver(const std::vector<rtps::OutboundDatagram>& out, WlpEndpoint& to, Instant at) {
    for (const auto& d : out) {
        // The bytes are copied into an owned shared buffer before decoding, so the parsed
        // datagram's payload slices outlive out. The ASSERT leaves deliver at the first bad
        // datagram.
        auto parsed = rtps::decode_datagram(common::share_bytes(common::Bytes(d.bytes)));
        ASSERT_TRUE(parsed.has_value());
        (void)to.handle_datagram(*parsed, at);
    }
}

// A pulse as another participant's writer would send it.
common::Bytes pulse_from(const GuidPrefix& sender, const GuidPrefix& named, rtps::SequenceNumber sn,
                         std::uint32_t kind) {
    // sender goes into the RTPS header and named into the payload's participant GUID. Keeping them
    // separate lets a test have one participant speak for another.
    rtps::ParticipantMessageData m;
    m.participant_guid = Guid{named, rtps::ENTITYID_PARTICIPANT};
    m.kind = kind;
    auto payload = m.to_cdr(true);
    EXPECT_TRUE(payload.has_value());
    rtps::DataSubmessage d;
    d.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    d.reader_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER;
    d.writer_sn = sn;
    d.serialized_payload = common::SharedSlice(common::share_bytes(std::move(*payload)));
    const std::vector<rtps::DataSubmessage> data{d};
    auto bytes = rtps::encode_data_datagram(sender, rtps::PROTOCOL_VERSION_2_5,
                                            rtps::VENDOR_ID_HALVORA, data);
    EXPECT_TRUE(bytes.has_value());
    return *bytes;
}

void receive(WlpEndpoint& e, const common::Bytes& bytes, Instant at) {
    // Same path as deliver, for a single already-encoded datagram.
    auto parsed = rtps::decode_datagram(common::share_bytes(common::Bytes(bytes)));
    ASSERT_TRUE(parsed.has_value());
    (void)e.handle_datagram(*parsed, at);
}

const GuidPrefix A = prefix_of(0xA1);
const GuidPrefix B = prefix_of(0xB2);

// Table-driven. At each step a fresh endpoint for A may assert manual liveliness twice, then ticks
// at s.at, and the test compares the kinds of the pulses that tick sent, in order. The double
// assertion checks that repeated assertions collapse into one pulse.
TEST(WlpEndpoint, PulsesWhenDue) {
    using K = std::vector<std::uint32_t>;
    constexpr std::uint32_t AUTO = rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC;
    constexpr std::uint32_t MANUAL = rtps::PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT;
    struct Step {
        std::chrono::milliseconds at;
        bool assert_manual;
        K kinds;  // the pulses this tick sends
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds period;
        std::vector<Step> steps;
        // Cases that omit it get 0, which doesn't hold manual pulses back.
        std::chrono::milliseconds manual_interval{0};
    };
    const Case cases[] = {
        {"first tick at once, then one period later; sub-second periods hold",
         500ms,
         {{0ms, false, {AUTO}}, {499ms, false, {}}, {500ms, false, {AUTO}}, {900ms, false, {}},
          {1000ms, false, {AUTO}}}},
        {"a late tick pulses once and the period restarts from it",
         100ms,
         {{0ms, false, {AUTO}}, {350ms, false, {AUTO}}, {400ms, false, {}},
          {450ms, false, {AUTO}}}},
        {"zero period: never an automatic pulse", 0ms, {{0ms, false, {}}, {100s, false, {}}}},
        {"manual assertions between ticks make one pulse on the next tick",
         0ms,
         {{0ms, true, {MANUAL}}, {10ms, false, {}}, {20ms, true, {MANUAL}}}},
        {"manual and automatic due together", 1s, {{0ms, true, {MANUAL, AUTO}}, {1s, false, {AUTO}}}},
        {"manual pulses are spaced by the manual interval, none is lost",
         0ms,
         {{0ms, true, {MANUAL}}, {10ms, true, {}}, {99ms, false, {}}, {100ms, false, {MANUAL}},
          {300ms, false, {}}},
         100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WlpEndpoint e = endpoint(A, c.period);
        e.set_manual_interval(c.manual_interval);
        // B is discovered so the writer has a matched reader to send to.
        e.on_participant_discovered(remote(B));
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at.count());
            if (s.assert_manual) {
                e.assert_manual();
                e.assert_manual();
            }
            auto out = e.tick(Instant::from_start(s.at));
            ASSERT_TRUE(out.has_value());
            K kinds;
            for (const auto& m : pulses_in(*out)) {
                // Every pulse names A's own participant GUID, whatever its kind.
                EXPECT_EQ(m.participant_guid, (Guid{A, rtps::ENTITYID_PARTICIPANT}));
                kinds.push_back(m.kind);
            }
            EXPECT_EQ(kinds, s.kinds);
        }
    }
}

TEST(WlpEndpoint, EmptyHistoryIsHeartbeated) {
    // No pulse written yet: readers still hear first = 1, last = 0, so Fast DDS stops asking.
    WlpEndpoint e = endpoint(A, 0ms);
    e.on_participant_discovered(remote(B));
    auto out = e.tick(Instant::from_start(5ms));
    ASSERT_TRUE(out.has_value());
    const auto hbs = heartbeats_in(*out);
    // Exactly one heartbeat, because B is the only matched reader.
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(hbs[0].writer_id, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER);
    EXPECT_EQ(hbs[0].reader_id, rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER);
    EXPECT_EQ(hbs[0].first_sn, 1);
    EXPECT_EQ(hbs[0].last_sn, 0);
    // And again one heartbeat period later.
    auto later = e.tick(Instant::from_start(200ms));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(heartbeats_in(*later).size(), 1u);
}

TEST(WlpEndpoint, TwoEndpointsRecordEachOthersPulses) {
    WlpEndpoint a = endpoint(A, 1s);
    // Period 0 means b never pulses on its own, so a should end up with no record of b.
    WlpEndpoint b = endpoint(B, 0ms);
    a.on_participant_discovered(remote(B));
    b.on_participant_discovered(remote(A));
    auto out = a.tick(Instant::from_start(10ms));
    ASSERT_TRUE(out.has_value());
    deliver(*out, b, Instant::from_start(11ms));
    ASSERT_EQ(b.remote_liveliness().count(A), 1u);
    const RemoteLiveliness first = b.remote_liveliness().at(A);
    EXPECT_EQ(first.kind, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC);
    // The recorded time is when b handled the datagram, 11ms, not when a sent it at 10ms.
    EXPECT_EQ(first.automatic_at, Instant::from_start(11ms));
    EXPECT_FALSE(first.manual_at);
    EXPECT_EQ(first.pulses, 1u);

    a.assert_manual();
    // The tick at 300ms falls before a's next automatic pulse, due 1s after the first tick. So
    // only the manual pulse goes out. kind follows the latest pulse, automatic_at keeps its old
    // value, and pulses counts both.
    out = a.tick(Instant::from_start(300ms));
    ASSERT_TRUE(out.has_value());
    deliver(*out, b, Instant::from_start(301ms));
    const RemoteLiveliness second = b.remote_liveliness().at(A);
    EXPECT_EQ(second.kind, rtps::PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT);
    EXPECT_EQ(second.manual_at, Instant::from_start(301ms));
    EXPECT_EQ(second.automatic_at, Instant::from_start(11ms));
    EXPECT_EQ(second.pulses, 2u);
    // b never pulsed, so a knows nothing of it.
    EXPECT_TRUE(a.remote_liveliness().empty());
}

// A participant that joins later gets the latest pulse of each kind, however many pulses of the
// other kind came since, while the pulses go on at every tick.
TEST(WlpEndpoint, ALateReaderGetsTheLatestPulseOfEachKind) {
    WlpEndpoint a = endpoint(A, 100ms);
    // One manual assertion, then eleven ticks from 0 to 1000ms, each sending an automatic pulse
    // with nobody to read it. The history still ends with two samples, the latest of each kind.
    a.assert_manual();
    for (int i = 0; i <= 10; ++i)
        ASSERT_TRUE(a.tick(Instant::from_start(i * 100ms)).has_value());
    EXPECT_EQ(a.writer().history().count(), 2u);

    WlpEndpoint b = endpoint(B, 0ms);
    a.on_participant_discovered(remote(B));
    b.on_participant_discovered(remote(A));
    // Each round hands a's output to b and b's replies back to a at the same instant. This lets
    // the kept samples reach b while a keeps pulsing.
    for (int i = 0; i < 4; ++i) {
        const Instant now = Instant::from_start(1100ms + i * 100ms);
        auto out = a.tick(now);
        ASSERT_TRUE(out.has_value());
        deliver(*out, b, now);
        auto acks = b.tick(now);
        ASSERT_TRUE(acks.has_value());
        deliver(*acks, a, now);
    }
    ASSERT_EQ(b.remote_liveliness().count(A), 1u);
    EXPECT_TRUE(b.remote_liveliness().at(A).manual_at.has_value());
    // a pulses on every round, so the last automatic pulse b records is the one from the final
    // round at 1400ms. The manual one can only have come from the kept history.
    EXPECT_EQ(b.remote_liveliness().at(A).automatic_at, Instant::from_start(1400ms));
}

TEST(WlpEndpoint, RecordsOnlyWhatDiscoveredParticipantsSayForThemselves) {
    const GuidPrefix stranger = prefix_of(0xC3);
    WlpEndpoint e = endpoint(A, 0ms);
    e.on_participant_discovered(remote(B));
    // An undiscovered participant's pulse, and B speaking for someone else: neither counts.
    receive(e, pulse_from(stranger, stranger, 1, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC),
            Instant::from_start(1ms));
    receive(e, pulse_from(B, stranger, 1, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC),
            Instant::from_start(2ms));
    EXPECT_TRUE(e.remote_liveliness().empty());
    // An all-zero prefix stands for the sender.
    receive(e, pulse_from(B, GuidPrefix{}, 2, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC),
            Instant::from_start(3ms));
    ASSERT_EQ(e.remote_liveliness().size(), 1u);
    EXPECT_EQ(e.remote_liveliness().begin()->first, B);
}

TEST(WlpEndpoint, RecordsCapturedCycloneDdsPulse) {
    // A single Cyclone DDS datagram captured off the wire and stored as a test fixture.
    auto bytes = rtps::testing::read_file(rtps::testing::fixtures_dir() / "cyclone-wlp-002.bin");
    ASSERT_TRUE(bytes.has_value());
    auto parsed = rtps::decode_datagram(common::share_bytes(common::Bytes(*bytes)));
    ASSERT_TRUE(parsed.has_value());
    // The capture was sent to the participant its INFO_DST names.
    GuidPrefix destination;
    // If the capture held several INFO_DST submessages, the last one would decide the destination.
    for (const auto& sm : parsed->submessages) {
        if (const auto* dst = std::get_if<rtps::InfoDestination>(&sm)) destination = dst->guid_prefix;
    }
    WlpEndpoint e = endpoint(destination, 0ms);
    // The sender has to be discovered first, or its pulse would be ignored like the stranger's in
    // the previous test.
    e.on_participant_discovered(remote(parsed->guid_prefix));
    (void)e.handle_datagram(*parsed, Instant::from_start(7ms));
    ASSERT_EQ(e.remote_liveliness().count(parsed->guid_prefix), 1u);
    const RemoteLiveliness& r = e.remote_liveliness().at(parsed->guid_prefix);
    EXPECT_EQ(r.kind, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC);
    EXPECT_EQ(r.automatic_at, Instant::from_start(7ms));
}

TEST(WlpEndpoint, ThousandParticipantsComingAndGoingLeaveNothingBehind) {
    WlpEndpoint e = endpoint(A, 1s);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1000; ++i) {
            // Each round makes 1000 distinct prefixes. i is split over bytes 1 and 2, and the
            // round goes in byte 3, so the second round's participants differ from the first
            // round's.
            GuidPrefix p;
            p.bytes[0] = 0x10;
            p.bytes[1] = static_cast<std::uint8_t>(i >> 8);
            p.bytes[2] = static_cast<std::uint8_t>(i);
            p.bytes[3] = static_cast<std::uint8_t>(round);
            e.on_participant_discovered(remote(p));
            // Each participant's pulse is received at i ms, one per millisecond.
            receive(e, pulse_from(p, p, 1, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC),
                    Instant::from_start(std::chrono::milliseconds(i)));
        }
        // Discovery plus one pulse fills three tables per participant: the liveliness records, the
        // reader's writer states and the writer's reader proxies.
        EXPECT_EQ(e.remote_liveliness().size(), 1000u);
        EXPECT_EQ(e.reader().writer_states().size(), 1000u);
        EXPECT_EQ(e.writer().reader_proxies().size(), 1000u);
        // The loop walks a copy of the map, because remove_participant erases entries from the map
        // it would otherwise be walking.
        for (const auto& [p, entry] : std::map(e.remote_liveliness()))
            e.remove_participant(p);
        // All three tables have to be empty again, or the second round would start with leftovers
        // from the first.
        EXPECT_TRUE(e.remote_liveliness().empty());
        EXPECT_TRUE(e.reader().writer_states().empty());
        EXPECT_TRUE(e.writer().reader_proxies().empty());
    }
}

}  // namespace
}  // namespace halvora::discovery
