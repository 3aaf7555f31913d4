/*
 * Encodes and decodes RTPS submessage bodies, plus the locators and sequence/fragment number
 * bitmap sets they embed. Every writer appends little-endian fields to a caller's byte buffer and
 * returns the header flag byte it derived from the record's fields. Every reader takes the header
 * flags, picks the byte order from E and the optional parts from the other bits, and walks the
 * body with a Cursor whose need() checks the length before each group of reads. Submessages that
 * embed a bitmap set parse it through read_from at the cursor's position, then continue with a
 * fresh cursor at the offset it returns. The DATA and DATA_FRAG readers keep their payload as a
 * sub-slice of the received body.
 */
#include "rtps/submessages.hpp"

#include <algorithm>

#include "common/assert.hpp"
#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

using common::Bytes;
using common::ByteView;
using detail::Cursor;

namespace {

// E set (0x01) means the body is little-endian. Each read_body builds its cursor from this;
// writers always emit little-endian and so always return E.
constexpr bool is_le(std::uint8_t flags) {
    return (flags & FLAG_E) != 0;
}

// Bits at or past num_bits read as clear even when the stored word has them set. Bit 33, for
// example, is word 1 shifted right by 31 - 1 = 30, the second-highest bit of that word.
bool test_bit(const std::array<std::uint32_t, 8>& words, std::uint32_t num_bits,
              std::uint32_t bit) {
    if (bit >= num_bits) return false;
    return ((words[bit / 32] >> (31u - bit % 32u)) & 1u) != 0;
}

// No check against num_bits happens here; callers bound the bit first. Bit 0 sets word 0 to
// 0x80000000, and bit 255 sets the lowest bit of word 7.
void set_bit(std::array<std::uint32_t, 8>& words, std::uint32_t bit) {
    words[bit / 32] |= 1u << (31u - bit % 32u);
}

// Number of bits from_missing uses for a list ending at `last`: min(last - base + 1, 256), 0
// when the list ends below base. Unsigned arithmetic keeps the difference exact for any pair.
template <typename N>
std::uint32_t bits_to_cover(N base, N last) {
    if (last < base) return 0;
    auto span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(base);
    // Example: base 10, last 12 gives span 2 and 3 bits; base 10, last 300 gives span 290, capped
    // at 256.
    return span >= BITMAP_MAX_BITS - 1 ? BITMAP_MAX_BITS : static_cast<std::uint32_t>(span + 1);
}

// num_bits is derived from the last element alone, which is why `missing` must be ascending.
// Entries below base or outside the window are dropped, and duplicates just set the same bit
// again. Example: base 100 with missing {98, 100, 103} gives num_bits 4, with bits 0 and 3 set.
template <typename Set, typename N>
Set set_from_missing(N base, const std::vector<N>& missing) {
    Set s;
    s.base = base;
    if (missing.empty()) return s;
    s.num_bits = bits_to_cover(base, missing.back());
    for (N n : missing) {
        if (n < base) continue;
        auto offset = static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(base);
        if (offset >= s.num_bits) continue;
        set_bit(s.bitmap, static_cast<std::uint32_t>(offset));
    }
    return s;
}

// numBits is checked against 256 before any word is read, so at most the 8 words of the array are
// filled. Example: numBits 33 needs 2 words, 8 bytes. Returns the cursor position after the last
// word so callers can resume there.
template <typename Set>
WireResult<std::size_t> read_bitmap(Cursor& c, Set& s, std::string_view too_many) {
    if (auto r = c.need(4); !r) return unexpected(r.error());
    s.num_bits = c.u32();
    if (s.num_bits > BITMAP_MAX_BITS) {
        return unexpected(WireError::value_out_of_range(too_many));
    }
    std::size_t words = s.word_count();
    if (auto r = c.need(4 * words); !r) return unexpected(r.error());
    for (std::size_t i = 0; i < words; ++i)
        s.bitmap[i] = c.u32();
    return c.position();
}

// Writes exactly word_count() words after numBits, matching wire_size(). The byte order comes from
// the writer passed in.
template <typename Set>
void write_bitmap(common::ByteWriter& w, const Set& s) {
    w.u32(s.num_bits);
    for (std::size_t i = 0; i < s.word_count(); ++i)
        w.u32(s.bitmap[i]);
}

// Each locator is 24 bytes, so the count is bounded by remaining / 24 before the reserve. With 50
// bytes left, any count above 2 is rejected without allocating.
WireResult<std::vector<Locator>> read_locator_list(Cursor& c, bool le) {
    if (auto r = c.need(4); !r) return unexpected(r.error());
    std::uint32_t count = c.u32();
    if (count > c.remaining() / 24) {
        return unexpected(
            WireError::value_out_of_range("InfoReply.locatorList length exceeds body"));
    }
    std::vector<Locator> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // read_locator runs its own cursor from the current position and does not move c, hence
        // the explicit skip of 24 afterwards.
        auto loc = read_locator(c.body(), c.position(), le);
        if (!loc) return unexpected(loc.error());
        out.push_back(*loc);
        c.skip(24);
    }
    return out;
}

// Always little-endian: the count goes through a temporary writer, and each locator is appended to
// the same buffer right after it.
void write_locator_list(Bytes& out, const std::vector<Locator>& list) {
    auto w = detail::le_writer(out);
    w.u32(static_cast<std::uint32_t>(list.size()));
    for (const auto& l : list)
        write_locator(out, l, true);
}

}  // namespace

// ---- locators -------------------------------------------------------------------------------

WireResult<Locator> read_locator(ByteView bytes, std::size_t offset, bool little_endian) {
    // All 24 bytes are required up front, and the kind is validated before the record is built. An
    // unknown kind therefore yields UnsupportedLocatorKind even when the port and address bytes
    // are present.
    Cursor c(bytes, little_endian, offset);
    if (auto r = c.need(24); !r) return unexpected(r.error());
    std::int32_t kind = c.i32();
    if (!is_known_locator_kind(kind)) {
        return unexpected(WireError::unsupported_locator_kind(kind));
    }
    Locator l;
    l.kind = static_cast<LocatorKind>(kind);
    l.port = c.u32();
    // The 16 address bytes are taken raw; only kind and port depend on the byte order.
    l.address = c.raw<16>();
    return l;
}

// Mirrors read_locator: 4 + 4 + 16 bytes, with the address written as raw bytes whatever the byte
// order.
void write_locator(Bytes& out, const Locator& locator, bool little_endian) {
    common::ByteWriter w(out, detail::order_of(little_endian));
    w.i32(static_cast<std::int32_t>(locator.kind));
    w.u32(locator.port);
    w.bytes(locator.address);
}

// ---- bitmap sets ----------------------------------------------------------------------------

bool SequenceNumberSet::test(std::uint32_t bit) const {
    return test_bit(bitmap, num_bits, bit);
}

void SequenceNumberSet::set(std::uint32_t bit) {
    HV_ENFORCE(bit < num_bits, "SequenceNumberSet::set beyond num_bits");
    set_bit(bitmap, bit);
}

// Results come out ascending because i runs upward from 0, and only bits below num_bits are
// visited.
std::vector<SequenceNumber> SequenceNumberSet::members() const {
    std::vector<SequenceNumber> out;
    for (std::uint32_t i = 0; i < num_bits; ++i) {
        // base + i would overflow for a hostile base near 2^63 - 1; no such number exists.
        if (test(i) && base <= INT64_MAX - static_cast<SequenceNumber>(i)) {
            out.push_back(base + static_cast<SequenceNumber>(i));
        }
    }
    return out;
}

SequenceNumberSet SequenceNumberSet::from_missing(SequenceNumber base,
                                                  const std::vector<SequenceNumber>& missing) {
    return set_from_missing<SequenceNumberSet>(base, missing);
}

// The 8-byte base must be present before numBits. The returned second value is the offset in
// `body` where the bitmap ended, not a length.
WireResult<std::pair<SequenceNumberSet, std::size_t>> SequenceNumberSet::read_from(
    ByteView body, std::size_t offset, bool little_endian) {
    Cursor c(body, little_endian, offset);
    SequenceNumberSet s;
    if (auto r = c.need(8); !r) return unexpected(r.error());
    s.base = c.sn();
    auto end = read_bitmap(c, s, "SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)");
    if (!end) return unexpected(end.error());
    return std::pair{s, *end};
}

// Layout is the 8-byte base, numBits, then word_count() words: 12 + 4 × words bytes in all,
// matching wire_size().
void SequenceNumberSet::write_to(Bytes& out, bool little_endian) const {
    common::ByteWriter w(out, detail::order_of(little_endian));
    detail::put_sn(w, base);
    write_bitmap(w, *this);
}

bool FragmentNumberSet::test(std::uint32_t bit) const {
    return test_bit(bitmap, num_bits, bit);
}

void FragmentNumberSet::set(std::uint32_t bit) {
    HV_ENFORCE(bit < num_bits, "FragmentNumberSet::set beyond num_bits");
    set_bit(bitmap, bit);
}

std::vector<FragmentNumber> FragmentNumberSet::members() const {
    std::vector<FragmentNumber> out;
    for (std::uint32_t i = 0; i < num_bits; ++i) {
        // base + i may pass 2^32 - 1 for a hostile base; such numbers cannot name a fragment.
        if (test(i) && base <= UINT32_MAX - i) out.push_back(base + i);
    }
    return out;
}

FragmentNumberSet FragmentNumberSet::from_missing(FragmentNumber base,
                                                  const std::vector<FragmentNumber>& missing) {
    return set_from_missing<FragmentNumberSet>(base, missing);
}

WireResult<std::pair<FragmentNumberSet, std::size_t>> FragmentNumberSet::read_from(
    ByteView body, std::size_t offset, bool little_endian) {
    Cursor c(body, little_endian, offset);
    FragmentNumberSet s;
    if (auto r = c.need(4); !r) return unexpected(r.error());
    // FragmentNumber base is a 4-byte u32, so this set's smallest wire form is 8 bytes rather than
    // 12.
    s.base = c.u32();
    auto end = read_bitmap(c, s, "FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)");
    if (!end) return unexpected(end.error());
    return std::pair{s, *end};
}

void FragmentNumberSet::write_to(Bytes& out, bool little_endian) const {
    common::ByteWriter w(out, detail::order_of(little_endian));
    w.u32(base);
    write_bitmap(w, *this);
}

// ---- DATA -----------------------------------------------------------------------------------

WireResult<std::uint8_t> DataSubmessage::write_body_head(Bytes& out) const {
    // The fixed head is 20 bytes: extraFlags 2, octetsToInlineQos 2, two entity ids of 4 and
    // writerSN 8. The 16 written counts the ids and the SN (4 + 4 + 8). Example flags: no key,
    // payload present, inline QoS present and N clear give E|Q|D = 0x07.
    std::size_t start = out.size();
    auto w = detail::le_writer(out);
    w.u16(extra_flags);
    w.u16(16);  // octetsToInlineQos: from after this field to the inline QoS
    detail::put_entity_id(w, reader_id);
    detail::put_entity_id(w, writer_id);
    detail::put_sn(w, writer_sn);
    // D and K together are an invalid combination (DDSI-RTPS 9.4.5.3.1): a key-only DATA
    // carries K alone.
    std::uint8_t flags = FLAG_E;
    // key_flag wins over no_payload, so D and K are never both set.
    if (key_flag) {
        flags |= FLAG_K;
    } else if (!no_payload) {
        flags |= FLAG_D;
    }
    if (non_standard_flag) flags |= FLAG_N;
    if (inline_qos) {
        if (auto r = inline_qos->write_to(out, true); !r) {
            // Truncating to `start` removes the fixed fields and any partial QoS, leaving the
            // buffer as it was before the call.
            out.resize(start);
            return unexpected(r.error());
        }
        flags |= FLAG_Q;
    }
    return flags;
}

WireResult<std::uint8_t> DataSubmessage::write_body(Bytes& out) const {
    auto flags = write_body_head(out);
    // The payload is appended only after a successful head; on failure the head has already
    // restored `out`.
    if (flags) {
        ByteView payload = serialized_payload.view();
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return flags;
}

// HEAD_SIZE 20 covers extraFlags through writerSN. Without Q the payload starts right at byte 20;
// with Q it starts at 20 plus the bytes the inline QoS list consumed.
WireResult<DataSubmessage> DataSubmessage::read_body(const common::SharedSlice& body,
                                                     std::uint8_t flags) {
    bool le = is_le(flags);
    Cursor c(body.view(), le);
    if (auto r = c.need(HEAD_SIZE); !r) return unexpected(r.error());
    DataSubmessage d;
    d.extra_flags = c.u16();
    c.skip(2);  // octetsToInlineQos: every peer writes 16, and the QoS follows the head
    d.reader_id = c.entity_id();
    d.writer_id = c.entity_id();
    d.writer_sn = c.sn();
    std::size_t payload_at = HEAD_SIZE;
    if (flags & FLAG_Q) {
        auto qos = ParameterList::decode_prefix(c.rest(), le);
        if (!qos) {
            WireError e = qos.error();
            // decode_prefix sees only the bytes after the head, so its EOF offset is shifted by 20
            // to point into the whole body. Other error kinds pass through unchanged.
            if (e.kind == WireError::Kind::UnexpectedEof) e.offset += HEAD_SIZE;
            return unexpected(e);
        }
        // The payload starts where the list ended on the wire; skipped padding parameters
        // make that differ from the length the decoded list would re-encode to.
        payload_at += qos->consumed;
        d.inline_qos = std::move(qos->list);
    }
    // The payload is everything after the head and the QoS, possibly empty, taken as a sub-slice
    // of `body`.
    d.serialized_payload = body.subslice(payload_at, body.size() - payload_at);
    d.key_flag = (flags & FLAG_K) != 0;
    d.non_standard_flag = (flags & FLAG_N) != 0;
    // Matches write_body_head: neither D nor K means no payload, and K alone means a key-only
    // payload.
    d.no_payload = (flags & (FLAG_D | FLAG_K)) == 0;
    return d;
}

// ---- DATA_FRAG ------------------------------------------------------------------------------

std::uint8_t DataFragSubmessage::write_body_head(Bytes& out) const {
    // The 28 counts readerId 4, writerId 4, writerSN 8, fragmentStartingNum 4,
    // fragmentsInSubmessage 2, fragmentSize 2 and sampleSize 4. Together with the first 4 bytes
    // this gives HEAD_SIZE 32.
    auto w = detail::le_writer(out);
    w.u16(extra_flags);
    w.u16(28);  // octetsToInlineQos
    detail::put_entity_id(w, reader_id);
    detail::put_entity_id(w, writer_id);
    detail::put_sn(w, writer_sn);
    w.u32(fragment_starting_num);
    w.u16(fragments_in_submessage);
    w.u16(fragment_size);
    w.u32(sample_size);
    // Flags come straight from the stored booleans, so a decoded record re-encodes with the same
    // K, N and 0x10 bits.
    std::uint8_t flags = FLAG_E;
    if (inline_qos_flag) flags |= FLAG_Q;
    if (key_flag) flags |= FLAG_K;
    if (non_standard_flag) flags |= FLAG_N;
    if (flag_0x10) flags |= FLAG_0X10;
    return flags;
}

std::uint8_t DataFragSubmessage::write_body(Bytes& out) const {
    std::uint8_t flags = write_body_head(out);
    ByteView data = fragments.view();
    out.insert(out.end(), data.begin(), data.end());
    return flags;
}

WireResult<DataFragSubmessage> DataFragSubmessage::read_body(const common::SharedSlice& body,
                                                             std::uint8_t flags) {
    // All 32 head bytes must be present before any field is read, so the Q and octetsToInlineQos
    // checks below run on data already bounded.
    Cursor c(body.view(), is_le(flags));
    if (auto r = c.need(HEAD_SIZE); !r) return unexpected(r.error());
    DataFragSubmessage d;
    d.extra_flags = c.u16();
    std::uint16_t octets_to_inline_qos = c.u16();
    // Q is rejected before octetsToInlineQos is checked, so a body with Q set reports Unsupported
    // whatever that field holds.
    if (flags & FLAG_Q) return unexpected(WireError::unsupported("DATA_FRAG with inline_qos"));
    if (octets_to_inline_qos != 28) {
        return unexpected(WireError::value_out_of_range(
            "DATA_FRAG.octetsToInlineQos must equal 28 when Q=false"));
    }
    d.reader_id = c.entity_id();
    d.writer_id = c.entity_id();
    d.writer_sn = c.sn();
    d.fragment_starting_num = c.u32();
    d.fragments_in_submessage = c.u16();
    d.fragment_size = c.u16();
    d.sample_size = c.u32();
    // The fragment data is taken as all bytes after the 32-byte head.
    d.fragments = body.subslice(HEAD_SIZE, body.size() - HEAD_SIZE);
    d.key_flag = (flags & FLAG_K) != 0;
    d.non_standard_flag = (flags & FLAG_N) != 0;
    d.flag_0x10 = (flags & FLAG_0X10) != 0;
    return d;
}

// ---- HEARTBEAT ------------------------------------------------------------------------------

std::uint8_t HeartbeatSubmessage::write_body(Bytes& out) const {
    // The fixed part is 28 bytes: two entity ids, firstSN, lastSN and count. Group info, when
    // present, follows with three SNs, a count and 12 bytes per writer prefix.
    auto w = detail::le_writer(out);
    detail::put_entity_id(w, reader_id);
    detail::put_entity_id(w, writer_id);
    detail::put_sn(w, first_sn);
    detail::put_sn(w, last_sn);
    w.u32(count);
    std::uint8_t flags = FLAG_E;
    if (final_flag) flags |= FLAG_F;
    if (liveliness_flag) flags |= FLAG_L;
    if (group_info) {
        flags |= FLAG_G;
        detail::put_sn(w, group_info->current_gsn);
        detail::put_sn(w, group_info->first_gsn);
        detail::put_sn(w, group_info->last_gsn);
        // The count written is clamped to UINT32_MAX, so it always equals the number of prefixes
        // written after it.
        auto n = std::min<std::size_t>(group_info->writer_set.size(), UINT32_MAX);
        w.u32(static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i)
            w.bytes(group_info->writer_set[i].bytes);
    }
    return flags;
}

WireResult<HeartbeatSubmessage> HeartbeatSubmessage::read_body(ByteView body, std::uint8_t flags) {
    Cursor c(body, is_le(flags));
    if (auto r = c.need(28); !r) return unexpected(r.error());
    HeartbeatSubmessage h;
    h.reader_id = c.entity_id();
    h.writer_id = c.entity_id();
    h.first_sn = c.sn();
    h.last_sn = c.sn();
    h.count = c.u32();
    h.final_flag = (flags & FLAG_F) != 0;
    h.liveliness_flag = (flags & FLAG_L) != 0;
    if (flags & FLAG_G) {
        // The 28 here is three group SNs of 8 bytes plus the 4-byte writer count.
        if (auto r = c.need(28); !r) return unexpected(r.error());
        HeartbeatGroupInfo g;
        g.current_gsn = c.sn();
        g.first_gsn = c.sn();
        g.last_gsn = c.sn();
        std::uint32_t n = c.u32();
        // Each GuidPrefix takes 12 bytes, so the count is bounded before the reserve. With 30
        // bytes left, at most 2 prefixes are accepted.
        if (n > c.remaining() / 12) {
            return unexpected(
                WireError::value_out_of_range("HEARTBEAT.groupInfo.writerSet length exceeds body"));
        }
        g.writer_set.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i)
            g.writer_set.push_back(c.guid_prefix());
        h.group_info = std::move(g);
    }
    return h;
}

// ---- HEARTBEAT_FRAG -------------------------------------------------------------------------

std::uint8_t HeartbeatFragSubmessage::write_body(Bytes& out) const {
    auto w = detail::le_writer(out);
    detail::put_entity_id(w, reader_id);
    detail::put_entity_id(w, writer_id);
    detail::put_sn(w, writer_sn);
    w.u32(last_fragment_num);
    w.u32(count);
    return FLAG_E;
}

WireResult<HeartbeatFragSubmessage> HeartbeatFragSubmessage::read_body(ByteView body,
                                                                       std::uint8_t flags) {
    Cursor c(body, is_le(flags));
    // 24 = two entity ids, writerSN 8, lastFragmentNum 4 and count 4.
    if (auto r = c.need(24); !r) return unexpected(r.error());
    HeartbeatFragSubmessage h;
    h.reader_id = c.entity_id();
    h.writer_id = c.entity_id();
    h.writer_sn = c.sn();
    h.last_fragment_num = c.u32();
    h.count = c.u32();
    return h;
}

// ---- ACKNACK --------------------------------------------------------------------------------

std::uint8_t AckNackSubmessage::write_body(Bytes& out) const {
    {
        // The ids come first, then the set through its own writer, then count; this is the order
        // read_body expects.
        auto w = detail::le_writer(out);
        detail::put_entity_id(w, reader_id);
        detail::put_entity_id(w, writer_id);
    }
    reader_sn_state.write_to(out, true);
    detail::le_writer(out).u32(count);
    return final_flag ? FLAG_E | FLAG_F : FLAG_E;
}

// Only the 8 id bytes are checked here. The set's read_from checks its own fields, and the tail
// cursor checks count.
WireResult<AckNackSubmessage> AckNackSubmessage::read_body(ByteView body, std::uint8_t flags) {
    bool le = is_le(flags);
    Cursor c(body, le);
    if (auto r = c.need(8); !r) return unexpected(r.error());
    AckNackSubmessage a;
    a.reader_id = c.entity_id();
    a.writer_id = c.entity_id();
    auto set = SequenceNumberSet::read_from(body, c.position(), le);
    if (!set) return unexpected(set.error());
    a.reader_sn_state = set->first;
    // c does not advance through the set, so a second cursor starts at the offset read_from
    // returned.
    Cursor tail(body, le, set->second);
    if (auto r = tail.need(4); !r) return unexpected(r.error());
    a.count = tail.u32();
    a.final_flag = (flags & FLAG_F) != 0;
    return a;
}

// ---- NACK_FRAG ------------------------------------------------------------------------------

std::uint8_t NackFragSubmessage::write_body(Bytes& out) const {
    {
        auto w = detail::le_writer(out);
        detail::put_entity_id(w, reader_id);
        detail::put_entity_id(w, writer_id);
        detail::put_sn(w, writer_sn);
    }
    fragment_number_state.write_to(out, true);
    detail::le_writer(out).u32(count);
    return FLAG_E;
}

WireResult<NackFragSubmessage> NackFragSubmessage::read_body(ByteView body, std::uint8_t flags) {
    bool le = is_le(flags);
    Cursor c(body, le);
    // 28 is the smallest possible body: ids 8, writerSN 8, set base 4, numBits 4 and count 4.
    // Shorter bodies therefore fail here, before the set is parsed.
    if (auto r = c.need(28); !r) return unexpected(r.error());
    NackFragSubmessage n;
    n.reader_id = c.entity_id();
    n.writer_id = c.entity_id();
    n.writer_sn = c.sn();
    auto set = FragmentNumberSet::read_from(body, c.position(), le);
    if (!set) return unexpected(set.error());
    n.fragment_number_state = set->first;
    Cursor tail(body, le, set->second);
    if (auto r = tail.need(4); !r) return unexpected(r.error());
    n.count = tail.u32();
    return n;
}

// ---- GAP ------------------------------------------------------------------------------------

std::uint8_t GapSubmessage::write_body(Bytes& out) const {
    {
        auto w = detail::le_writer(out);
        detail::put_entity_id(w, reader_id);
        detail::put_entity_id(w, writer_id);
        detail::put_sn(w, gap_start);
    }
    // The optional parts follow the set in a fixed order, group pair then filtered count, which is
    // the order read_body consumes them.
    gap_list.write_to(out, true);
    auto w = detail::le_writer(out);
    std::uint8_t flags = FLAG_E;
    if (group_info) {
        flags |= FLAG_G;
        detail::put_sn(w, group_info->gap_start_gsn);
        detail::put_sn(w, group_info->gap_end_gsn);
    }
    if (filtered_count) {
        flags |= FLAG_F;
        w.u32(*filtered_count);
    }
    return flags;
}

WireResult<GapSubmessage> GapSubmessage::read_body(ByteView body, std::uint8_t flags) {
    bool le = is_le(flags);
    Cursor c(body, le);
    // 16 = two entity ids plus gapStart.
    if (auto r = c.need(16); !r) return unexpected(r.error());
    GapSubmessage g;
    g.reader_id = c.entity_id();
    g.writer_id = c.entity_id();
    g.gap_start = c.sn();
    auto set = SequenceNumberSet::read_from(body, c.position(), le);
    if (!set) return unexpected(set.error());
    g.gap_list = set->first;
    Cursor tail(body, le, set->second);
    // G and F are read in this order from the tail. With flags 0x0D both are present: 16 bytes of
    // group SNs, then a 4-byte count.
    if (flags & FLAG_G) {
        if (auto r = tail.need(16); !r) return unexpected(r.error());
        GapGroupInfo gi;
        gi.gap_start_gsn = tail.sn();
        gi.gap_end_gsn = tail.sn();
        g.group_info = gi;
    }
    if (flags & FLAG_F) {
        if (auto r = tail.need(4); !r) return unexpected(r.error());
        g.filtered_count = tail.u32();
    }
    return g;
}

// ---- INFO_SRC, INFO_REPLY, INFO_TS ----------------------------------------------------------

std::uint8_t InfoSource::write_body(Bytes& out) const {
    // The body is 20 bytes: 4 zero bytes, version major and minor, 2 vendor bytes and the 12-byte
    // GUID prefix.
    auto w = detail::le_writer(out);
    w.u32(0);  // unused
    w.u8(protocol_version.major);
    w.u8(protocol_version.minor);
    w.bytes(vendor_id.bytes);
    w.bytes(guid_prefix.bytes);
    return FLAG_E;
}

WireResult<InfoSource> InfoSource::read_body(ByteView body, std::uint8_t flags) {
    Cursor c(body, is_le(flags));
    if (auto r = c.need(20); !r) return unexpected(r.error());
    InfoSource s;
    // The first 4 bytes are skipped unread. Version and vendor are taken as raw bytes, so they do
    // not depend on byte order.
    c.skip(4);
    auto version = c.raw<2>();
    s.protocol_version = ProtocolVersion{version[0], version[1]};
    s.vendor_id = VendorId{c.raw<2>()};
    s.guid_prefix = c.guid_prefix();
    return s;
}

// The unicast list always comes first. M is set only when a multicast list is present, and that
// list is written after it.
std::uint8_t InfoReplySubmessage::write_body(Bytes& out) const {
    write_locator_list(out, unicast_locator_list);
    if (!multicast_locator_list) return FLAG_E;
    write_locator_list(out, *multicast_locator_list);
    return FLAG_E | FLAG_M;
}

// One cursor serves both lists, so the multicast list starts where the unicast list's last locator
// ended. Without M, no multicast list is read.
WireResult<InfoReplySubmessage> InfoReplySubmessage::read_body(ByteView body, std::uint8_t flags) {
    bool le = is_le(flags);
    Cursor c(body, le);
    InfoReplySubmessage r;
    auto unicast = read_locator_list(c, le);
    if (!unicast) return unexpected(unicast.error());
    r.unicast_locator_list = std::move(*unicast);
    if (flags & FLAG_M) {
        auto multicast = read_locator_list(c, le);
        if (!multicast) return unexpected(multicast.error());
        r.multicast_locator_list = std::move(*multicast);
    }
    return r;
}

std::uint8_t InfoTimestamp::write_body(Bytes& out) const {
    if (!timestamp) return FLAG_E | FLAG_I;
    auto w = detail::le_writer(out);
    detail::put_time(w, *timestamp);
    return FLAG_E;
}

WireResult<InfoTimestamp> InfoTimestamp::read_body(ByteView body, std::uint8_t flags) {
    InfoTimestamp t;
    if (flags & FLAG_I) return t;  // invalidate: no time follows
    Cursor c(body, is_le(flags));
    if (auto r = c.need(8); !r) return unexpected(r.error());
    t.timestamp = c.time();
    return t;
}

}  // namespace halvora::rtps
