#pragma once
// Two secure builtin stacks joined by an in-memory link: every datagram one of them returns is
// decoded and its submessages are routed to the other's endpoints as the runtime would route
// them. A fake authentication plugin runs a three-message handshake.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "dds_security/builtin_stack.hpp"
#include "rtps/datagram.hpp"
#include "security_test_util.hpp"

namespace halvora::dds_security::testing {

inline rtps::GuidPrefix prefix_of(std::uint8_t n) {
    rtps::GuidPrefix p;
    p.bytes[0] = 0x01;
    p.bytes[1] = 0xF0;
    p.bytes[11] = n;
    return p;
}

inline rtps::ParticipantBuiltinTopicData participant(std::uint8_t n, std::uint32_t endpoints) {
    rtps::ParticipantBuiltinTopicData p;
    p.participant_guid = {prefix_of(n), rtps::ENTITYID_PARTICIPANT};
    p.builtin_endpoint_set = endpoints;
    p.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, 7410u + n);
    p.identity_token = common::Bytes{};
    return p;
}

inline common::Bytes token_bytes(const std::string& class_id) {
    DataHolder h;
    h.class_id = class_id;
    h.binary_properties = {{"challenge", common::Bytes(32, 0xC5)},
                           // Large enough that a handshake message needs fragments.
                           {"c.id", common::Bytes(2000, 0x2D)}};
    return *token::encode(h);
}

// Request -> Reply -> Final, as the PKI-DH plugin runs it; counts what it was asked.
class FakePlugin : public AuthenticationPlugin {
  public:
    Result<common::Bytes, std::string> begin_handshake_request(
        const HandshakeRequest& request) override {
        ++requests;
        last_request = request;
        if (refuse) return unexpected(std::string("no identity"));
        return token_bytes("Fake:1.0+Req");
    }

    Result<HandshakeStep, std::string> process_handshake(
        const rtps::Guid&, const ParticipantGenericMessage& message) override {
        ++processed;
        const std::string& cls = message.message_data.at(0).class_id;
        if (cls == "Fake:1.0+Req") return HandshakeStep{token_bytes("Fake:1.0+Reply"), false};
        if (cls == "Fake:1.0+Reply") {
            completed = true;
            return HandshakeStep{token_bytes("Fake:1.0+Final"), true};
        }
        if (cls == "Fake:1.0+Final") {
            completed = true;
            return HandshakeStep{std::nullopt, true};
        }
        return unexpected(std::string("unexpected token ") + cls);
    }

    int requests = 0;
    int processed = 0;
    bool completed = false;
    bool refuse = false;
    HandshakeRequest last_request;
};

// What one side received, by endpoint.
struct Inbox {
    std::vector<ReceivedMessage> stateless;
    std::vector<ReceivedMessage> volatile_secure;
    std::vector<MessageError> errors;
};

// Routes `datagrams` (sent by `from`) into `to`, as the runtime's receive loop does, and feeds
// handshake messages to its plugin. Returns what `to` sent in answer.
inline std::vector<rtps::OutboundDatagram> deliver(
    const std::vector<rtps::OutboundDatagram>& datagrams, SecurityBuiltinStack& to, Inbox& inbox,
    common::Instant now) {
    std::vector<rtps::OutboundDatagram> answers;
    auto take = [&](auto result) {
        for (auto& r : result) {
            if (r) {
                inbox.volatile_secure.push_back(std::move(*r));
            } else {
                inbox.errors.push_back(r.error());
            }
        }
    };
    auto stateless = [&](Result<std::optional<ReceivedMessage>, MessageError> r) {
        if (!r) {
            inbox.errors.push_back(r.error());
            return;
        }
        if (!*r) return;
        inbox.stateless.push_back(**r);
        auto answer = to.handle_handshake_message(**r, now);
        EXPECT_TRUE(answer) << answer.error().message();
        if (answer) answers.insert(answers.end(), answer->begin(), answer->end());
    };
    for (const auto& d : datagrams) {
        auto parsed = rtps::decode_datagram(common::ByteView(d.bytes));
        EXPECT_TRUE(parsed) << parsed.error().message();
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            if (const auto* data = std::get_if<rtps::DataSubmessage>(&sm)) {
                const rtps::Guid writer{parsed->guid_prefix, data->writer_id};
                if (data->writer_id == ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER) {
                    stateless(to.handle_stateless_data(writer, *data, now));
                } else {
                    take(to.handle_volatile_data(writer, *data));
                }
            } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&sm)) {
                const rtps::Guid writer{parsed->guid_prefix, frag->writer_id};
                if (frag->writer_id == ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER) {
                    stateless(to.handle_stateless_data_frag(writer, *frag, now));
                } else {
                    take(to.handle_volatile_data_frag(writer, *frag, now));
                }
            } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sm)) {
                take(to.handle_volatile_heartbeat({parsed->guid_prefix, hb->writer_id}, *hb, now));
            } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sm)) {
                take(to.handle_volatile_gap({parsed->guid_prefix, gap->writer_id}, *gap));
            } else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sm)) {
                to.handle_volatile_acknack({parsed->guid_prefix, ack->reader_id}, *ack);
            } else if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&sm)) {
                to.handle_volatile_nackfrag({parsed->guid_prefix, nack->reader_id}, *nack);
            }
        }
    }
    return answers;
}

}  // namespace halvora::dds_security::testing
