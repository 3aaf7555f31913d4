/*
 * Encodes and decodes the body of a ParticipantGenericMessage as little-endian CDR, and adds or
 * strips the 4-byte encapsulation header in front of it. The encoder writes two identities, three
 * GUIDs, the class string, a holder count and the data holders, in that order. The decoder reads
 * the same fields back through a Cursor, turning every short read into MessageTruncated. Holders
 * are handed to the token codec. The encoder's checks match the decoder's, so what it produces
 * reads back here.
 */
#include "dds_security/generic_message.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "dds_security/codec_internal.hpp"

namespace halvora::dds_security {

using Kind = MessageError::Kind;
using Message = ParticipantGenericMessage;

namespace {

constexpr std::size_t GUID_SIZE = 16;

// An identity is 16 GUID bytes, padding to 8, then an 8-byte sequence number. From origin 0 the
// first identity covers bytes 0..24 and the second 24..48, so neither pad emits any bytes.
void put_identity(detail::Writer& w, const MessageIdentity& id) {
    w.guid(id.source_guid);
    w.pad(8);
    w.i64(id.sequence_number);
}

// The entity kind byte is kept exactly as received, so a related identity echoes it unchanged.
MessageResult<rtps::Guid> read_guid(detail::Cursor& c) {
    auto bytes = c.take(GUID_SIZE);
    if (!bytes) return fail(Kind::MessageTruncated);
    return detail::guid_from_wire(*bytes);
}

MessageResult<MessageIdentity> read_identity(detail::Cursor& c) {
    MessageIdentity id;
    auto guid = read_guid(c);
    if (!guid) return unexpected(guid.error());
    id.source_guid = *guid;
    // Alignment counts from the start of the body, like the writer's origin 0, so this skips
    // exactly the padding the encoder wrote.
    if (!c.align(8)) return fail(Kind::MessageTruncated);
    auto sn = c.i64();
    if (!sn) return fail(Kind::MessageTruncated);
    id.sequence_number = *sn;
    return id;
}

// The length includes the terminating NUL, so n characters are sent with length n+1 and the cap is
// MAX_CLASS_ID+1. For example, "dds.sec.auth" goes out with length 13. An inner 0 byte is not
// refused here.
MessageResult<std::string> read_string(detail::Cursor& c) {
    if (!c.align(4)) return fail(Kind::MessageTruncated);
    auto length = c.u32();
    if (!length) return fail(Kind::MessageTruncated);
    if (*length == 0) return fail(Kind::MessageZeroLengthString);
    if (*length > Message::MAX_CLASS_ID + 1) return fail(Kind::MessageStringAboveCap);
    auto taken = c.take(*length);
    if (!taken) return fail(Kind::MessageTruncated);
    const common::ByteView bytes = *taken;
    // The string is never empty at this point, because a zero length was refused above.
    if (bytes.back() != 0) return fail(Kind::MessageMissingNul);
    const std::string_view chars = common::as_text(bytes.first(bytes.size() - 1));
    if (!common::is_valid_utf8(chars)) return fail(Kind::MessageNonUtf8);
    return std::string(chars);
}

}  // namespace

// These checks match the decoder's (cap, UTF-8, holder count). The inner-NUL check is made only by
// the encoder.
MessageResult<common::Bytes> Message::to_cdr_le() const {
    if (message_class_id.size() > MAX_CLASS_ID) return fail(Kind::MessageStringAboveCap);
    if (message_class_id.find('\0') != std::string::npos) {
        return fail(Kind::MessageStringInnerNul);
    }
    if (!common::is_valid_utf8(message_class_id)) return fail(Kind::MessageNonUtf8);
    if (message_data.size() > MAX_MESSAGE_DATA) return fail(Kind::MessageDataTooLong);

    common::Bytes out;
    detail::Writer w(out, 0);
    put_identity(w, message_identity);
    put_identity(w, related_message_identity);
    w.guid(destination_participant_guid);
    w.guid(destination_endpoint_guid);
    w.guid(source_endpoint_guid);
    // Writer::string expects the caller to have checked the length; the cap test above does that.
    w.string(message_class_id);
    w.pad(4);
    w.u32(static_cast<std::uint32_t>(message_data.size()));
    // Where each holder starts: the decoder hands a holder everything up to the end of the
    // message and refuses more than 65536 bytes, so every holder must start within the last
    // 65536 bytes; that is known only once the message is complete.
    std::vector<std::size_t> starts;
    starts.reserve(message_data.size());
    for (const auto& holder : message_data) {
        w.pad(4);
        starts.push_back(out.size());
        auto r = token::encode_into(holder, out);
        if (!r) return unexpected(r.error());
        // Stop early rather than build megabytes the check below would throw away.
        if (out.size() > MAX_SIZE) return fail(Kind::MessagePayloadExceedsCap);
    }
    for (std::size_t start : starts) {
        if (out.size() - start > DataHolder::MAX_SPAN) return fail(Kind::TokenPayloadExceedsCap);
    }
    return out;
}

MessageResult<Message> Message::from_cdr_le(common::ByteView body) {
    // The cap applies to the body without its encapsulation header, the same measure the encoder
    // tests on its output.
    if (body.size() > MAX_SIZE) return fail(Kind::MessagePayloadExceedsCap);
    detail::Cursor c(body);
    Message m;
    auto id = read_identity(c);
    if (!id) return unexpected(id.error());
    m.message_identity = *id;
    auto related = read_identity(c);
    if (!related) return unexpected(related.error());
    m.related_message_identity = *related;
    for (rtps::Guid* g :
         {&m.destination_participant_guid, &m.destination_endpoint_guid, &m.source_endpoint_guid}) {
        auto guid = read_guid(c);
        if (!guid) return unexpected(guid.error());
        *g = *guid;
    }
    auto class_id = read_string(c);
    if (!class_id) return unexpected(class_id.error());
    m.message_class_id = std::move(*class_id);

    if (!c.align(4)) return fail(Kind::MessageTruncated);
    auto count = c.u32();
    if (!count) return fail(Kind::MessageTruncated);
    if (*count > MAX_MESSAGE_DATA) return fail(Kind::MessageDataTooLong);
    // A holder takes at least 12 bytes (three u32), which bounds the reservation.
    m.message_data.reserve(std::min<std::size_t>(*count, c.remaining() / 12));
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (!c.align(4)) return fail(Kind::MessageTruncated);
        // The holder sees every remaining byte and reports how many it used; the cursor then moves
        // past exactly that many.
        auto holder = token::decode_consumed(body.subspan(c.position()));
        if (!holder) return unexpected(holder.error());
        (void)c.take(holder->consumed);  // within what remains: the holder came from it
        m.message_data.push_back(std::move(holder->holder));
    }
    return m;
}

MessageResult<common::Bytes> encode_generic_message(const Message& message) {
    auto body = message.to_cdr_le();
    if (!body) return unexpected(body.error());
    common::Bytes out;
    // The extra 4 bytes are for the encapsulation header placed in front of the body.
    out.reserve(4 + body->size());
    out.insert(out.end(), std::begin(CDR_LE_ENCAPSULATION), std::end(CDR_LE_ENCAPSULATION));
    out.insert(out.end(), body->begin(), body->end());
    return out;
}

MessageResult<Message> decode_generic_message(common::ByteView payload) {
    if (payload.size() < 4) return fail(Kind::EncapsulationTruncated);
    // Only the first two header bytes are compared; the remaining two are passed over without a
    // check.
    if (payload[0] != CDR_LE_ENCAPSULATION[0] || payload[1] != CDR_LE_ENCAPSULATION[1]) {
        return fail(Kind::EncapsulationNotCdrLe);
    }
    return Message::from_cdr_le(payload.subspan(4));
}

}  // namespace halvora::dds_security
