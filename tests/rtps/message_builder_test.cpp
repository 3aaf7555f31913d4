/*
 * Checks how MessageBuilder packs RTPS submessages into one datagram bounded by an MTU. A builder
 * starts with the 20-byte header, followed by an INFO_DST when a destination prefix is given. The
 * try_add calls either append a submessage or report that it cannot go in. append_or_roll_over
 * pushes the message built so far into an output vector and restarts with a header-only message
 * when a submessage does not fit. finish consumes the builder and yields nothing when it holds no
 * submessage besides a leading INFO_DST.
 */
#include <gtest/gtest.h>

#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "wire_test_util.hpp"

namespace halvora::rtps {
namespace {

using common::Bytes;
using Kind = MessageBuilder::AddResult::Kind;

const GuidPrefix LOCAL{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const GuidPrefix REMOTE{{0x01, 0x10, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

// Each call makes a new one-locator list held by a shared_ptr to const, so a builder and the
// datagrams it finishes can point at the same list.
SharedTargets targets() {
    return std::make_shared<const TargetList>(TargetList{Locator::udpv4({127, 0, 0, 1}, 7411)});
}

TEST(MessageBuilder, InfoDstFollowsTheHeaderWhenTheMtuAllowsIt) {
    auto shared = targets();
    MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, 1500, shared, REMOTE);
    EXPECT_EQ(b.submessage_count(), 1u);
    // The 20-byte header plus INFO_DST, which is a 4-byte submessage header and the 12-byte REMOTE
    // prefix: 20 + 4 + 12 = 36.
    EXPECT_EQ(b.size(), 36u);
    ASSERT_EQ(b.try_add_submessage(0x07, 0, Bytes(28, 1)).kind,
              MessageBuilder::AddResult::Kind::Added);
    auto out = std::move(b).finish();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->targets, shared);  // the list is shared, not copied
    Bytes expected{'R', 'T', 'P', 'S', 2, 5, 0x01, 0xF0};
    expected.insert(expected.end(), LOCAL.bytes.begin(), LOCAL.bytes.end());
    expected.insert(expected.end(), {0x0E, 0x01, 0x0C, 0x00});
    expected.insert(expected.end(), REMOTE.bytes.begin(), REMOTE.bytes.end());
    ASSERT_EQ(out->bytes.size(), 36u + 4 + 28);
    // Only the first 36 bytes are compared: the header carrying LOCAL's prefix, then the INFO_DST
    // carrying REMOTE's.
    EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.begin() + 36), expected);

    // An MTU one byte short of 36 leaves the builder without an INFO_DST instead of failing, so
    // with nothing added finish yields nothing; at exactly 36 the INFO_DST is kept.
    MessageBuilder tight(LOCAL, VENDOR_ID_HALVORA, 35, shared, REMOTE);
    EXPECT_EQ(tight.submessage_count(), 0u);  // 36 bytes would not fit
    EXPECT_FALSE(std::move(tight).finish().has_value());
    MessageBuilder just(LOCAL, VENDOR_ID_HALVORA, 36, shared, REMOTE);
    EXPECT_EQ(just.submessage_count(), 1u);
}

TEST(MessageBuilder, TryAddReportsWhatDoesNotFit) {
    MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, 100, targets());
    Bytes head(30, 0xAA);
    Bytes tail(10, 0xBB);
    // The split form writes head and tail as one submessage body behind a single header: 20 + 4 +
    // 30 + 10 = 64.
    auto added = b.try_add_submessage_split(0x15, 0x04, head, tail);
    EXPECT_EQ(added.kind, Kind::Added);
    EXPECT_EQ(b.size(), 64u);
    // Exactly filling the MTU is fine: 64 + 4 + 32 = 100.
    EXPECT_EQ(b.try_add_submessage(0x07, 0x00, Bytes(32, 1)).kind, Kind::Added);
    // An empty body still needs its 4-byte header, and the MTU is used up, hence needed 4 and
    // available 0.
    auto full = b.try_add_submessage(0x07, 0x00, {});
    EXPECT_EQ(full.kind, Kind::DoesNotFit);
    EXPECT_EQ(full.needed, 4u);
    EXPECT_EQ(full.available, 0u);
    // A 65536-byte body cannot be described by the 16-bit length field, so TooLarge is reported
    // even though the body would not fit either.
    EXPECT_EQ(b.try_add_submessage(0x15, 0, Bytes(65536, 0)).kind, Kind::TooLarge);

    auto out = std::move(b).finish();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->bytes.size(), 100u);
    // With no destination prefix there is no INFO_DST, so the split submessage's header begins at
    // offset 20, right after the RTPS header.
    EXPECT_EQ(out->bytes[20], 0x15);
    EXPECT_EQ(out->bytes[21], 0x05);  // E forced on
    EXPECT_EQ(out->bytes[22], 40);    // both parts counted
    // Decoding shows that the exactly-full 100-byte datagram is well formed and holds both added
    // submessages.
    auto d = decode_datagram(common::ByteView(out->bytes));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->submessages.size(), 2u);
}

TEST(MessageBuilder, AMessageOfOnlyItsInfoDstIsNotSent) {
    // Writers open one builder per reader on every tick; with nothing due, nothing goes out.
    EXPECT_FALSE(MessageBuilder(LOCAL, VENDOR_ID_HALVORA, 100, targets(), REMOTE).finish());
    // Nor when the first submessage does not fit behind the INFO_DST and rolls over.
    std::vector<OutboundDatagram> out;
    MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, 100, targets(), REMOTE);
    // 76 + 4 bytes do not fit behind the 36 of header and INFO_DST, so the builder rolls over. The
    // INFO_DST-only message is dropped rather than pushed to out, and the fresh message is 20 + 80
    // = 100 bytes.
    ASSERT_TRUE(b.append_or_roll_over(0x15, 0, Bytes(76, 2), {}, out).has_value());
    EXPECT_TRUE(out.empty());
    auto only = std::move(b).finish();
    ASSERT_TRUE(only.has_value());
    EXPECT_EQ(only->bytes.size(), 100u);
}

TEST(MessageBuilder, AppendRollsOverIntoAFreshHeaderOnlyMessage) {
    std::vector<OutboundDatagram> out;
    MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, 100, targets(), REMOTE);  // starts with INFO_DST
    // 28 + 4 bytes fit behind the INFO_DST, so nothing is pushed and the size grows from 36 to 68.
    ASSERT_TRUE(b.append_or_roll_over(0x07, 0, Bytes(28, 1), {}, out).has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(b.size(), 68u);
    // 76 bytes do not fit behind 68 but fill a fresh message exactly (76 + 24 = 100).
    ASSERT_TRUE(b.append_or_roll_over(0x15, 0, Bytes(70, 2), Bytes(6, 3), out).has_value());
    ASSERT_EQ(out.size(), 1u);
    // The pushed message is the one built so far: header, INFO_DST and the first submessage.
    EXPECT_EQ(out[0].bytes.size(), 68u);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.submessage_count(), 1u);
    auto last = std::move(b).finish();
    ASSERT_TRUE(last.has_value());
    auto d = decode_datagram(common::ByteView(last->bytes));
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->submessages.size(), 1u);  // no INFO_DST after rolling over
    EXPECT_EQ(submessage_kind_name(d->submessages[0]), "Data");

    MessageBuilder empty(LOCAL, VENDOR_ID_HALVORA, 100, targets());
    std::vector<OutboundDatagram> none;
    // 77 + 4 bytes after the 20-byte header make 101, which is above the MTU even in a fresh
    // message, so the call fails instead of rolling over.
    EXPECT_EQ(empty.append_or_roll_over(0x07, 0, Bytes(77, 0), {}, none).error(),
              WireError::value_out_of_range("submessage does not fit into fresh datagram"));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(empty.size(), 20u);  // a refused submessage leaves the message as it was

    struct Case {
        std::uint8_t id;
        const char* text;
    };
    const Case too_large[] = {{0x07, "HEARTBEAT body exceeds u16::MAX"},
                              {0x08, "GAP body exceeds u16::MAX"},
                              {0x15, "DATA body exceeds u16::MAX"},
                              {0x16, "submessage body exceeds u16::MAX"}};
    // Head 65535 plus tail 1 exceeds the 16-bit length. The error text names the submessage by its
    // id, and 0x16 falls back to the generic wording.
    for (const auto& c : too_large) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(empty.append_or_roll_over(c.id, 0, Bytes(65535, 0), Bytes(1, 0), none).error(),
                  WireError::value_out_of_range(c.text));
    }
}

TEST(MessageBuilder, InfoTsIsAddedOnlyWhenItFits) {
    // An MTU of 32 leaves room for only one INFO_TS after the 20-byte header, so the second is
    // refused and the decoded message starts with the first timestamp.
    MessageBuilder b(LOCAL, VENDOR_ID_HALVORA, 32, targets());
    EXPECT_TRUE(b.try_add_info_ts(Time{0x01020304, 0x80000000u}));
    EXPECT_FALSE(b.try_add_info_ts(Time{}));
    auto out = std::move(b).finish();
    ASSERT_TRUE(out.has_value());
    auto d = decode_datagram(common::ByteView(out->bytes));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::get<InfoTimestamp>(d->submessages[0]).timestamp,
              (Time{0x01020304, 0x80000000u}));
}

TEST(MessageBuilderDeathTest, AnMtuBelowTheHeaderIsABug) {
    // Constructing with an MTU of 19, below the 20-byte header, aborts the process, and the death
    // test matches the abort message.
    EXPECT_DEATH(MessageBuilder(LOCAL, VENDOR_ID_HALVORA, 19, targets()),
                 "MTU must accommodate at least the 20-byte RTPS header");
}

}  // namespace
}  // namespace halvora::rtps
