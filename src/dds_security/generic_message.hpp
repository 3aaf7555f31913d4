#pragma once
// DDS-Security ParticipantGenericMessage (DDS-Security 7.2.6): the sample type of the stateless
// and volatile secure builtin endpoints, which carry the authentication handshake and the key
// exchange between participants. CDR little-endian, with the limits below enforced on decode and
// on encode alike.
//
// Thread safety: values; distinct objects safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "dds_security/error.hpp"
#include "dds_security/token.hpp"
#include "rtps/types.hpp"

namespace halvora::dds_security {

// The source GUID of a message and its number among that source's messages. GUIDs are kept
// exactly as sent, entity kind included (see guid_from_wire).
struct MessageIdentity {
    rtps::Guid source_guid;
    std::int64_t sequence_number = 0;
    friend auto operator<=>(const MessageIdentity&, const MessageIdentity&) = default;
};

// Message class ids of the builtin plugins (DDS-Security 7.4.3.5, 7.4.4.5).
inline constexpr std::string_view GMCLASSID_SECURITY_AUTH_HANDSHAKE = "dds.sec.auth";
inline constexpr std::string_view GMCLASSID_SECURITY_AUTH_REQUEST = "dds.sec.auth_request";
inline constexpr std::string_view GMCLASSID_SECURITY_PARTICIPANT_CRYPTO_TOKENS =
    "dds.sec.participant_crypto_tokens";

struct ParticipantGenericMessage {
    // Limits of the decoder, and so of the encoder.
    static constexpr std::size_t MAX_SIZE = 262144;   // bytes after the encapsulation header
    static constexpr std::size_t MAX_CLASS_ID = 256;  // characters of message_class_id
    static constexpr std::size_t MAX_MESSAGE_DATA = 64;

    MessageIdentity message_identity;
    MessageIdentity related_message_identity;
    rtps::Guid destination_participant_guid;
    rtps::Guid destination_endpoint_guid;
    rtps::Guid source_endpoint_guid;
    std::string message_class_id;
    std::vector<DataHolder> message_data;

    // The CDR little-endian body, without encapsulation header: each identity as its 16 GUID
    // bytes, padding to 8 and the sequence number as a little-endian i64; the three GUIDs;
    // message_class_id; the count of message_data and each holder, 4-aligned.
    //
    // Errors, the same the decoder gives for what it would refuse: MessageStringAboveCap
    // (class id above 256 characters), MessageNonUtf8, MessageDataTooLong (above 64 holders),
    // the holders' own errors (token::encode), TokenPayloadExceedsCap when a holder starts more
    // than 65536 bytes before the end of the message, MessagePayloadExceedsCap above 262144
    // bytes in all; and MessageStringInnerNul for a class id holding a 0 byte.
    [[nodiscard]] MessageResult<common::Bytes> to_cdr_le() const;

    // Decodes a body (after the encapsulation header). Bytes after the last holder are ignored.
    // Errors: MessagePayloadExceedsCap (longer than 262144 bytes), MessageTruncated,
    // MessageZeroLengthString, MessageStringAboveCap, MessageMissingNul, MessageNonUtf8,
    // MessageDataTooLong, and the errors of token::decode_consumed for each holder, which is
    // given everything from its start to the end of the body.
    [[nodiscard]] static MessageResult<ParticipantGenericMessage> from_cdr_le(
        common::ByteView body);

    friend bool operator==(const ParticipantGenericMessage&,
                           const ParticipantGenericMessage&) = default;
};

// CDR_LE, options 0: the only encapsulation the builtin endpoints write and accept.
inline constexpr std::uint8_t CDR_LE_ENCAPSULATION[4] = {0x00, 0x01, 0x00, 0x00};

// A sample payload: the CDR_LE encapsulation header followed by to_cdr_le(). Its errors.
[[nodiscard]] MessageResult<common::Bytes> encode_generic_message(
    const ParticipantGenericMessage& message);

// A sample payload as the builtin endpoints receive it. Errors: EncapsulationTruncated (fewer
// than 4 bytes), EncapsulationNotCdrLe (anything but 00 01; the options are not looked at), then
// those of from_cdr_le.
[[nodiscard]] MessageResult<ParticipantGenericMessage> decode_generic_message(
    common::ByteView payload);

}  // namespace halvora::dds_security
