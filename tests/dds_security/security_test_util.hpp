#pragma once
// Helpers for the dds_security tests: the captured Fast DDS handshake and ways to build
// messages and holders.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "dds_security/generic_message.hpp"
#include "dds_security/token.hpp"
#include "rtps/datagram.hpp"

namespace halvora::dds_security {

inline void PrintTo(const MessageError& e, std::ostream* os) {
    *os << e.message();
}

}  // namespace halvora::dds_security

namespace halvora::dds_security::testing {

// The error a result holds, or nothing when it holds a value: compare it with
// EXPECT_EQ(error_of(r), err(Kind::...)) so that an unexpected success fails the test.
template <typename R>
std::optional<MessageError> error_of(const R& r) {
    if (r) return std::nullopt;
    return r.error();
}

inline std::optional<MessageError> err(MessageError::Kind kind) {
    return MessageError{kind};
}

inline std::filesystem::path fixtures_dir() {
    return std::filesystem::path(HALVORA_FIXTURES_DIR) / "security";
}

inline std::optional<common::Bytes> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return common::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The captured handshake, in the order it ran.
inline const std::vector<std::string>& handshake_fixtures() {
    static const std::vector<std::string> names{"fastdds-handshake-request.bin",
                                                "fastdds-handshake-reply.bin",
                                                "fastdds-handshake-final.bin"};
    return names;
}

// The payload of the first DATA in a datagram, or nothing.
inline std::optional<common::Bytes> first_data_payload(const common::Bytes& datagram) {
    auto parsed = rtps::decode_datagram(common::ByteView(datagram));
    if (!parsed) return std::nullopt;
    for (const auto& sm : parsed->submessages) {
        if (const auto* d = std::get_if<rtps::DataSubmessage>(&sm)) {
            const common::ByteView v = d->serialized_payload.view();
            return common::Bytes(v.begin(), v.end());
        }
    }
    return std::nullopt;
}

inline common::Bytes bytes_of_text(std::string_view s) {
    const common::ByteView v = common::as_bytes(s);
    return common::Bytes(v.begin(), v.end());
}

inline rtps::Guid guid(std::uint8_t seed, std::array<std::uint8_t, 4> entity) {
    rtps::Guid g;
    for (std::size_t i = 0; i < 12; ++i)
        g.prefix.bytes[i] = static_cast<std::uint8_t>(seed + i);
    g.entity_id.entity_key = {entity[0], entity[1], entity[2]};
    g.entity_id.entity_kind = entity[3];
    return g;
}

// A handshake-like message with one holder of the given shape.
inline ParticipantGenericMessage sample_message() {
    ParticipantGenericMessage m;
    m.message_identity = {guid(0x10, {0x00, 0x02, 0x01, 0xC3}), 7};
    m.related_message_identity = {guid(0x40, {0x00, 0x02, 0x01, 0xC3}), 3};
    m.destination_participant_guid = guid(0x40, {0x00, 0x00, 0x01, 0xC1});
    m.message_class_id = std::string(GMCLASSID_SECURITY_AUTH_HANDSHAKE);
    DataHolder h;
    h.class_id = "DDS:Auth:PKI-DH:1.0+Req";
    h.properties = {{"dds.cert.sn", "/C=XX/O=Test/CN=pub"}, {"", ""}};
    h.binary_properties = {{"c.id", bytes_of_text("-----BEGIN CERTIFICATE-----")},
                           {"challenge1", common::Bytes(32, 0xA5)},
                           {"odd", common::Bytes{1, 2, 3}},
                           {"empty", {}}};
    m.message_data.push_back(std::move(h));
    return m;
}

}  // namespace halvora::dds_security::testing
