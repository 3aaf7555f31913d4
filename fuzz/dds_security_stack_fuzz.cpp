// The secure builtin endpoints fed untrusted datagrams, as the runtime's metatraffic loop feeds
// them: routing, fragment assembly on the stateless and volatile readers, generic message
// decoding and the handshake with a plugin that answers. The stack is the second participant of
// the captured Fast DDS handshake, with the first one and a participant of ours matched. Must
// never crash and never hold more than its limits allow.
//
// Input: a whole RTPS datagram (the captured fixtures are seeds), or records of
// [op][len lo][len hi][len bytes], each a datagram. op bits 0-2: tenths of a second the clock
// moves first; bit 3: write a key exchange first; bit 4: poll after.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dds_security/builtin_stack.hpp"
#include "dds_security/token.hpp"

using namespace halvora;
using namespace halvora::dds_security;

namespace {

const rtps::GuidPrefix FASTDDS_FIRST{
    {0xc0, 0x34, 0x84, 0xcd, 0xb9, 0x56, 0x09, 0x42, 0xf9, 0xc9, 0x21, 0x6b}};
const rtps::GuidPrefix FASTDDS_SECOND{
    {0xf8, 0xc2, 0xa5, 0x8c, 0xec, 0x45, 0x8f, 0x37, 0x92, 0xf6, 0x4b, 0x6e}};
const rtps::GuidPrefix OURS{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};

common::Bytes token(const char* class_id) {
    DataHolder h;
    h.class_id = class_id;
    h.binary_properties = {{"challenge", common::Bytes(32, 0xC5)}};
    auto bytes = token::encode(h);
    if (!bytes) std::abort();
    return *bytes;
}

// Answers a request, finishes on a reply or a final message, refuses anything else.
class Plugin : public AuthenticationPlugin {
  public:
    Result<common::Bytes, std::string> begin_handshake_request(const HandshakeRequest&) override {
        return token("Fuzz+Req");
    }
    Result<HandshakeStep, std::string> process_handshake(
        const rtps::Guid&, const ParticipantGenericMessage& message) override {
        if (message.message_data.empty()) return unexpected(std::string("no token"));
        const std::string& c = message.message_data[0].class_id;
        auto ends = [&](const char* s) {
            const std::size_t n = std::strlen(s);
            return c.size() >= n && c.compare(c.size() - n, n, s) == 0;
        };
        if (ends("+Req")) return HandshakeStep{token("Fuzz+Reply"), false};
        if (ends("+Reply")) return HandshakeStep{token("Fuzz+Final"), true};
        if (ends("+Final")) return HandshakeStep{std::nullopt, true};
        return unexpected(std::string("unexpected token"));
    }
};

rtps::ParticipantBuiltinTopicData participant(const rtps::GuidPrefix& prefix, std::uint16_t port) {
    rtps::ParticipantBuiltinTopicData p;
    p.participant_guid = {prefix, rtps::ENTITYID_PARTICIPANT};
    p.builtin_endpoint_set = SECURE_MESSAGE_ENDPOINTS;
    p.metatraffic_unicast_locator = rtps::Locator::udpv4({127, 0, 0, 1}, port);
    p.identity_token = token("Fuzz");
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Plugin plugin;
    SecurityStackConfig config;
    config.local_participant_guid = {FASTDDS_SECOND, rtps::ENTITYID_PARTICIPANT};
    auto stack = SecurityBuiltinStack::create(config, &plugin);
    if (!stack) std::abort();
    for (const auto& p : {participant(FASTDDS_FIRST, 7410), participant(OURS, 7412)}) {
        stack->handle_remote_endpoints(p);
        if (!stack->begin_handshake_with(p, {})) std::abort();
    }
    const StatelessReaderLimits& limits = config.stateless_limits;
    common::Instant now;
    std::int64_t keys = 0;

    auto feed = [&](common::ByteView bytes) {
        auto parsed = rtps::decode_datagram(bytes);
        if (!parsed) return;
        SecureInbound in = stack->handle_datagram(*parsed, now);
        // Handshakes exist only with matched peers, whatever the messages claim.
        if (stack->handshakes().size() > 2) std::abort();
        if (stack->stateless_reader().assembling_writers() > limits.max_assembling_writers ||
            stack->stateless_reader().pending_samples() >
                limits.max_assembling_writers * limits.max_pending_per_writer) {
            std::abort();
        }
        for (const auto& m : in.volatile_messages) {
            const rtps::Guid& to = m.message.destination_participant_guid;
            if (to != stack->local_participant_guid() && to != rtps::Guid{}) std::abort();
        }
    };

    if (size >= 4 && std::memcmp(data, "RTPS", 4) == 0) {
        feed(common::ByteView(data, size));
        (void)stack->poll(now + std::chrono::seconds(1));
        return 0;
    }
    std::size_t at = 0;
    while (size - at >= 3) {
        const std::uint8_t op = data[at];
        const std::size_t len = std::size_t{data[at + 1]} | std::size_t{data[at + 2]} << 8;
        at += 3;
        const std::size_t n = std::min(len, size - at);
        now = now + std::chrono::milliseconds(100 * (op & 7));
        if (op & 0x08) {
            ParticipantGenericMessage m;
            m.message_identity = {stack->volatile_writer().guid(), ++keys};
            m.message_class_id = std::string(GMCLASSID_SECURITY_PARTICIPANT_CRYPTO_TOKENS);
            (void)stack->write_volatile(m);
        }
        feed(common::ByteView(data + at, n));
        at += n;
        if (op & 0x10) (void)stack->poll(now);
    }
    return 0;
}
