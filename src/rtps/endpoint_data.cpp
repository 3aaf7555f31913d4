// Encoders and decoders of the SEDP publication and subscription records, which share all but a
// few parameters.

#include <type_traits>

#include "rtps/builtin_topic_internal.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "rtps/wire_internal.hpp"

namespace halvora::rtps {

namespace {

using detail::put_u32;

// IS_PUBLICATION picks at compile time the parameters that differ between the two records.
// Publications add OWNERSHIP_STRENGTH and LIFESPAN, and subscriptions add CONTENT_FILTER_PROPERTY.
// Everything else goes through the same template code.
template <typename R>
constexpr bool IS_PUBLICATION = std::is_same_v<R, PublicationBuiltinTopicData>;

common::Bytes u32_value(std::uint32_t v) {
    common::Bytes out;
    put_u32(out, v);
    return out;
}

// RELIABILITY and LIVELINESS share this layout: the kind as a u32 at offset 0, then the duration.
// decode_endpoint accepts either value only when it has at least 12 bytes, and it reads the
// duration from offsets 4 to 12.
common::Bytes kind_duration_value(std::uint32_t kind, const Duration& d) {
    common::Bytes out;
    put_u32(out, kind);
    detail::put_duration(out, d);
    return out;
}

common::Bytes duration_value(const Duration& d) {
    common::Bytes out;
    detail::put_duration(out, d);
    return out;
}

// If put_string fails, its error is returned before push, so the list never holds a partly built
// parameter.
WireResult<void> push_string(ParameterList& list, std::uint16_t pid, const std::string& s) {
    common::Bytes v;
    if (auto r = detail::put_string(v, s); !r) return r;
    list.push(pid, v);
    return {};
}

// Empty octet sequences are left out entirely. decode_endpoint turns an absent USER_DATA,
// TOPIC_DATA or GROUP_DATA back into empty bytes, so absent and empty round-trip to the same
// value.
WireResult<void> push_octets(ParameterList& list, std::uint16_t pid, const common::Bytes& b) {
    if (b.empty()) return {};
    common::Bytes v;
    if (auto r = detail::put_octets(v, b); !r) return r;
    list.push(pid, v);
    return {};
}

// The mandatory parameters (both GUIDs, names, durability, reliability, ownership, liveliness,
// deadline) are always pushed. Optional ones are pushed only when set or non-empty. The first
// failing step returns its error, and no record is produced.
template <typename R>
WireResult<common::Bytes> encode_endpoint(const R& d) {
    ParameterList list;
    list.push(PID_PARTICIPANT_GUID, detail::guid_value(d.participant_guid));
    list.push(PID_ENDPOINT_GUID, detail::guid_value(d.endpoint_guid));
    if (auto r = push_string(list, PID_TOPIC_NAME, d.topic_name); !r) return unexpected(r.error());
    if (auto r = push_string(list, PID_TYPE_NAME, d.type_name); !r) return unexpected(r.error());
    // Enum values are written as their raw u32. On the way back in, durability is kept only for
    // values 1 to 3, and anything else leaves the default.
    list.push(PID_DURABILITY, u32_value(static_cast<std::uint32_t>(d.durability)));
    list.push(PID_RELIABILITY,
              kind_duration_value(static_cast<std::uint32_t>(d.reliability), d.max_blocking_time));
    list.push(PID_OWNERSHIP, u32_value(static_cast<std::uint32_t>(d.ownership)));
    if constexpr (IS_PUBLICATION<R>) {
        list.push(PID_OWNERSHIP_STRENGTH,
                  u32_value(static_cast<std::uint32_t>(d.ownership_strength)));
    }
    list.push(PID_LIVELINESS, kind_duration_value(static_cast<std::uint32_t>(d.liveliness),
                                                  d.liveliness_lease_duration));
    list.push(PID_DEADLINE, duration_value(d.deadline));
    if constexpr (IS_PUBLICATION<R>) list.push(PID_LIFESPAN, duration_value(d.lifespan));
    if (!d.partition.empty()) {
        common::Bytes v;
        if (auto r = detail::put_string_seq(v, d.partition, "partition count exceeds u32::MAX");
            !r) {
            return unexpected(r.error());
        }
        list.push(PID_PARTITION, v);
    }
    // The loop holds pointers to the members, so the byte vectors are not copied just to pair each
    // one with its PID.
    for (auto [pid, bytes] :
         {std::pair{PID_USER_DATA, &d.user_data}, std::pair{PID_TOPIC_DATA, &d.topic_data},
          std::pair{PID_GROUP_DATA, &d.group_data}}) {
        if (auto r = push_octets(list, pid, *bytes); !r) return unexpected(r.error());
    }
    // The type information goes out as the stored bytes unchanged, and decode_endpoint stores the
    // parameter value back verbatim.
    if (d.type_information) list.push(PID_TYPE_INFORMATION, *d.type_information);
    if constexpr (!IS_PUBLICATION<R>) {
        if (d.content_filter) {
            auto v = d.content_filter->encode();
            if (!v) return unexpected(v.error());
            list.push(PID_CONTENT_FILTER_PROPERTY, *v);
        }
    }
    if (d.endpoint_security_info) {
        common::Bytes v;
        put_u32(v, d.endpoint_security_info->security_attributes);
        put_u32(v, d.endpoint_security_info->plugin_security_attributes);
        list.push(PID_ENDPOINT_SECURITY_INFO, v);
    }
    if (d.service_instance_name) {
        if (auto r = push_string(list, PID_SERVICE_INSTANCE_NAME, *d.service_instance_name); !r) {
            return unexpected(r.error());
        }
    }
    if (d.related_entity_guid) {
        list.push(PID_RELATED_ENTITY_GUID, detail::guid_value(*d.related_entity_guid));
    }
    if (d.topic_aliases) {
        common::Bytes v;
        if (auto r =
                detail::put_string_seq(v, *d.topic_aliases, "topic_aliases count exceeds u32::MAX");
            !r) {
            return unexpected(r.error());
        }
        list.push(PID_TOPIC_ALIASES, v);
    }
    if (d.type_identifier) {
        // The identifier gets its own writer, built with the same arguments as the BufferReader in
        // decode_endpoint. Its bytes therefore do not follow the record's byte order.
        cdr::BufferWriter w(8, true);
        if (!d.type_identifier->encode_into(w)) {
            return unexpected(WireError::value_out_of_range("type_identifier encoding failed"));
        }
        list.push(PID_TYPE_IDENTIFIER, w.bytes());
    }
    if (!d.data_representation.empty()) {
        // The value is a u32 count followed by each id as a u16. For example, ids {0, 2} give
        // count 2, then 0x0000, then 0x0002: 8 bytes in total. The size check keeps the count from
        // being truncated by the cast.
        if (d.data_representation.size() > 0xFFFFFFFFu) {
            return unexpected(
                WireError::value_out_of_range("data_representation length exceeds u32::MAX"));
        }
        common::Bytes v;
        auto w = detail::le_writer(v);
        w.u32(static_cast<std::uint32_t>(d.data_representation.size()));
        for (std::int16_t id : d.data_representation)
            w.u16(static_cast<std::uint16_t>(id));
        list.push(PID_DATA_REPRESENTATION, v);
    }
    // Each locator becomes a separate parameter with the same PID repeated. The decoder collects
    // all of them in list order.
    for (const auto& l : d.unicast_locators)
        list.push(PID_UNICAST_LOCATOR, detail::locator_value(l));
    for (const auto& l : d.multicast_locators) {
        list.push(PID_MULTICAST_LOCATOR, detail::locator_value(l));
    }
    return detail::close_pl_record(list);
}

// A missing parameter fails with the caller's message. A present but malformed one fails with
// decode_cdr_string's own error.
WireResult<std::string> required_string(const ParameterList& list, std::uint16_t pid,
                                        bool little_endian, std::string_view missing) {
    const Parameter* p = list.find(pid);
    if (p == nullptr) return unexpected(WireError::value_out_of_range(missing));
    return decode_cdr_string(p->value, little_endian);
}

// This is lenient by design: an absent value, or one under 4 bytes, gives an empty list. Reading
// stops at the first short read. For example, a count of 1000 with 6 bytes of value reserves
// min(1000, 1) = 1, reads one id, then u16 fails and the loop breaks.
std::vector<std::int16_t> data_representation_value(const Parameter* p, bool little_endian) {
    std::vector<std::int16_t> ids;
    if (p == nullptr || p->value.size() < 4) return ids;
    const std::size_t count = detail::load_u32(p->value, 0, little_endian);
    common::ByteReader r(common::ByteView(p->value).subspan(4), detail::order_of(little_endian));
    // Bounded by the value itself, whatever the count claims.
    ids.reserve(std::min(count, r.remaining() / 2));
    for (std::size_t i = 0; i < count; ++i) {
        auto id = r.u16();
        if (!id) break;
        ids.push_back(static_cast<std::int16_t>(*id));
    }
    return ids;
}

// Absence gives nullopt, and so does a sequence read_string_seq cannot parse. Partition collapses
// this to empty. topic_aliases keeps it, so absent stays distinct from an empty list.
std::optional<std::vector<std::string>> string_seq_value(const Parameter* p, bool little_endian) {
    if (p == nullptr) return std::nullopt;
    std::size_t pos = 0;
    return detail::read_string_seq(p->value, pos, little_endian);
}

// Only ENDPOINT_GUID, TOPIC_NAME and TYPE_NAME are required. Every other parameter that is absent,
// too short or out of range leaves the field's default instead of failing the record.
template <typename R>
WireResult<R> decode_endpoint(common::ByteView payload) {
    auto record = detail::open_pl_record(payload);
    if (!record) return unexpected(record.error());
    const ParameterList& list = record->list;
    const bool le = record->little_endian;

    R d;
    auto endpoint = detail::value_guid(list.find(PID_ENDPOINT_GUID));
    if (!endpoint) {
        return unexpected(WireError::value_out_of_range("ENDPOINT_GUID missing or wrong length"));
    }
    d.endpoint_guid = *endpoint;
    auto topic = required_string(list, PID_TOPIC_NAME, le, "TOPIC_NAME missing");
    if (!topic) return unexpected(topic.error());
    d.topic_name = std::move(*topic);
    auto type = required_string(list, PID_TYPE_NAME, le, "TYPE_NAME missing");
    if (!type) return unexpected(type.error());
    d.type_name = std::move(*type);

    // Without PARTICIPANT_GUID, the participant is taken to share the endpoint's prefix, with
    // ENTITYID_PARTICIPANT as its entity id.
    d.participant_guid = detail::value_guid(list.find(PID_PARTICIPANT_GUID))
                             .value_or(Guid{d.endpoint_guid.prefix, ENTITYID_PARTICIPANT});

    if (auto v = detail::value_u32(list.find(PID_DURABILITY), le, false); v && *v >= 1 && *v <= 3) {
        d.durability = static_cast<DurabilityKind>(*v);
    }
    // Kind 2 maps to Reliable and every other value to BestEffort. Dereferencing value_duration
    // depends on the size check of at least 12 bytes just made.
    if (const Parameter* p = list.find(PID_RELIABILITY); p && p->value.size() >= 12) {
        d.reliability = detail::load_u32(p->value, 0, le) == 2 ? ReliabilityKind::Reliable
                                                               : ReliabilityKind::BestEffort;
        d.max_blocking_time = *detail::value_duration(p, 4, 12, le);
    }
    // Only the value 1 selects Exclusive; any other value keeps the default.
    if (auto v = detail::value_u32(list.find(PID_OWNERSHIP), le, false); v && *v == 1) {
        d.ownership = OwnershipKind::Exclusive;
    }
    if constexpr (IS_PUBLICATION<R>) {
        if (auto v = detail::value_u32(list.find(PID_OWNERSHIP_STRENGTH), le, false)) {
            d.ownership_strength = static_cast<std::int32_t>(*v);
        }
        if (auto v = detail::value_duration(list.find(PID_LIFESPAN), 0, 8, le)) d.lifespan = *v;
    }
    // Kinds 1 and 2 are kept as they are, and any other kind falls back to Automatic. The size
    // check again guards the dereference below.
    if (const Parameter* p = list.find(PID_LIVELINESS); p && p->value.size() >= 12) {
        const std::uint32_t kind = detail::load_u32(p->value, 0, le);
        d.liveliness = (kind == 1 || kind == 2) ? static_cast<LivelinessKind>(kind)
                                                : LivelinessKind::Automatic;
        d.liveliness_lease_duration = *detail::value_duration(p, 4, 12, le);
    }
    if (auto v = detail::value_duration(list.find(PID_DEADLINE), 0, 8, le)) d.deadline = *v;
    d.partition =
        string_seq_value(list.find(PID_PARTITION), le).value_or(std::vector<std::string>{});
    d.user_data = detail::value_octets(list.find(PID_USER_DATA), le).value_or(common::Bytes{});
    d.topic_data = detail::value_octets(list.find(PID_TOPIC_DATA), le).value_or(common::Bytes{});
    d.group_data = detail::value_octets(list.find(PID_GROUP_DATA), le).value_or(common::Bytes{});
    if (const Parameter* p = list.find(PID_TYPE_INFORMATION)) d.type_information = p->value;
    if constexpr (!IS_PUBLICATION<R>) {
        if (const Parameter* p = list.find(PID_CONTENT_FILTER_PROPERTY)) {
            // A filter that does not decode yields nullopt, so a malformed CONTENT_FILTER_PROPERTY
            // is dropped without failing the record.
            d.content_filter = ContentFilterProperty::decode(p->value, le);
        }
    }
    // Two u32 fields need 8 bytes. A shorter value leaves endpoint_security_info unset.
    if (const Parameter* p = list.find(PID_ENDPOINT_SECURITY_INFO); p && p->value.size() >= 8) {
        d.endpoint_security_info =
            SecurityInfo{detail::load_u32(p->value, 0, le), detail::load_u32(p->value, 4, le)};
    }
    if (const Parameter* p = list.find(PID_SERVICE_INSTANCE_NAME)) {
        if (auto s = decode_cdr_string(p->value, le)) d.service_instance_name = std::move(*s);
    }
    d.related_entity_guid = detail::value_guid(list.find(PID_RELATED_ENTITY_GUID));
    d.topic_aliases = string_seq_value(list.find(PID_TOPIC_ALIASES), le);
    // 0x8002 is in the vendor-specific range, which DDSI-RTPS 9.6.2.2.1 leaves to each vendor to
    // define: ADLINK (Cyclone DDS) uses it for PID_ADLINK_READER_DATA_LIFECYCLE, RTI for
    // PID_ENTITY_VIRTUAL_GUID. It is ours only in a record that states our vendor id or none (our
    // own endpoint records carry no PID_VENDORID).
    const Parameter* vendor = list.find(PID_VENDORID);
    // The record counts as ours when it has no vendor id, a vendor id shorter than 2 bytes, or
    // both bytes equal to VENDOR_ID_HALVORA's.
    const bool ours = vendor == nullptr || vendor->value.size() < 2 ||
                      (vendor->value[0] == VENDOR_ID_HALVORA.bytes[0] &&
                       vendor->value[1] == VENDOR_ID_HALVORA.bytes[1]);
    if (const Parameter* p = list.find(PID_TYPE_IDENTIFIER); p && ours) {
        // Always XCDR little-endian, whatever the record's byte order.
        cdr::BufferReader r(p->value, 8, true);
        if (auto id = xtypes::TypeIdentifier::decode(r)) d.type_identifier = std::move(*id);
    }
    d.data_representation = data_representation_value(list.find(PID_DATA_REPRESENTATION), le);
    // The whole list is walked instead of using find, because locator PIDs repeat. Locators that
    // value_locator rejects are skipped, and the rest keep their order.
    for (const auto& p : list.parameters()) {
        if (p.pid != PID_UNICAST_LOCATOR && p.pid != PID_MULTICAST_LOCATOR) continue;
        auto l = detail::value_locator(p, le);
        if (!l) continue;
        (p.pid == PID_UNICAST_LOCATOR ? d.unicast_locators : d.multicast_locators).push_back(*l);
    }
    return d;
}

}  // namespace

// The four strings are written in a fixed order, then the parameter sequence. decode reads them
// back in the same order through one shared cursor.
WireResult<common::Bytes> ContentFilterProperty::encode() const {
    common::Bytes v;
    for (const std::string* s : {&content_filtered_topic_name, &related_topic_name,
                                 &filter_class_name, &filter_expression}) {
        if (auto r = detail::put_string(v, *s); !r) return unexpected(r.error());
    }
    if (auto r = detail::put_string_seq(v, expression_parameters,
                                        "expression_parameters count exceeds u32::MAX");
        !r) {
        return unexpected(r.error());
    }
    return v;
}

// Any string or the sequence failing to read makes the whole property nullopt. No partly filled
// filter is returned.
std::optional<ContentFilterProperty> ContentFilterProperty::decode(common::ByteView value,
                                                                   bool little_endian) {
    ContentFilterProperty f;
    std::size_t pos = 0;
    for (std::string* s : {&f.content_filtered_topic_name, &f.related_topic_name,
                           &f.filter_class_name, &f.filter_expression}) {
        auto text = detail::read_cdr_string(value, pos, little_endian);
        if (!text) return std::nullopt;
        *s = std::move(*text);
    }
    auto params = detail::read_string_seq(value, pos, little_endian);
    if (!params) return std::nullopt;
    f.expression_parameters = std::move(*params);
    return f;
}

WireResult<common::Bytes> PublicationBuiltinTopicData::to_pl_cdr_le() const {
    return encode_endpoint(*this);
}

// Despite the name, decoding honours whatever byte order open_pl_record reports for the payload,
// and passes it as `le` to every field reader.
WireResult<PublicationBuiltinTopicData> PublicationBuiltinTopicData::from_pl_cdr_le(
    common::ByteView payload) {
    return decode_endpoint<PublicationBuiltinTopicData>(payload);
}

WireResult<common::Bytes> SubscriptionBuiltinTopicData::to_pl_cdr_le() const {
    return encode_endpoint(*this);
}

WireResult<SubscriptionBuiltinTopicData> SubscriptionBuiltinTopicData::from_pl_cdr_le(
    common::ByteView payload) {
    return decode_endpoint<SubscriptionBuiltinTopicData>(payload);
}

}  // namespace halvora::rtps
