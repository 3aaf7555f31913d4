#pragma once
// Two secure builtin stacks joined by an in-memory link: every datagram one of them returns is
// decoded and its submessages are routed to the other's endpoints as the runtime would route
// them. A fake authentication plugin runs a three-message handshake.

#include <gtest/gtest.h>

#include <deque>
#include <string>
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

// Hands `datagrams` (sent by another stack) to `to` as the runtime's receive loop does, which
// feeds handshake messages to its plugin. Returns what `to` sent in answer.
inline std::vector<rtps::OutboundDatagram> deliver(
    const std::vector<rtps::OutboundDatagram>& datagrams, SecurityBuiltinStack& to, Inbox& inbox,
    common::Instant now) {
    std::vector<rtps::OutboundDatagram> answers;
    for (const auto& d : datagrams) {
        auto parsed = rtps::decode_datagram(common::ByteView(d.bytes));
        EXPECT_TRUE(parsed) << parsed.error().message();
        if (!parsed) continue;
        SecureInbound in = to.handle_datagram(*parsed, now);
        EXPECT_GT(in.submessages, 0u) << "a datagram for nobody";
        for (const auto& f : in.failures)
            ADD_FAILURE() << f.message();
        for (auto& m : in.handshakes)
            inbox.stateless.push_back(std::move(m));
        for (auto& m : in.volatile_messages)
            inbox.volatile_secure.push_back(std::move(m));
        for (auto& e : in.malformed)
            inbox.errors.push_back(e);
        for (auto& a : in.out)
            answers.push_back(std::move(a));
    }
    return answers;
}

}  // namespace halvora::dds_security::testing
