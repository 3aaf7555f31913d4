// The receive walk: which submessages reach which handler, with which sender and timestamp.

#include "rtps/receive_dispatcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtps/datagram.hpp"

namespace halvora::rtps {
namespace {

// Each prefix has all twelve bytes equal, so the Recorder's first-byte output tells SENDER (1)
// from RELAYED (2).
const GuidPrefix SENDER{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
const GuidPrefix RELAYED{{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}};
// US is the receiving participant passed to dispatch_submessages; OTHER is a destination that is
// not it.
const GuidPrefix US{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
const GuidPrefix OTHER{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
const EntityId WRITER{{0, 0, 1}, 0x03};
const EntityId READER{{0, 0, 2}, 0x04};

// Serialises the record's body and keeps the flags write_body returns, then writes the submessage
// header with the body length narrowed to 16 bits, followed by the body.
template <class R>
void append(common::Bytes& out, std::uint8_t id, const R& record) {
    common::Bytes body;
    const std::uint8_t flags = record.write_body(body);
    write_submessage_header(out, id, flags, static_cast<std::uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// One submessage to append; prefix is read only by the Dst and Src steps.
struct Step {
    enum Kind { Dst, Src, Ts, TsInvalid, Heartbeat, AckNack } kind;
    GuidPrefix prefix{};
};

// Records every call as "<kind> <sender prefix byte> <timestamp seconds or -> ".
struct Recorder final : SubmessageHandler {
    std::vector<std::string> calls;
    // The Guid argument is the remote entity, and its first prefix byte shows which sender prefix
    // the dispatcher applied.
    void on_heartbeat(const ReceiveState& s, const Guid& w, const HeartbeatSubmessage&) override {
        calls.push_back("hb " + std::to_string(w.prefix.bytes[0]) + " " + ts(s));
    }
    void on_acknack(const ReceiveState& s, const Guid& r, const AckNackSubmessage&) override {
        calls.push_back("ack " + std::to_string(r.prefix.bytes[0]) + " " + ts(s));
    }
    static std::string ts(const ReceiveState& s) {
        return s.timestamp ? std::to_string(s.timestamp->seconds) : "-";
    }
};

TEST(ReceiveDispatcher, InfoSubmessagesSetTheStateOfWhatFollows) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"plain: the header's prefix, no time", {{Step::Heartbeat}, {Step::AckNack}},
         {"hb 1 -", "ack 1 -"}},
        {"INFO_TS applies to everything after it", {{Step::Heartbeat}, {Step::Ts}, {Step::Heartbeat}},
         {"hb 1 -", "hb 1 42"}},
        {"INFO_TS with the invalidate flag clears it",
         {{Step::Ts}, {Step::Heartbeat}, {Step::TsInvalid}, {Step::Heartbeat}},
         {"hb 1 42", "hb 1 -"}},
        {"INFO_DST naming us or nobody lets through",
         {{Step::Dst, US}, {Step::Heartbeat}, {Step::Dst, GuidPrefix{}}, {Step::AckNack}},
         {"hb 1 -", "ack 1 -"}},
        {"INFO_DST naming another participant skips up to the next INFO_DST",
         {{Step::Dst, OTHER}, {Step::Heartbeat}, {Step::AckNack}, {Step::Dst, US}, {Step::Heartbeat}},
         {"hb 1 -"}},
        {"INFO_SRC changes the sender and drops the time",
         {{Step::Ts}, {Step::Src, RELAYED}, {Step::Heartbeat}}, {"hb 2 -"}},
    };
    // Each case builds one datagram whose header carries SENDER, appends the steps in order and
    // decodes it, so the INFO submessages shape the state that later submessages see.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common::Bytes wire;
        write_rtps_header(wire, SENDER);
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::Dst:
                    append(wire, submessage_id::INFO_DST, InfoDestination{s.prefix});
                    break;
                case Step::Src:
                    append(wire, submessage_id::INFO_SRC,
                           InfoSource{PROTOCOL_VERSION_2_5, VENDOR_ID_HALVORA, s.prefix});
                    break;
                case Step::Ts:
                    append(wire, submessage_id::INFO_TS, InfoTimestamp{Time{42, 0}});
                    break;
                case Step::TsInvalid:
                    // A nullopt time is written as an INFO_TS with the invalidate flag, which the
                    // cases expect to clear the timestamp.
                    append(wire, submessage_id::INFO_TS, InfoTimestamp{std::nullopt});
                    break;
                case Step::Heartbeat:
                    append(wire, submessage_id::HEARTBEAT,
                           HeartbeatSubmessage{READER, WRITER, 1, 1, 1, false, false, {}});
                    break;
                case Step::AckNack:
                    append(wire, submessage_id::ACKNACK,
                           AckNackSubmessage{READER, WRITER, SequenceNumberSet{1, 0, {}}, 1, true});
                    break;
            }
        }
        auto parsed = decode_datagram(common::ByteView(wire));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        Recorder r;
        // The return value must equal the number of recorded calls, so neither INFO submessages
        // nor submessages skipped behind an INFO_DST for another participant are counted.
        EXPECT_EQ(dispatch_submessages(*parsed, US, r), c.calls.size());
        EXPECT_EQ(r.calls, c.calls);
    }
}

}  // namespace
}  // namespace halvora::rtps
