/*
 * Turns RTPS datagrams into lists of parsed submessages and builds datagrams of DATA submessages.
 * decode_datagram checks the header, then walks the submessages in order: each header's E flag
 * sets the byte order of its length, the length (or the rest of the datagram) fixes the body, and
 * the id picks the reader whose result is stored as a ParsedSubmessage alternative. Parameter
 * lists from DATA inline QoS and header extensions pass a must-understand check before they are
 * stored. Encoding writes the RTPS header, then each submessage behind a placeholder header that
 * is patched once the body's size and flags are known.
 */
#include "rtps/datagram.hpp"

#include <type_traits>

#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

using common::Bytes;
using common::ByteView;
using detail::Cursor;

namespace {

constexpr std::array<std::uint8_t, 4> MAGIC{'R', 'T', 'P', 'S'};
// A submessage flag that makes an unknown submessage fail the whole message.
constexpr std::uint8_t FLAG_MUST_UNDERSTAND = 0x80;

bool honours_header_extension(ProtocolVersion v) {
    // Example: 2.4 gives false, 2.5 and 3.0 give true.
    return v.major > 2 || (v.major == 2 && v.minor >= 5);
}

template <typename Record>
WireResult<void> push(std::vector<ParsedSubmessage>& out, WireResult<Record> record) {
    if (!record) return unexpected(record.error());
    out.emplace_back(std::in_place_type<Record>, std::move(*record));
    return {};
}

}  // namespace

std::uint8_t InfoDestination::write_body(common::Bytes& out) const {
    out.insert(out.end(), guid_prefix.bytes.begin(), guid_prefix.bytes.end());
    // The prefix is raw bytes, so byte order does not matter; the E flag is returned regardless.
    return FLAG_E;
}

WireResult<InfoDestination> InfoDestination::read_body(common::ByteView body, std::uint8_t) {
    // Flags are ignored, and bytes past the first 12 are accepted and dropped.
    if (body.size() < 12) return unexpected(WireError::unexpected_eof(12, 0));
    InfoDestination dst;
    std::copy_n(body.begin(), 12, dst.guid_prefix.bytes.begin());
    return dst;
}

std::string_view submessage_kind_name(const ParsedSubmessage& submessage) {
    static constexpr std::string_view NAMES[] = {
        "Data", "DataFrag",        "Heartbeat",  "HeartbeatFrag", "AckNack",       "NackFrag",
        "Gap",  "HeaderExtension", "InfoSource", "InfoReply",     "InfoTimestamp", "Unknown",
        "InfoDestination"};
    // Only the count is checked: the names must also follow the order of ParsedSubmessage's
    // alternatives, since index() selects them.
    static_assert(std::size(NAMES) == std::variant_size_v<ParsedSubmessage>);
    return NAMES[submessage.index()];
}

// ---- HEADER_EXTENSION -----------------------------------------------------------------------

WireResult<HeaderExtension> HeaderExtension::decode_body(ByteView body, std::uint8_t flags) {
    // The body is bounded before any field is read; fields then follow in a fixed order, each
    // present only when its flag is set, in the byte order the E flag gives.
    if (body.size() > MAX_HE_LENGTH) {
        return unexpected(WireError::value_out_of_range("HE body exceeds MAX_HE_LENGTH"));
    }
    HeaderExtension he;
    he.little_endian = (flags & FLAG_E) != 0;
    Cursor c(body, he.little_endian);
    if (flags & FLAG_L) {
        // need checks before each read, so a short body reports EOF instead of reading past it.
        if (auto r = c.need(4); !r) return unexpected(r.error());
        he.message_length = c.u32();
    }
    if (flags & FLAG_W) {
        if (auto r = c.need(8); !r) return unexpected(r.error());
        he.timestamp = c.time();
    }
    if (flags & FLAG_U) {
        if (auto r = c.need(4); !r) return unexpected(r.error());
        he.uextension4 = c.raw<4>();
    }
    if (flags & FLAG_V) {
        if (auto r = c.need(8); !r) return unexpected(r.error());
        he.wextension8 = c.raw<8>();
    }
    // Two flag bits choose the checksum: 0 none, 1 a u32, 2 a u64, 3 sixteen raw bytes; write_body
    // derives the same bits from the checksum variant's index.
    switch ((flags >> CHECKSUM_SHIFT) & 0x03) {
        case 0:
            break;
        case 1:
            if (auto r = c.need(4); !r) return unexpected(r.error());
            he.checksum = c.u32();
            break;
        case 2:
            if (auto r = c.need(8); !r) return unexpected(r.error());
            he.checksum = c.u64();
            break;
        default:
            if (auto r = c.need(16); !r) return unexpected(r.error());
            he.checksum = c.raw<16>();
            break;
    }
    if (flags & FLAG_P) {
        auto list = ParameterList::from_bytes(c.rest(), he.little_endian);
        if (!list) return unexpected(list.error());
        he.parameters = std::move(*list);
    } else if (c.remaining() != 0) {
        return unexpected(WireError::value_out_of_range("HE trailing bytes without P-flag"));
    }
    return he;
}

// Builds the flags from which fields are present, writing them in the order decode_body reads
// them, and returns the flags for the caller's submessage header.
WireResult<std::uint8_t> HeaderExtension::write_body(Bytes& out) const {
    std::size_t start = out.size();
    common::ByteWriter w(out, detail::order_of(little_endian));
    std::uint8_t flags = little_endian ? FLAG_E : 0;
    if (message_length) {
        flags |= FLAG_L;
        w.u32(*message_length);
    }
    if (timestamp) {
        flags |= FLAG_W;
        w.i32(timestamp->seconds);
        w.u32(timestamp->fraction);
    }
    if (uextension4) {
        flags |= FLAG_U;
        w.bytes(*uextension4);
    }
    if (wextension8) {
        flags |= FLAG_V;
        w.bytes(*wextension8);
    }
    // Shifts the variant index into the checksum bits, so the alternatives must stay in the order
    // none (index 0, the default), u32, u64, 16 bytes.
    flags |= static_cast<std::uint8_t>(checksum.index() << CHECKSUM_SHIFT);
    if (auto* crc32 = std::get_if<std::uint32_t>(&checksum)) w.u32(*crc32);
    if (auto* crc64 = std::get_if<std::uint64_t>(&checksum)) w.u64(*crc64);
    if (auto* md5 = std::get_if<std::array<std::uint8_t, 16>>(&checksum)) w.bytes(*md5);
    if (parameters) {
        flags |= FLAG_P;
        if (auto r = parameters->write_to(out, little_endian); !r) {
            // Truncating back to start leaves no half-written body behind on failure.
            out.resize(start);
            return unexpected(r.error());
        }
    }
    return flags;
}

// ---- decoding -------------------------------------------------------------------------------

WireResult<ParsedDatagram> decode_datagram(const common::SharedSlice& datagram) {
    ByteView bytes = datagram.view();
    if (bytes.size() < RTPS_HEADER_SIZE) {
        return unexpected(WireError::unexpected_eof(RTPS_HEADER_SIZE, 0));
    }
    // Magic, version and vendor are read as raw bytes.
    Cursor header(bytes, true);
    auto magic = header.raw<4>();
    if (magic != MAGIC) return unexpected(WireError::invalid_magic(magic));
    ParsedDatagram out;
    auto version = header.raw<2>();
    out.protocol_version = ProtocolVersion{version[0], version[1]};
    out.vendor_id = VendorId{header.raw<2>()};
    out.guid_prefix = header.guid_prefix();
    out.submessages.reserve(4);
    // Header extensions are decoded only for protocol 2.5 and later; from earlier senders that id
    // takes the unknown-submessage path.
    const bool he_allowed = honours_header_extension(out.protocol_version);

    std::size_t pos = RTPS_HEADER_SIZE;
    while (pos < bytes.size()) {
        // Each submessage needs a full header; a trailing fragment shorter than that is an EOF
        // error.
        Cursor sh(bytes, true, pos);
        if (auto r = sh.need(SUBMESSAGE_HEADER_SIZE); !r) return unexpected(r.error());
        const std::size_t header_at = pos;
        const std::uint8_t id = bytes[pos];
        const std::uint8_t flags = bytes[pos + 1];
        // The length's byte order comes from this submessage's own E flag, so submessages of one
        // datagram may differ.
        Cursor len_reader(bytes, (flags & FLAG_E) != 0, pos + 2);
        const std::uint16_t length = len_reader.u16();
        const std::size_t body_at = pos + SUBMESSAGE_HEADER_SIZE;
        const std::size_t left = bytes.size() - body_at;
        std::size_t body_len = length;
        // octetsToNextHeader 0 means "up to the end of the message", except for PAD and
        // INFO_TS, whose bodies may legitimately be empty (DDSI-RTPS 9.4.5.1.3).
        if (length == 0 && id != submessage_id::PAD && id != submessage_id::INFO_TS) {
            // Example: a DATA with length 0 whose body starts 40 bytes before the end takes all 40
            // bytes.
            body_len = left;
        }
        if (body_len > left) return unexpected(WireError::unexpected_eof(body_len, body_at));
        const common::SharedSlice body = datagram.subslice(body_at, body_len);
        const ByteView view = body.view();
        // pos advances before the body is parsed, so the next header is found even when a reader
        // uses less than the body.
        pos = body_at + body_len;

        WireResult<void> r;
        switch (id) {
            case submessage_id::ACKNACK:
                r = push(out.submessages, AckNackSubmessage::read_body(view, flags));
                break;
            case submessage_id::HEARTBEAT:
                r = push(out.submessages, HeartbeatSubmessage::read_body(view, flags));
                break;
            case submessage_id::GAP:
                r = push(out.submessages, GapSubmessage::read_body(view, flags));
                break;
            case submessage_id::NACK_FRAG:
                r = push(out.submessages, NackFragSubmessage::read_body(view, flags));
                break;
            case submessage_id::HEARTBEAT_FRAG:
                r = push(out.submessages, HeartbeatFragSubmessage::read_body(view, flags));
                break;
            case submessage_id::DATA: {
                auto data = DataSubmessage::read_body(body, flags);
                // Inline QoS is checked only when the DATA body parsed; a failed parse reaches
                // push and is reported there.
                if (data && data->inline_qos) {
                    auto ok =
                        ParameterList::validate_must_understand_in_data_pipeline(*data->inline_qos);
                    if (!ok) return unexpected(ok.error());
                }
                r = push(out.submessages, std::move(data));
                break;
            }
            case submessage_id::DATA_FRAG:
                r = push(out.submessages, DataFragSubmessage::read_body(body, flags));
                break;
            case submessage_id::INFO_REPLY:
                r = push(out.submessages, InfoReplySubmessage::read_body(view, flags));
                break;
            case submessage_id::INFO_TS:
                r = push(out.submessages, InfoTimestamp::read_body(view, flags));
                break;
            case submessage_id::INFO_SRC:
                r = push(out.submessages, InfoSource::read_body(view, flags));
                break;
            case submessage_id::INFO_DST:
                r = push(out.submessages, InfoDestination::read_body(view, flags));
                break;
            default:
                if (id == submessage_id::HEADER_EXTENSION && he_allowed) {
                    // Any earlier submessage, even another header extension, makes this an error.
                    if (header_at != RTPS_HEADER_SIZE) {
                        return unexpected(WireError::value_out_of_range(
                            "HeaderExtension must appear directly after the RTPS header"));
                    }
                    auto he = HeaderExtension::decode_body(view, flags);
                    if (he && he->parameters) {
                        auto ok = ParameterList::validate_must_understand_in_data_pipeline(
                            *he->parameters);
                        if (!ok) return unexpected(ok.error());
                    }
                    r = push(out.submessages, std::move(he));
                    break;
                }
                // Unknown and vendor-specific submessages are skipped by their length
                // (DDSI-RTPS 8.3.4.1), unless the sender insists they be understood.
                if (flags & FLAG_MUST_UNDERSTAND) {
                    return unexpected(WireError::value_out_of_range(
                        "Unknown submessage id with must-understand flag"));
                }
                // Only id and flags are kept; the body is skipped since pos already moved past it.
                out.submessages.emplace_back(std::in_place_type<UnknownSubmessage>,
                                             UnknownSubmessage{id, flags});
                break;
        }
        // The first failing submessage fails the whole datagram; nothing parsed so far is
        // returned.
        if (!r) return unexpected(r.error());
    }
    return out;
}

WireResult<ParsedDatagram> decode_datagram(const common::SharedBytes& datagram) {
    return decode_datagram(common::SharedSlice(datagram));
}

WireResult<ParsedDatagram> decode_datagram(ByteView datagram) {
    // The bytes are copied into shared storage first, so the slices the decoder hands on have an
    // owner that outlives the caller's view.
    return decode_datagram(common::SharedSlice(common::share_copy(datagram)));
}

// ---- encoding -------------------------------------------------------------------------------

void write_rtps_header(Bytes& out, const GuidPrefix& prefix, ProtocolVersion version,
                       VendorId vendor) {
    out.insert(out.end(), MAGIC.begin(), MAGIC.end());
    out.push_back(version.major);
    out.push_back(version.minor);
    out.insert(out.end(), vendor.bytes.begin(), vendor.bytes.end());
    out.insert(out.end(), prefix.bytes.begin(), prefix.bytes.end());
}

void write_submessage_header(Bytes& out, std::uint8_t id, std::uint8_t flags,
                             std::uint16_t length) {
    out.push_back(id);
    // E is always set because the length is written little-endian.
    out.push_back(static_cast<std::uint8_t>(flags | FLAG_E));
    detail::le_writer(out).u16(length);
}

WireResult<Bytes> encode_data_datagram(const GuidPrefix& prefix, ProtocolVersion version,
                                       VendorId vendor, std::span<const DataSubmessage> data) {
    Bytes out;
    write_rtps_header(out, prefix, version, vendor);
    for (const auto& d : data) {
        std::size_t header_at = out.size();
        // Placeholder header: flags and length are patched after the body is written, since both
        // are only known then.
        write_submessage_header(out, submessage_id::DATA, 0, 0);
        auto flags = d.write_body(out);
        if (!flags) return unexpected(flags.error());
        std::size_t body_len = out.size() - header_at - SUBMESSAGE_HEADER_SIZE;
        // octetsToNextHeader is 16 bits, so a larger body cannot be described and the whole
        // encoding fails.
        if (body_len > UINT16_MAX) {
            return unexpected(
                WireError::value_out_of_range("DATA submessage body exceeds u16::MAX"));
        }
        // The flags byte becomes whatever write_body returned, replacing the E written with the
        // placeholder.
        out[header_at + 1] = *flags;
        common::ByteWriter(out, std::endian::little)
            .patch(header_at + 2, static_cast<std::uint16_t>(body_len));
    }
    return out;
}

}  // namespace halvora::rtps
