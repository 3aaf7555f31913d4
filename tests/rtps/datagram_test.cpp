/*
 * Tests the RTPS datagram decoder and the DATA datagram encoder, first on hand-built bytes and
 * then on every captured fixture. header and submessage assemble wire bytes, with submessage
 * writing the 16-bit length in the byte order the E flag (0x01) picks and letting a test force a
 * wrong length. Table-driven cases check framing and the exact WireError each malformed message
 * yields. For the captures, parse_description splits the index's text into kind, id, key=value and
 * bare-word parts, which check_against_description compares field by field with the decoded
 * submessages. A last test re-encodes every decoded submessage and reads it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <string>

#include "rtps/datagram.hpp"
#include "wire_test_util.hpp"

namespace halvora::rtps {
namespace {

using common::Bytes;
using testing::bytes;
using testing::concat;

// Prefix the hand-built headers carry; the golden test reads it back unchanged.
const GuidPrefix PREFIX{{0x01, 0xF0, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}};

// 20 bytes: "RTPS", the version, the two vendor bytes the golden test expects to read as
// VENDOR_ID_HALVORA, then the 12-byte prefix.
Bytes header(std::uint8_t major = 2, std::uint8_t minor = 5) {
    Bytes h = bytes({'R', 'T', 'P', 'S', major, minor, 0x01, 0xF0});
    h.insert(h.end(), PREFIX.bytes.begin(), PREFIX.bytes.end());
    return h;
}

// Writes id, flags, a 16-bit length and the body. With the E flag the length goes little-endian,
// so 28 becomes 1C 00, otherwise 00 1C. length overrides body.size(), letting cases claim 0 or
// more bytes than they carry.
Bytes submessage(std::uint8_t id, std::uint8_t flags, const Bytes& body,
                 std::optional<std::uint16_t> length = std::nullopt) {
    std::uint16_t len = length.value_or(static_cast<std::uint16_t>(body.size()));
    Bytes out = bytes({id, flags});
    if (flags & 0x01) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)});
    } else {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A HEARTBEAT body as the encoder itself writes it, from the SEDP publications writer, so framing
// cases need no hand-written bytes.
Bytes heartbeat_body(SequenceNumber last = 1) {
    HeartbeatSubmessage h;
    h.writer_id = ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
    h.first_sn = 1;
    h.last_sn = last;
    h.count = 1;
    Bytes b;
    h.write_body(b);
    return b;
}

// Names of the decoded submessages in wire order, for comparing a whole datagram at once.
std::vector<std::string> kinds(const ParsedDatagram& d) {
    std::vector<std::string> out;
    for (const auto& s : d.submessages)
        out.emplace_back(submessage_kind_name(s));
    return out;
}

TEST(DecodeDatagram, GoldenInfoTsAndDataMessage) {
    // clang-format off
    Bytes wire = concat({header(), bytes({
        0x09, 0x01, 0x08, 0x00,                          // INFO_TS, E, 8 bytes
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // 16.5 s
        0x15, 0x05, 0x1C, 0x00,                          // DATA, E|D, 28 bytes
        0x00, 0x00, 0x10, 0x00,                          // extraFlags, octetsToInlineQos
        0x00, 0x00, 0x00, 0x00,                          // readerId UNKNOWN
        0x00, 0x00, 0x01, 0x03,                          // writerId
        0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00,  // writerSN 42
        0x00, 0x01, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF,  // CDR_LE payload
    })});
    // clang-format on
    auto shared = common::share_copy(wire);
    // Passing the shared buffer lets the DATA payload point into it rather than into a copy; the
    // buffer check below relies on that.
    auto d = decode_datagram(shared);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->protocol_version, PROTOCOL_VERSION_2_5);
    EXPECT_EQ(d->vendor_id, VENDOR_ID_HALVORA);
    EXPECT_EQ(d->guid_prefix, PREFIX);
    ASSERT_EQ(kinds(*d), (std::vector<std::string>{"InfoTimestamp", "Data"}));
    EXPECT_EQ(std::get<InfoTimestamp>(d->submessages[0]).timestamp, (Time{16, 0x80000000u}));
    const auto& data = std::get<DataSubmessage>(d->submessages[1]);
    EXPECT_EQ(data.writer_sn, 42);
    EXPECT_EQ(data.writer_id, (EntityId{{0, 0, 1}, 0x03}));
    EXPECT_EQ(data.serialized_payload.buffer(), shared);  // no copy of the payload
    // The 28-byte body is 4 bytes of extraFlags and octetsToInlineQos, 4 readerId, 4 writerId, 8
    // SN and 8 payload, so the payload is the last 8 bytes; octetsToInlineQos 16 skips exactly the
    // ids and SN.
    EXPECT_EQ(data.serialized_payload.offset(), wire.size() - 8);
    EXPECT_EQ(data.serialized_payload.size(), 8u);

    // Our encoder writes the same DATA the same way.
    auto encoded = encode_data_datagram(PREFIX, PROTOCOL_VERSION_2_5, VENDOR_ID_HALVORA,
                                        std::span<const DataSubmessage>(&data, 1));
    ASSERT_TRUE(encoded.has_value());
    // wire.begin() + 32 skips the 20-byte header and the 12-byte INFO_TS, so the expected output
    // is the header and the DATA alone.
    EXPECT_EQ(*encoded, concat({header(), Bytes(wire.begin() + 32, wire.end())}));
}

TEST(DecodeDatagram, FramingRules) {
    auto hb = heartbeat_body();
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<std::string> kinds;
    };
    // Flag 0x03 on INFO_TS is E plus invalidate, which allows an empty body; a length of 0 on a
    // last HEARTBEAT makes the body run to the message end; PAD decodes as Unknown; 0x80 is
    // HEADER_EXTENSION only from 2.5 on and only first; id 0x30 with flags 0x01 lacks the 0x80
    // must-understand bit, so it is skipped as Unknown.
    const Case cases[] = {
        {"header only", header(), {}},
        {"last submessage with length 0 takes the rest",
         concat({header(), submessage(0x07, 0x01, hb, 0)}),
         {"Heartbeat"}},
        {"big-endian submessage header",
         concat({header(), submessage(0x0E, 0x00, Bytes(12, 0)), submessage(0x07, 0x01, hb)}),
         {"InfoDestination", "Heartbeat"}},
        {"INFO_TS invalidate with length 0 is empty and decoding goes on",
         concat({header(), submessage(0x09, 0x03, {}, 0), submessage(0x07, 0x01, hb)}),
         {"InfoTimestamp", "Heartbeat"}},
        {"PAD with length 0 is empty",
         concat({header(), submessage(0x01, 0x01, {}), submessage(0x07, 0x01, hb)}),
         {"Unknown", "Heartbeat"}},
        {"0x80 below 2.5 is an unknown submessage",
         concat({header(2, 4), submessage(0x07, 0x01, hb), submessage(0x80, 0x01, Bytes(8, 0))}),
         {"Heartbeat", "Unknown"}},
        {"HEADER_EXTENSION first in 2.5",
         concat({header(), submessage(0x80, 0x03, bytes({0x40, 0, 0, 0})),
                 submessage(0x07, 0x01, hb)}),
         {"HeaderExtension", "Heartbeat"}},
        {"unknown id without must-understand is skipped",
         concat({header(), submessage(0x30, 0x01, Bytes(5, 0)), submessage(0x07, 0x01, hb)}),
         {"Unknown", "Heartbeat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_datagram(common::ByteView(c.wire));
        ASSERT_TRUE(d.has_value()) << d.error().message();
        EXPECT_EQ(kinds(*d), c.kinds);
    }
    // Decodes the skip case again to see that an Unknown keeps its id and flags; the table has
    // already asserted that it decodes.
    auto skipped = decode_datagram(common::ByteView(
        concat({header(), submessage(0x30, 0x01, Bytes(5, 0)), submessage(0x07, 0x01, hb)})));
    EXPECT_EQ(std::get<UnknownSubmessage>(skipped->submessages[0]),
              (UnknownSubmessage{0x30, 0x01}));
    auto he = decode_datagram(
        common::ByteView(concat({header(), submessage(0x80, 0x03, bytes({0x40, 0, 0, 0}))})));
    // 0x40 is the little-endian message length from the four-byte HE body, read because flag 0x02
    // is set.
    EXPECT_EQ(std::get<HeaderExtension>(he->submessages[0]).message_length, 0x40u);
}

TEST(DecodeDatagram, MalformedMessagesFailWhole) {
    auto hb = heartbeat_body();
    // A DATA body, sent below with E|Q: octetsToInlineQos 16, writer 00 00 01 03, SN 1, then
    // inline QoS whose first parameter id 0x4010 carries the 0x4000 must-understand bit but is not
    // known, followed by the sentinel.
    Bytes bad_qos_data =
        concat({bytes({0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 1, 0, 0, 0}),
                bytes({0x10, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})});
    struct Case {
        const char* name;
        Bytes wire;
        WireError error;
    };
    // In each unexpected_eof pair the first number is the bytes wanted and the second where
    // reading began: (29, 24) wants 29 body bytes after the 20-byte header and 4-byte submessage
    // header, while body errors such as (8, 0) count from the start of the body.
    const Case cases[] = {
        {"19 bytes",
         [] {
             Bytes h = header();
             h.pop_back();
             return h;
         }(),
         WireError::unexpected_eof(20, 0)},
        {"bad magic", concat({bytes({'R', 'T', 'P', 'X'}), Bytes(16, 0)}),
         WireError::invalid_magic({'R', 'T', 'P', 'X'})},
        {"3 trailing bytes", concat({header(), bytes({0x07, 0x01, 0x00})}),
         WireError::unexpected_eof(4, 20)},
        {"length beyond the message", concat({header(), submessage(0x07, 0x01, hb, 29)}),
         WireError::unexpected_eof(29, 24)},
        {"must-understand unknown id", concat({header(), submessage(0x30, 0x81, Bytes(4, 0))}),
         WireError::value_out_of_range("Unknown submessage id with must-understand flag")},
        {"HEADER_EXTENSION second in 2.5",
         concat({header(), submessage(0x07, 0x01, hb), submessage(0x80, 0x01, {})}),
         WireError::value_out_of_range(
             "HeaderExtension must appear directly after the RTPS header")},
        {"a bad body after a good one",
         concat({header(), submessage(0x07, 0x01, hb), submessage(0x06, 0x01, Bytes(7, 0))}),
         WireError::unexpected_eof(8, 0)},
        {"INFO_TS too short", concat({header(), submessage(0x09, 0x01, Bytes(4, 0))}),
         WireError::unexpected_eof(8, 0)},
        {"INFO_SRC too short", concat({header(), submessage(0x0C, 0x01, Bytes(19, 0))}),
         WireError::unexpected_eof(20, 0)},
        {"unknown must-understand inline QoS pid",
         concat({header(), submessage(0x15, 0x03, bad_qos_data)}),
         WireError::value_out_of_range("ParameterList contains unknown must-understand PID")},
        {"HE with an unknown must-understand parameter",
         concat({header(), submessage(0x80, 0x81, bytes({0x10, 0x40, 0, 0, 1, 0, 0, 0}))}),
         WireError::value_out_of_range("ParameterList contains unknown must-understand PID")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_datagram(common::ByteView(c.wire));
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), c.error);
    }
}

TEST(HeaderExtension, FieldsFollowTheirFlags) {
    // L, W, U, V, C = CRC-64, little-endian.
    Bytes body = bytes({0x40, 0,    0,    0,                   // message length
                        1,    0,    0,    0,    2, 0, 0, 0,    // timestamp
                        0xA1, 0xA2, 0xA3, 0xA4,                // uextension4
                        1,    2,    3,    4,    5, 6, 7, 8,    // wextension8
                        8,    7,    6,    5,    4, 3, 2, 1});  // CRC-64
    // E plus all five field flags in body order: 0x02 length, 0x04 timestamp, 0x08 uextension4,
    // 0x10 wextension8, and 0x40 for an 8-byte checksum.
    const std::uint8_t flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x40;
    auto he = HeaderExtension::decode_body(body, flags);
    ASSERT_TRUE(he.has_value()) << he.error().message();
    EXPECT_EQ(he->message_length, 0x40u);
    EXPECT_EQ(he->timestamp, (Time{1, 2}));
    EXPECT_EQ(he->uextension4, (std::array<std::uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4}));
    // The checksum bytes 08 07 06 05 04 03 02 01 are read little-endian.
    EXPECT_EQ(std::get<std::uint64_t>(he->checksum), 0x0102030405060708u);
    Bytes again;
    // write_body returns the flags its output needs, which must equal the ones decoded from.
    EXPECT_EQ(he->write_body(again), flags);
    EXPECT_EQ(again, body);

    struct Case {
        const char* name;
        Bytes body;
        std::uint8_t flags;
        WireError error;
    };
    // Checksum size follows bits 0x20 and 0x40: 0x20 alone takes 4 bytes, 0x40 alone 8 and both
    // 16, so 3 bytes under 0x21 and 15 under 0x61 fall short at offset 0. With only length set, 8
    // bytes leave 4 over, refused unless P (0x80) marks them as parameters.
    const Case cases[] = {
        {"too long", Bytes(MAX_HE_LENGTH + 1, 0), 0x81,
         WireError::value_out_of_range("HE body exceeds MAX_HE_LENGTH")},
        {"trailing bytes without P", Bytes(8, 0), 0x03,
         WireError::value_out_of_range("HE trailing bytes without P-flag")},
        {"timestamp cut", Bytes(10, 0), 0x07, WireError::unexpected_eof(8, 4)},
        {"MD5 cut", Bytes(15, 0), 0x61, WireError::unexpected_eof(16, 0)},
        {"CRC-32 cut", Bytes(3, 0), 0x21, WireError::unexpected_eof(4, 0)},
        {"parameters without sentinel", bytes({0x05, 0, 0, 0}), 0x81,
         WireError::unexpected_eof(4, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = HeaderExtension::decode_body(c.body, c.flags);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // Exactly MAX_HE_LENGTH is accepted: zero-length parameters of id 0 fill the body up to the 01
    // 00 00 00 sentinel in its last four bytes.
    Bytes exactly_max(MAX_HE_LENGTH, 0);
    exactly_max[MAX_HE_LENGTH - 4] = 0x01;  // a sentinel at the very end
    EXPECT_TRUE(HeaderExtension::decode_body(exactly_max, 0x81).has_value());
}

TEST(EncodeDataDatagram, RefusesBodiesBeyondSixteenBits) {
    DataSubmessage small;
    small.writer_sn = 1;
    // A DATA body is 20 fixed bytes (extraFlags and octetsToInlineQos, readerId, writerId, SN)
    // plus the payload, so 65535 - 20 fills 65535 exactly and one byte more needs 65536.
    small.serialized_payload = testing::slice(Bytes(65535 - 20, 1));
    DataSubmessage big = small;
    big.serialized_payload = testing::slice(Bytes(65535 - 19, 1));
    std::vector<DataSubmessage> ok{small, small};
    auto encoded = encode_data_datagram(PREFIX, PROTOCOL_VERSION_2_5, VENDOR_ID_HALVORA, ok);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), 20u + 2 * (4 + 65535));  // no limit on the whole message
    auto back = decode_datagram(common::ByteView(*encoded));
    ASSERT_TRUE(back.has_value());
    // Index 1 is the second DATA, whose header sits after the 65539 bytes of the first.
    EXPECT_EQ(std::get<DataSubmessage>(back->submessages[1]), small);
    std::vector<DataSubmessage> bad{small, big};
    EXPECT_EQ(encode_data_datagram(PREFIX, PROTOCOL_VERSION_2_5, VENDOR_ID_HALVORA, bad).error(),
              WireError::value_out_of_range("DATA submessage body exceeds u16::MAX"));
}

// The table is indexed by the ParsedSubmessage alternative index, so its order must follow that
// variant's; an Unknown returns its own stored id.
std::uint8_t wire_id(const ParsedSubmessage& s) {
    static constexpr std::uint8_t IDS[] = {0x15, 0x16, 0x07, 0x13, 0x06, 0x12, 0x08,
                                           0x80, 0x0C, 0x0F, 0x09, 0x00, 0x0E};
    if (auto* u = std::get_if<UnknownSubmessage>(&s)) return u->id;
    return IDS[s.index()];
}

std::string hex_id(const EntityId& id) {
    // 11 bytes hold "0x", eight hex digits and the terminator; wire bytes 00 00 03 c2 give
    // "0x000003c2", matching the id in the capture's parentheses.
    char buf[11];
    auto w = id.to_wire();
    std::snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x", w[0], w[1], w[2], w[3]);
    return buf;
}

std::int64_t num(std::string_view text) {
    // -1 stays when text does not begin with digits, since from_chars leaves v untouched on
    // failure; parsing stops at the first non-digit, so "336B" gives 336.
    std::int64_t v = -1;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// One submessage of a capture description, e.g. "ACKNACK(0x000003c2) base=1 nack=1 F":
// kind, the id in parentheses, key=value tokens and bare words.
struct Described {
    std::string kind;
    std::string id;
    std::map<std::string, std::string> values;
    std::vector<std::string> words;
    // The untrimmed part, shown by SCOPED_TRACE and searched for "iq=".
    std::string text;
};

std::vector<Described> parse_description(const std::string& description) {
    std::vector<Described> out;
    std::string part;
    std::istringstream parts(description);
    // Parts are split on ';' and text before a ": " is dropped. For "ACKNACK(0x000003c2) base=1
    // nack=1 F" the kind is ACKNACK, the id 0x000003c2, the values base and nack, and the only
    // word F. A repeated key keeps its last value.
    while (std::getline(parts, part, ';')) {
        Described d;
        d.text = part;
        if (auto colon = part.find(": "); colon != std::string::npos) part = part.substr(colon + 2);
        std::istringstream tokens(part);
        std::string token;
        tokens >> token;
        auto open = token.find('(');
        d.kind = token.substr(0, open);
        // Drops "(" and the token's last character, taken as ")"; a token without "(" leaves id
        // empty.
        if (open != std::string::npos) d.id = token.substr(open + 1, token.size() - open - 2);
        while (tokens >> token) {
            if (auto eq = token.find('='); eq != std::string::npos) {
                d.values[token.substr(0, eq)] = token.substr(eq + 1);
            } else {
                d.words.push_back(token);
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

// The i-th bare word or the value of a key, empty when the description lacks it.
std::string word(const Described& d, std::size_t i) {
    return i < d.words.size() ? d.words[i] : std::string();
}
std::string value(const Described& d, const std::string& key) {
    auto it = d.values.find(key);
    return it == d.values.end() ? std::string() : it->second;
}

bool has_word(const Described& d, std::string_view w) {
    return std::find(d.words.begin(), d.words.end(), w) != d.words.end();
}

// "a..b" as a pair.
std::pair<std::int64_t, std::int64_t> range(const std::string& text) {
    // "1..1" gives {1, 1}; each side goes through num, so a non-numeric side becomes -1.
    auto dots = text.find("..");
    return {num(std::string_view(text).substr(0, dots)),
            num(std::string_view(text).substr(dots + 2))};
}

// Cross-checks the fields the capture's description names ("HEARTBEAT(0x000003c2) 1..1",
// "ACKNACK(...) base=2 F", "DATA(p) sn=1 data PL_CDR_LE 336B", "DATA_FRAG(user) sn=3
// frag=11..20 fragsize=1344 sample=100008B", ...) with what we decoded. Returns how many
// submessages were checked.
int check_against_description(const ParsedDatagram& d, const std::string& description) {
    auto described = parse_description(description);
    EXPECT_EQ(described.size(), d.submessages.size());
    // A count mismatch fails once and checks nothing, since pairing by index would then compare
    // unrelated submessages.
    if (described.size() != d.submessages.size()) return 0;
    int checked = 0;
    for (std::size_t i = 0; i < described.size(); ++i) {
        const Described& e = described[i];
        SCOPED_TRACE(e.text);
        const auto& s = d.submessages[i];
        if (e.kind == "HEARTBEAT") {
            const auto& h = std::get<HeartbeatSubmessage>(s);
            EXPECT_EQ(hex_id(h.writer_id), e.id);
            // The first bare word is the "first..last" range, such as "1..1".
            EXPECT_EQ(range(word(e, 0)), std::pair(h.first_sn, h.last_sn));
            EXPECT_EQ(h.final_flag, has_word(e, "F"));
        } else if (e.kind == "ACKNACK") {
            const auto& a = std::get<AckNackSubmessage>(s);
            EXPECT_EQ(hex_id(a.writer_id), e.id);
            EXPECT_EQ(a.reader_sn_state.base, num(value(e, "base")));
            std::string listed;
            // Members are joined as "3,4,5" to compare with the nack value as written.
            for (auto sn : a.reader_sn_state.members()) {
                listed += (listed.empty() ? "" : ",") + std::to_string(sn);
            }
            const std::string nack = value(e, "nack");
            if (nack.ends_with("...")) {  // the capture shortened a long list
                EXPECT_TRUE(listed.starts_with(nack.substr(0, nack.size() - 3)));
            } else {
                EXPECT_EQ(listed, nack);
            }
            EXPECT_EQ(a.final_flag, has_word(e, "F"));
        } else if (e.kind == "DATA") {
            const auto& data = std::get<DataSubmessage>(s);
            EXPECT_EQ(data.writer_sn, num(value(e, "sn")));
            EXPECT_EQ(data.key_flag, word(e, 0) == "key");
            if (word(e, 0) == "no-payload") {
                EXPECT_TRUE(data.serialized_payload.empty());
            } else {
                // The capture gives the size without the 4-byte encapsulation header.
                EXPECT_EQ(static_cast<std::int64_t>(data.serialized_payload.size()),
                          num(word(e, 2)) + 4);
            }
            EXPECT_EQ(data.inline_qos.has_value(), e.text.find("iq=") != std::string::npos);
        } else if (e.kind == "DATA_FRAG") {
            const auto& f = std::get<DataFragSubmessage>(s);
            EXPECT_EQ(f.writer_sn, num(value(e, "sn")));
            const std::pair<std::int64_t, std::int64_t> frags{
                f.fragment_starting_num, f.fragment_starting_num + f.fragments_in_submessage - 1};
            EXPECT_EQ(range(value(e, "frag")), frags);
            EXPECT_EQ(f.fragment_size, num(value(e, "fragsize")));
            EXPECT_EQ(f.sample_size, num(value(e, "sample")));
        } else if (e.kind == "HEARTBEAT_FRAG") {
            const auto& h = std::get<HeartbeatFragSubmessage>(s);
            EXPECT_EQ(hex_id(h.writer_id), e.id);
            EXPECT_EQ(h.writer_sn, num(value(e, "sn")));
            EXPECT_EQ(h.last_fragment_num, num(value(e, "lastfrag")));
        } else if (e.kind == "NACK_FRAG") {
            const auto& n = std::get<NackFragSubmessage>(s);
            EXPECT_EQ(hex_id(n.writer_id), e.id);
            EXPECT_EQ(n.writer_sn, num(value(e, "sn")));
            const std::string at = word(e, 0);  // "frags@base/numBits"
            auto slash = at.find('/');
            // substr(6) skips "frags@", so "frags@3/2" gives base 3 and num_bits 2.
            EXPECT_EQ(n.fragment_number_state.base, num(at.substr(6, slash - 6)));
            EXPECT_EQ(n.fragment_number_state.num_bits, num(at.substr(slash + 1)));
        } else if (e.kind == "GAP") {
            const auto& g = std::get<GapSubmessage>(s);
            EXPECT_EQ(hex_id(g.writer_id), e.id);
            // Only the gap start is compared.
            EXPECT_EQ(range(word(e, 0)).first, g.gap_start);
        } else {
            // Kinds without checks here are not counted.
            continue;
        }
        ++checked;
    }
    return checked;
}

TEST(DecodeDatagram, EveryCapturedDatagramDecodesToTheSubmessagesTheCaptureShows) {
    auto rows = testing::load_fixture_index();
    // More than 500 rows keeps an empty or truncated index from passing with nothing checked.
    ASSERT_GT(rows.size(), 500u);
    int checked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        auto wire = testing::read_file(testing::fixtures_dir() / row.file);
        ASSERT_TRUE(wire.has_value());
        auto d = decode_datagram(common::share_copy(*wire));
        ASSERT_TRUE(d.has_value()) << d.error().message();
        std::vector<std::uint8_t> ids;
        for (const auto& s : d->submessages)
            ids.push_back(wire_id(s));
        EXPECT_EQ(ids, row.submessage_ids);
        EXPECT_EQ(std::to_string(d->protocol_version.major) + "." +
                      std::to_string(d->protocol_version.minor),
                  row.rtps_version);
        // The second vendor byte must match the capturing implementation the index names.
        EXPECT_EQ(d->vendor_id.bytes[1], row.source_impl == "cyclone" ? 0x10 : 0x0F);
        checked += check_against_description(*d, row.description);
    }
    // Most submessages name checkable fields; a parser that matched nothing would prove nothing.
    EXPECT_GT(checked, 500);
}

TEST(DecodeDatagram, CapturedSubmessagesReencodeToRecordsThatDecodeTheSame) {
    for (const auto& row : testing::load_fixture_index()) {
        SCOPED_TRACE(row.file);
        auto wire = testing::read_file(testing::fixtures_dir() / row.file);
        ASSERT_TRUE(wire.has_value());
        auto d = decode_datagram(common::ByteView(*wire));
        ASSERT_TRUE(d.has_value());
        for (const auto& s : d->submessages) {
            std::visit(
                [&](const auto& record) {
                    using R = std::decay_t<decltype(record)>;
                    // Every record except Unknown is written with write_body and read back.
                    // Requires-expressions pick at compile time whether write_body returns the
                    // flags or a result holding them, and whether read_body takes a shared slice
                    // or bytes; HeaderExtension uses decode_body instead. The reread record must
                    // equal the decoded one.
                    if constexpr (!std::is_same_v<R, UnknownSubmessage>) {
                        Bytes body;
                        std::uint8_t flags;
                        if constexpr (requires { record.write_body(body).has_value(); }) {
                            auto f = record.write_body(body);
                            ASSERT_TRUE(f.has_value());
                            flags = *f;
                        } else {
                            flags = record.write_body(body);
                        }
                        common::SharedSlice shared = testing::slice(body);
                        WireResult<R> again = [&] {
                            if constexpr (std::is_same_v<R, HeaderExtension>) {
                                return R::decode_body(body, flags);
                            } else if constexpr (requires { R::read_body(shared, flags); }) {
                                return R::read_body(shared, flags);
                            } else {
                                return R::read_body(body, flags);
                            }
                        }();
                        ASSERT_TRUE(again.has_value()) << again.error().message();
                        EXPECT_EQ(*again, record);
                    }
                },
                s);
        }
    }
}

}  // namespace
}  // namespace halvora::rtps
