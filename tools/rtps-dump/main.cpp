// rtps-dump: looks at captured RTPS traffic.
//
//   rtps-dump <file>...
//
// Each file holds one RTPS datagram. For each file one line
//   <path>: ok <n> submessages: <Kind,Kind,...>
// or
//   <path>: error <what the decoder refused>
// and then, indented, the SPDP participant and SEDP publication/subscription records found in
// DATA payloads. Exit code 0 when every file decoded, 1 otherwise.

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "rtps/datagram.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"

namespace {

using namespace halvora;
using namespace halvora::rtps;

// Renders a locator as text: the IPv4 kinds print only the last four of the sixteen address bytes,
// the IPv6 kinds print all sixteen as eight colon-separated hex groups, and every other kind falls
// through to a generic kind-and-port form.
std::string format_locator(const Locator& l) {
    char buf[96];
    const auto& a = l.address;
    switch (l.kind) {
        case LocatorKind::UdpV4:
        case LocatorKind::Tcpv4:
            std::snprintf(buf, sizeof buf, "%s:%u.%u.%u.%u:%u",
                          l.kind == LocatorKind::UdpV4 ? "udpv4" : "tcpv4", a[12], a[13], a[14],
                          a[15], l.port);
            return buf;
        case LocatorKind::UdpV6:
        case LocatorKind::Tcpv6: {
            std::string out = l.kind == LocatorKind::UdpV6 ? "udpv6:[" : "tcpv6:[";
            // Consumes the address two bytes per step; only the first group omits the leading
            // colon, so there is no stray separator after the bracket.
            for (std::size_t i = 0; i < 16; i += 2) {
                std::snprintf(buf, sizeof buf, i == 0 ? "%02x%02x" : ":%02x%02x", a[i], a[i + 1]);
                out += buf;
            }
            return out + "]:" + std::to_string(l.port);
        }
        case LocatorKind::Invalid:
        case LocatorKind::Reserved:
        case LocatorKind::Shm:
        case LocatorKind::Uds:
        case LocatorKind::Tsn:
            break;
    }
    // Reached for the listed non-IP kinds and for any kind value outside the enumerators; the kind
    // is printed numerically.
    std::snprintf(buf, sizeof buf, "kind %d port %u", static_cast<int>(l.kind), l.port);
    return buf;
}

std::string format_vendor(const VendorId& v) {
    // Eight bytes hold the five characters of "xx.xx" plus the terminator.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x.%02x", v.bytes[0], v.bytes[1]);
    return buf;
}

const char* reliability_name(ReliabilityKind k) {
    switch (k) {
        case ReliabilityKind::BestEffort:
            return "best-effort";
        case ReliabilityKind::Reliable:
            return "reliable";
    }
    // Covers values outside the two enumerators, which a switch over an enum class can still
    // receive.
    return "unknown";
}

const char* durability_name(DurabilityKind k) {
    switch (k) {
        case DurabilityKind::Volatile:
            return "volatile";
        case DurabilityKind::TransientLocal:
            return "transient-local";
        case DurabilityKind::Transient:
            return "transient";
        case DurabilityKind::Persistent:
            return "persistent";
    }
    return "unknown";
}

// Names printed with user-controlled bytes: quote them and escape anything unprintable, so
// that a hostile topic name cannot forge further output lines or terminal sequences.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

enum class Topic { Participant, Publication, Subscription };

// Only the three builtin discovery writers map to a topic; data from any other writer yields
// nullopt and is not printed.
std::optional<Topic> builtin_topic(const EntityId& writer) {
    if (writer == ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER) return Topic::Participant;
    if (writer == ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER) return Topic::Publication;
    if (writer == ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER) return Topic::Subscription;
    return std::nullopt;
}

const char* topic_label(Topic t) {
    switch (t) {
        case Topic::Participant:
            return "SPDP participant";
        case Topic::Publication:
            return "SEDP publication";
        case Topic::Subscription:
            return "SEDP subscription";
    }
    // Returned only for a value outside the three enumerators.
    return "";
}

// A dispose or unregister names its instance by the key hash (which is the GUID for the
// builtin topics) or by a serialized key holding the GUID parameter.
void print_key_only(Topic topic, const DataSubmessage& d) {
    // The key hash in the inline QoS is tried first, and only a value of exactly 16 bytes is
    // accepted as a GUID.
    std::optional<Guid> guid;
    if (d.inline_qos) {
        if (const auto* hash = d.inline_qos->find(0x0070); hash && hash->value.size() == 16) {
            std::array<std::uint8_t, 16> raw{};
            std::copy(hash->value.begin(), hash->value.end(), raw.begin());
            guid = Guid::from_bytes(raw);
        }
    }
    auto key = d.serialized_payload.view();
    // Falls back to the serialized key only when no GUID came from the hash; the four-byte header
    // is checked and then skipped, and its second byte chooses the flag passed to the parameter
    // list parser.
    if (!guid && key.size() >= 4 && key[0] == 0x00 && (key[1] == 0x02 || key[1] == 0x03)) {
        auto list = ParameterList::from_bytes(key.subspan(4), key[1] == 0x03);
        // Participants carry their GUID under a different parameter id than publication and
        // subscription endpoints.
        const std::uint16_t pid =
            topic == Topic::Participant ? PID_PARTICIPANT_GUID : PID_ENDPOINT_GUID;
        if (const auto* p = list ? list->find(pid) : nullptr; p && p->value.size() == 16) {
            std::array<std::uint8_t, 16> raw{};
            std::copy(p->value.begin(), p->value.end(), raw.begin());
            guid = Guid::from_bytes(raw);
        }
    }
    // Prints "(no key)" when neither source produced a 16-byte GUID.
    std::printf("  %s %s disposed or unregistered\n", topic_label(topic),
                guid ? to_hex(*guid).c_str() : "(no key)");
}

void print_record(const DataSubmessage& d) {
    auto topic = builtin_topic(d.writer_id);
    if (!topic) return;
    // A key-only submessage or an empty payload carries no full record, so it is reported as a
    // dispose or unregister instead of being parsed.
    if (d.key_flag || d.serialized_payload.empty()) {
        print_key_only(*topic, d);
        return;
    }
    auto payload = d.serialized_payload.view();
    switch (*topic) {
        case Topic::Participant: {
            auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
            if (!p) {
                std::printf("  SPDP participant: error %s\n", p.error().message().c_str());
                return;
            }
            std::string locators;
            // Appends each locator that is present, inserting ", " only after the first, so absent
            // locators leave no gap in the list.
            auto add = [&](const char* role, const std::optional<Locator>& l) {
                if (!l) return;
                locators +=
                    std::string(locators.empty() ? "" : ", ") + role + " " + format_locator(*l);
            };
            add("default-unicast", p->default_unicast_locator);
            add("default-multicast", p->default_multicast_locator);
            add("metatraffic-unicast", p->metatraffic_unicast_locator);
            add("metatraffic-multicast", p->metatraffic_multicast_locator);
            std::printf("  SPDP participant %s vendor %s locators: %s\n",
                        to_hex(p->participant_guid).c_str(), format_vendor(p->vendor_id).c_str(),
                        locators.empty() ? "none" : locators.c_str());
            return;
        }
        case Topic::Publication: {
            auto w = PublicationBuiltinTopicData::from_pl_cdr_le(payload);
            if (!w) {
                std::printf("  SEDP publication: error %s\n", w.error().message().c_str());
                return;
            }
            // Topic and type names come from the wire and go through quoted; the GUID and enum
            // names are produced by this program.
            std::printf("  SEDP publication %s topic %s type %s reliability %s durability %s\n",
                        to_hex(w->endpoint_guid).c_str(), quoted(w->topic_name).c_str(),
                        quoted(w->type_name).c_str(), reliability_name(w->reliability),
                        durability_name(w->durability));
            return;
        }
        case Topic::Subscription: {
            // A parse failure is printed on its own indented line but does not make the file count
            // as failed, since dump only looks at the datagram decode.
            auto r = SubscriptionBuiltinTopicData::from_pl_cdr_le(payload);
            if (!r) {
                std::printf("  SEDP subscription: error %s\n", r.error().message().c_str());
                return;
            }
            std::printf("  SEDP subscription %s topic %s type %s reliability %s durability %s\n",
                        to_hex(r->endpoint_guid).c_str(), quoted(r->topic_name).c_str(),
                        quoted(r->type_name).c_str(), reliability_name(r->reliability),
                        durability_name(r->durability));
            return;
        }
    }
}

// Decodes and prints one file; false when it could not be read or decoded.
bool dump(const char* path) {
    // Opened in binary mode so that no byte of the datagram is translated while it is read.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("%s: error cannot read the file\n", path);
        return false;
    }
    // Reads the whole file into one buffer; the extra parentheses keep the declaration from being
    // parsed as a function.
    common::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = decode_datagram(common::share_bytes(std::move(bytes)));
    if (!decoded) {
        std::printf("%s: error %s\n", path, decoded.error().message().c_str());
        return false;
    }
    std::string kinds;
    // First pass builds the comma-separated list of kinds for the summary line.
    for (const auto& s : decoded->submessages) {
        if (!kinds.empty()) kinds += ',';
        kinds += submessage_kind_name(s);
    }
    std::printf("%s: ok %zu submessages: %s\n", path, decoded->submessages.size(), kinds.c_str());
    // Second pass prints the discovery records beneath the summary; only DATA submessages are
    // examined.
    for (const auto& s : decoded->submessages) {
        if (const auto* d = std::get_if<DataSubmessage>(&s)) print_record(*d);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Without any file argument, usage goes to stderr and the exit code is 1.
    if (argc < 2) {
        std::fprintf(stderr, "usage: rtps-dump <file>...\n");
        return 1;
    }
    bool all_ok = true;
    // dump is called before the && so that every file is processed even after an earlier failure;
    // written the other way round, short-circuiting would skip the remaining files.
    for (int i = 1; i < argc; ++i)
        all_ok = dump(argv[i]) && all_ok;
    return all_ok ? 0 : 1;
}
