// The stateless message writer and reader: one DATA or a run of DATA_FRAGs per matched reader,
// reassembly per writer GUID, and the limits that bound what an unauthenticated sender can make
// the reader hold.

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "dds_security/builtin_endpoints.hpp"
#include "dds_security/stateless_reader.hpp"
#include "dds_security/stateless_writer.hpp"
#include "rtps/datagram.hpp"
#include "security_test_util.hpp"
#include "stack_harness.hpp"

namespace halvora::dds_security {
namespace {

// Builds an Instant from a fixed start, so each test states its times as offsets.
common::Instant at(common::Duration since_start) {
    return common::Instant::from_start(since_start);
}


using namespace std::chrono_literals;
using Kind = MessageError::Kind;
using testing::err;
using testing::error_of;
using testing::prefix_of;

// The stateless writer GUID of participant n, with its prefix taken from prefix_of(n).
rtps::Guid stateless_writer_of(std::uint8_t n) {
    return {prefix_of(n), ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER};
}
rtps::Guid stateless_reader_of(std::uint8_t n) {
    return {prefix_of(n), ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER};
}

// A stateless reader of participant 1 with one writer proxy for each listed participant; fragments
// and data from any other writer are counted as unknown_writer and dropped.
StatelessMessageReader reader_matching(std::initializer_list<std::uint8_t> writers,
                                       StatelessReaderLimits limits = {}) {
    StatelessMessageReader reader(stateless_reader_of(1), limits);
    for (std::uint8_t n : writers)
        reader.add_writer_proxy({stateless_writer_of(n), {}, {}});
    return reader;
}

// Builds the DATA_FRAG carrying 1-based fragment `number` of `sample`. It covers the bytes from
// (number - 1) * fragment_size onward, cut short at the end of the sample; for example, a 150-byte
// sample with 64-byte fragments gives fragment 3 the bytes 128 to 149. `number` must lie within
// the sample.
rtps::DataFragSubmessage fragment(rtps::SequenceNumber sn, rtps::FragmentNumber number,
                                  std::uint16_t fragment_size, const common::Bytes& sample) {
    rtps::DataFragSubmessage f;
    f.reader_id = ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER;
    f.writer_id = ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
    f.writer_sn = sn;
    f.fragment_starting_num = number;
    f.fragments_in_submessage = 1;
    f.fragment_size = fragment_size;
    f.sample_size = static_cast<std::uint32_t>(sample.size());
    const std::size_t offset = std::size_t{number - 1} * fragment_size;
    const std::size_t length = std::min<std::size_t>(fragment_size, sample.size() - offset);
    f.fragments =
        common::SharedSlice(common::share_copy(common::ByteView(sample).subspan(offset, length)));
    return f;
}

// The first fragment of a sample of `size` bytes, which makes the reader hold a buffer.
rtps::DataFragSubmessage first_fragment_of(rtps::SequenceNumber sn, std::uint32_t size) {
    rtps::DataFragSubmessage f = fragment(sn, 1, 1024, common::Bytes(1024, 0));
    // The announced sample size is replaced after the fragment is built, so a test can announce
    // any size while only 1024 bytes are carried.
    f.sample_size = size;
    return f;
}

// Changes only the holder's class id; "from 2" and "from 3" have equal length, so the two
// encodings are the same size.
ParticipantGenericMessage message_with_class(const std::string& class_id) {
    ParticipantGenericMessage m = testing::sample_message();
    m.message_data[0].class_id = class_id;
    return m;
}

// A message of about 2.3 KB, as a PKI-DH reply is.
ParticipantGenericMessage with_large_holder() {
    ParticipantGenericMessage m = testing::sample_message();
    // The 2200-byte value pushes the payload past the 1344-byte fragment size that the writer test
    // uses, so the writer sends two fragments per reader.
    m.message_data[0].binary_properties.push_back({"c.pdata", common::Bytes(2200, 0x11)});
    return m;
}

TEST(StatelessReader, SameSequenceNumbersOfTwoWritersAssembleApart) {
    StatelessMessageReader reader = reader_matching({2, 3});
    const common::Bytes a = *encode_generic_message(message_with_class("from 2"));
    const common::Bytes b = *encode_generic_message(message_with_class("from 3"));
    ASSERT_EQ(a.size(), b.size());
    const std::uint16_t size = 64;
    // Ceiling division gives the number of 64-byte fragments needed to cover the payload.
    const std::size_t count = (a.size() + size - 1) / size;
    std::vector<ReceivedMessage> got;
    // Interleaved, sequence number 1 from both: one assembler per writer keeps them apart.
    for (std::size_t i = 1; i <= count; ++i) {
        // Each round gives the reader fragment i from writer 2 and then from writer 3, both with
        // sequence number 1.
        for (auto [n, sample] : {std::pair{std::uint8_t{2}, &a}, std::pair{std::uint8_t{3}, &b}}) {
            auto r = reader.handle_data_frag(
                stateless_writer_of(n),
                fragment(1, static_cast<rtps::FragmentNumber>(i), size, *sample), at(0ns));
            ASSERT_TRUE(r) << r.error().message();
            // The result holds a message only when a fragment completes its sample.
            if (*r) got.push_back(**r);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].writer_guid, stateless_writer_of(2));
    EXPECT_EQ(got[0].message.message_data[0].class_id, "from 2");
    EXPECT_EQ(got[1].writer_guid, stateless_writer_of(3));
    EXPECT_EQ(got[1].message.message_data[0].class_id, "from 3");
    // Both assemblers are gone once their samples are complete.
    EXPECT_EQ(reader.assembling_writers(), 0u);
    EXPECT_EQ(reader.counters().rejected_fragments, 0u);
}

TEST(StatelessReader, SampleLargerThanAGenericMessageIsRefusedBeforeAllocation) {
    StatelessMessageReader reader = reader_matching({2});
    // The largest generic message plus its 4-byte encapsulation header.
    const std::uint32_t cap = ParticipantGenericMessage::MAX_SIZE + 4;
    // A sender announcing a 1 GiB sample gets nothing held for it.
    for (std::uint32_t size : {cap + 1, 1u << 30, UINT32_MAX}) {
        SCOPED_TRACE(size);
        auto r = reader.handle_data_frag(stateless_writer_of(2), first_fragment_of(1, size), at(0ns));
        // An oversized announcement is not an error result: the call succeeds with no message,
        // holds nothing, and adds one to rejected_fragments.
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(reader.pending_samples(), 0u);
    }
    EXPECT_EQ(reader.counters().rejected_fragments, 3u);
    // An announcement of exactly the cap is accepted and held.
    auto r = reader.handle_data_frag(stateless_writer_of(2), first_fragment_of(1, cap), at(0ns));
    ASSERT_TRUE(r);
    EXPECT_EQ(reader.pending_samples(), 1u);
}

TEST(StatelessReader, PartialSamplesAreBoundedPerWriterAndInAll) {
    const StatelessReaderLimits limits;
    StatelessMessageReader reader = reader_matching({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    const std::uint32_t cap = ParticipantGenericMessage::MAX_SIZE + 4;
    // One writer opening many samples keeps only the newest few.
    for (rtps::SequenceNumber sn = 1; sn <= 10; ++sn) {
        (void)reader.handle_data_frag(stateless_writer_of(2), first_fragment_of(sn, cap), at(0ns));
    }
    EXPECT_EQ(reader.pending_samples(), limits.max_pending_per_writer);
    // Many writers: the one idle longest makes room for the next.
    for (std::uint8_t n = 3; n <= 13; ++n) {
        (void)reader.handle_data_frag(stateless_writer_of(n), first_fragment_of(1, cap),
                                      at(std::chrono::milliseconds(n)));
        EXPECT_LE(reader.assembling_writers(), limits.max_assembling_writers);
    }
    EXPECT_EQ(reader.assembling_writers(), limits.max_assembling_writers);
    // Counted at their full announced size, the held samples stay within 4 MiB plus 64 bytes.
    EXPECT_LE(reader.pending_samples() * std::size_t{cap}, 4u * 1024 * 1024 + 64);
    EXPECT_GT(reader.counters().evicted_samples, 0u);

    // A refused fragment of a newcomer evicts nobody.
    const std::size_t before = reader.pending_samples();
    reader.add_writer_proxy({stateless_writer_of(14), {}, {}});
    (void)reader.handle_data_frag(stateless_writer_of(14), first_fragment_of(1, cap + 1), at(1s));
    EXPECT_EQ(reader.pending_samples(), before);
}

TEST(StatelessReader, StalePartialSamplesExpire) {
    StatelessReaderLimits limits;
    limits.pending_timeout = 10s;
    StatelessMessageReader reader = reader_matching({2}, limits);
    (void)reader.handle_data_frag(stateless_writer_of(2), first_fragment_of(1, 4096), at(1s));
    // At 11s exactly 10s have passed since the fragment arrived, which is not yet past the
    // timeout.
    reader.expire(at(11s));
    EXPECT_EQ(reader.pending_samples(), 1u);
    // One nanosecond later the sample has been idle for longer than pending_timeout; it is dropped
    // and counted as evicted.
    reader.expire(at(11s + 1ns));
    EXPECT_EQ(reader.pending_samples(), 0u);
    EXPECT_EQ(reader.counters().evicted_samples, 1u);
}

TEST(StatelessReader, UnmatchedWritersAndPayloadlessDataAreIgnored) {
    StatelessMessageReader reader = reader_matching({2});
    rtps::DataSubmessage data;
    data.writer_id = ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
    data.writer_sn = 1;
    data.serialized_payload = common::SharedSlice(
        common::share_bytes(*encode_generic_message(testing::sample_message())));
    // Writer 9 has no proxy, so a valid DATA gives no message instead of an error.
    auto r = reader.handle_data(stateless_writer_of(9), data, at(0ns));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    (void)reader.handle_data_frag(stateless_writer_of(9), first_fragment_of(1, 4096), at(0ns));
    // Both the DATA and the DATA_FRAG from writer 9 count as unknown_writer, and nothing is held.
    EXPECT_EQ(reader.counters().unknown_writer, 2u);
    EXPECT_EQ(reader.pending_samples(), 0u);

    r = reader.handle_data(stateless_writer_of(2), data, at(0ns));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->message, testing::sample_message());
    // The received sequence number is the DATA's writer_sn.
    EXPECT_EQ((*r)->sequence_number, 1);

    // With key_flag set, the DATA does not carry a sample; it gives no message and counts as
    // not_a_sample.
    data.key_flag = true;
    r = reader.handle_data(stateless_writer_of(2), data, at(0ns));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(reader.counters().not_a_sample, 1u);
}

TEST(StatelessReader, MalformedPayloadsComeBackAsTheDecodersError) {
    StatelessMessageReader reader = reader_matching({2});
    struct Case {
        const char* why;
        common::Bytes payload;
        Kind expected;
    };
    common::Bytes pl_cdr = *encode_generic_message(testing::sample_message());
    // Setting the second header byte to 0x03 leaves a valid body behind a header that is not
    // CDR_LE.
    pl_cdr[1] = 0x03;
    const std::vector<Case> cases = {
        {"encapsulation 00 03", pl_cdr, Kind::EncapsulationNotCdrLe},
        {"two bytes", {0x00, 0x01}, Kind::EncapsulationTruncated},
        {"header only", {0x00, 0x01, 0x00, 0x00}, Kind::MessageTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        rtps::DataSubmessage data;
        data.writer_sn = 1;
        data.serialized_payload = common::SharedSlice(common::share_copy(c.payload));
        // The reader returns the decoder's own error Kind, not one of its own.
        EXPECT_EQ(error_of(reader.handle_data(stateless_writer_of(2), data, at(0ns))), err(c.expected));
    }
    // Each malformed payload adds one to the malformed counter.
    EXPECT_EQ(reader.counters().malformed, cases.size());
}

TEST(StatelessWriter, SendsOneMessagePerReaderAndFragmentsLongOnes) {
    // The second setting bounds each datagram, as the size check below confirms; the third is the
    // fragment size used for long messages.
    auto writer = StatelessMessageWriter::create({stateless_writer_of(1), 1472, 1344, {}});
    ASSERT_TRUE(writer);
    std::vector<rtps::OutboundDatagram> out;
    ASSERT_TRUE(writer->write(testing::sample_message(), out));
    EXPECT_TRUE(out.empty()) << "no reader, nothing sent";
    // A write with no matched reader uses no sequence number.
    EXPECT_EQ(writer->last_sequence_number(), 0);

    for (std::uint8_t n : {2, 3}) {
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid = stateless_reader_of(n);
        proxy.unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, 7410u + n)};
        writer->add_reader_proxy(proxy);
    }
    StatelessMessageReader reader2 = reader_matching({1});
    for (const auto& [message, per_reader] : {std::pair{testing::sample_message(), std::size_t{1}},
                                              std::pair{with_large_holder(), std::size_t{2}}}) {
        out.clear();
        ASSERT_TRUE(writer->write(message, out));
        // The sample fits in one DATA per reader, while the large message needs two DATA_FRAGs per
        // reader. All of reader 2's datagrams come before reader 3's.
        ASSERT_EQ(out.size(), 2 * per_reader);
        std::size_t delivered = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto& d = out[i];
            EXPECT_LE(d.bytes.size(), 1472u);
            ASSERT_EQ(d.targets->size(), 1u);
            const std::uint8_t n = i < per_reader ? 2 : 3;
            EXPECT_EQ(d.targets->front().port, 7410u + n);
            auto parsed = rtps::decode_datagram(common::ByteView(d.bytes));
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(parsed->guid_prefix, prefix_of(1));
            // INFO_DST (skipped by the decoder) names the reader's participant.
            const rtps::GuidPrefix dst = prefix_of(n);
            ASSERT_GE(d.bytes.size(), 36u);
            // The RTPS header takes 20 bytes and the INFO_DST submessage header 4 more, so the
            // destination prefix occupies bytes 24 to 35.
            EXPECT_TRUE(std::equal(dst.bytes.begin(), dst.bytes.end(), d.bytes.begin() + 24));
            ASSERT_EQ(parsed->submessages.size(), 2u);
            // Only reader 2's datagrams are fed to reader2, so a message is delivered once rather
            // than once per reader.
            if (n != 2) continue;
            const auto& sm = parsed->submessages[1];
            Result<std::optional<ReceivedMessage>, MessageError> r = std::nullopt;
            if (const auto* data = std::get_if<rtps::DataSubmessage>(&sm)) {
                EXPECT_EQ(data->reader_id, ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER);
                r = reader2.handle_data(stateless_writer_of(1), *data, at(0ns));
            } else {
                const auto& frag = std::get<rtps::DataFragSubmessage>(sm);
                r = reader2.handle_data_frag(stateless_writer_of(1), frag, at(0ns));
            }
            ASSERT_TRUE(r);
            if (*r) {
                ++delivered;
                EXPECT_EQ((*r)->message, message);
                // All readers share the one sequence number that the write used.
                EXPECT_EQ((*r)->sequence_number, writer->last_sequence_number());
            }
        }
        // A fragmented message is delivered only when its last fragment arrives, so each message
        // gives exactly one delivery.
        EXPECT_EQ(delivered, 1u);
    }

    // A message the encoder refuses sends nothing and uses no sequence number.
    ParticipantGenericMessage bad = testing::sample_message();
    // 300 characters exceed the class id limit, so the encoder refuses the message before a
    // sequence number is taken.
    bad.message_class_id = std::string(300, 'x');
    const rtps::SequenceNumber sn = writer->last_sequence_number();
    out.clear();
    auto r = writer->write(bad, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "generic_message: string > cap");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(writer->last_sequence_number(), sn);

    // Removing participant 2 drops its one reader proxy and keeps reader 3's.
    EXPECT_EQ(writer->remove_participant(prefix_of(2)), 1u);
    EXPECT_EQ(writer->reader_proxies().size(), 1u);
}

TEST(StatelessWriter, RefusesSettingsThatCannotCarryAFragment) {
    // A fragment size of 0 and one of 70000, above the 16-bit fragment_size field, are both
    // refused.
    EXPECT_FALSE(StatelessMessageWriter::create({stateless_writer_of(1), 1472, 0, {}}));
    EXPECT_FALSE(StatelessMessageWriter::create({stateless_writer_of(1), 1472, 70000, {}}));
    // A 1000-byte datagram limit cannot hold a 1344-byte fragment.
    EXPECT_FALSE(StatelessMessageWriter::create({stateless_writer_of(1), 1000, 1344, {}}));
    // A datagram limit of 72 bytes above the fragment size is enough to carry a fragment.
    EXPECT_TRUE(StatelessMessageWriter::create({stateless_writer_of(1), 1344 + 72, 1344, {}}));
}

}  // namespace
}  // namespace halvora::dds_security
