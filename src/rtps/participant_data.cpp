/*
 * Converts the SPDP participant record to and from a PL_CDR parameter list. to_pl_cdr_le pushes
 * parameters in a fixed order, skipping absent optionals and values too long to frame, then hands
 * the list to detail::close_pl_record. from_pl_cdr_le opens the record through
 * detail::open_pl_record, which also yields the byte order. It requires only the participant GUID
 * and fills every other field from a usable parameter or its default.
 */
#include "rtps/participant_data.hpp"

#include "common/assert.hpp"
#include "rtps/builtin_topic_internal.hpp"

namespace halvora::rtps {

namespace {

using detail::put_u32;

// Link-local and unspecified IPv4 addresses are what a peer advertises when it picked the wrong
// interface; prefer any other locator of the same category.
bool is_unroutable_udpv4(const Locator& l) {
    if (l.kind != LocatorKind::UdpV4) return false;
    const auto& a = l.address;
    const bool any = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
    const bool link_local = a[12] == 169 && a[13] == 254;
    return any || link_local;
}

std::optional<Locator> pick_locator(const ParameterList& list, std::uint16_t pid,
                                    bool little_endian, bool unicast) {
    std::optional<Locator> first;
    for (const auto& p : list.parameters()) {
        if (p.pid != pid) continue;
        auto l = detail::value_locator(p, little_endian);
        if (!l) continue;
        if (!unicast || !is_unroutable_udpv4(*l)) return l;
        if (!first) first = l;
    }
    return first;
}

template <std::size_t N>
std::optional<std::array<std::uint32_t, N>> value_u32s(const Parameter* p, bool little_endian) {
    // A value shorter than 4*N bytes reads as absent; bytes past 4*N are ignored.
    if (p == nullptr || p->value.size() < 4 * N) return std::nullopt;
    std::array<std::uint32_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = detail::load_u32(p->value, 4 * i, little_endian);
    return out;
}

std::optional<common::Bytes> raw_value(const Parameter* p) {
    if (p == nullptr) return std::nullopt;
    // Returns a copy of the value, so an empty value stays distinct from a missing parameter.
    return p->value;
}

// Adds a parameter unless its value is too long for the 16-bit length field.
void push_if_framable(ParameterList& list, std::uint16_t pid, common::ByteView value) {
    // Too-long values are dropped without error, which is what keeps to_pl_cdr_le from failing.
    if (value.size() <= MAX_PARAMETER_VALUE) list.push(pid, value);
}

template <std::size_t N>
common::Bytes u32s_value(const std::array<std::uint32_t, N>& values) {
    common::Bytes out;
    for (auto v : values)
        put_u32(out, v);
    return out;
}

}  // namespace

common::Bytes ParticipantBuiltinTopicData::to_pl_cdr_le() const {
    ParameterList list;
    // Protocol version and vendor id take two bytes each and are padded with zeros to 4.
    list.push(PID_PROTOCOL_VERSION,
              common::Bytes{protocol_version.major, protocol_version.minor, 0, 0});
    list.push(PID_VENDORID, common::Bytes{vendor_id.bytes[0], vendor_id.bytes[1], 0, 0});
    list.push(PID_PARTICIPANT_GUID, detail::guid_value(participant_guid));
    // Pairs each pid with its field so that the four optional locators share one push loop; absent
    // locators are left out.
    const std::pair<std::uint16_t, const std::optional<Locator>*> locators[] = {
        {PID_DEFAULT_UNICAST_LOCATOR, &default_unicast_locator},
        {PID_DEFAULT_MULTICAST_LOCATOR, &default_multicast_locator},
        {PID_METATRAFFIC_UNICAST_LOCATOR, &metatraffic_unicast_locator},
        {PID_METATRAFFIC_MULTICAST_LOCATOR, &metatraffic_multicast_locator},
    };
    for (const auto& [pid, locator] : locators) {
        if (*locator) list.push(pid, detail::locator_value(**locator));
    }
    if (domain_id) {
        common::Bytes v;
        put_u32(v, *domain_id);
        list.push(PID_DOMAIN_ID, v);
    }
    {
        common::Bytes v;
        put_u32(v, builtin_endpoint_set);
        list.push(PID_BUILTIN_ENDPOINT_SET, v);
    }
    {
        common::Bytes v;
        detail::put_duration(v, lease_duration);
        list.push(PID_PARTICIPANT_LEASE_DURATION, v);
    }
    if (!user_data.empty()) {
        common::Bytes v;
        // User data is left out when put_octets fails or when the encoded value is too long.
        if (detail::put_octets(v, user_data)) push_if_framable(list, PID_USER_DATA, v);
    }
    if (identity_token) push_if_framable(list, PID_IDENTITY_TOKEN, *identity_token);
    if (permissions_token) push_if_framable(list, PID_PERMISSIONS_TOKEN, *permissions_token);
    if (identity_status_token) {
        push_if_framable(list, PID_IDENTITY_STATUS_TOKEN, *identity_status_token);
    }
    if (participant_security_info) {
        // Security info and the algorithm arrays are 8 or 16 bytes, so they are pushed without the
        // length check.
        list.push(PID_PARTICIPANT_SECURITY_INFO,
                  u32s_value<2>({participant_security_info->security_attributes,
                                 participant_security_info->plugin_security_attributes}));
    }
    if (digital_signature_algorithm_info) {
        list.push(PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO,
                  u32s_value(*digital_signature_algorithm_info));
    }
    if (key_establishment_algorithm_info) {
        list.push(PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO,
                  u32s_value(*key_establishment_algorithm_info));
    }
    if (symmetric_cipher_algorithm_info) {
        list.push(PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO,
                  u32s_value(*symmetric_cipher_algorithm_info));
    }
    if (!properties.empty()) {
        if (auto v = properties.encode(true)) push_if_framable(list, PID_PROPERTY_LIST, *v);
    }
    if (shm_locator) {
        common::Bytes v = *shm_locator;
        // Zero-pads to a multiple of 4, so 6 bytes become 8; from_pl_cdr_le returns the padded
        // bytes.
        v.resize((v.size() + 3) / 4 * 4, 0);
        push_if_framable(list, PID_SHM_LOCATOR, v);
    }
    auto out = detail::close_pl_record(list);
    // Every value pushed above fits the 16-bit length, the only way the list can fail.
    HV_ENFORCE(out.has_value(), "participant record framing");
    return std::move(*out);
}

WireResult<ParticipantBuiltinTopicData> ParticipantBuiltinTopicData::from_pl_cdr_le(
    common::ByteView payload) {
    auto record = detail::open_pl_record(payload);
    if (!record) return unexpected(record.error());
    const ParameterList& list = record->list;
    const bool le = record->little_endian;

    ParticipantBuiltinTopicData d;
    // Only the first PARTICIPANT_GUID is read, and a missing or malformed one is the only
    // parameter that fails the decode.
    auto guid = detail::value_guid(list.find(PID_PARTICIPANT_GUID));
    if (!guid) {
        return unexpected(
            WireError::value_out_of_range("PARTICIPANT_GUID missing or wrong length"));
    }
    d.participant_guid = *guid;

    // Only the first PROTOCOL_VERSION counts; a short one means "not stated".
    if (const Parameter* p = list.find(PID_PROTOCOL_VERSION); p && p->value.size() >= 2) {
        d.protocol_version = ProtocolVersion{p->value[0], p->value[1]};
    } else {
        d.protocol_version = PROTOCOL_VERSION_2_5;
    }
    d.vendor_id = VENDOR_ID_UNKNOWN;
    // Unlike PROTOCOL_VERSION, this scan takes the first VENDORID at least 2 bytes long and passes
    // over shorter duplicates.
    for (const auto& p : list.parameters()) {
        if (p.pid == PID_VENDORID && p.value.size() >= 2) {
            d.vendor_id = VendorId{{p.value[0], p.value[1]}};
            break;
        }
    }

    d.default_unicast_locator = pick_locator(list, PID_DEFAULT_UNICAST_LOCATOR, le, true);
    d.default_multicast_locator = pick_locator(list, PID_DEFAULT_MULTICAST_LOCATOR, le, false);
    d.metatraffic_unicast_locator = pick_locator(list, PID_METATRAFFIC_UNICAST_LOCATOR, le, true);
    d.metatraffic_multicast_locator =
        pick_locator(list, PID_METATRAFFIC_MULTICAST_LOCATOR, le, false);

    d.domain_id = detail::value_u32(list.find(PID_DOMAIN_ID), le, true);
    d.builtin_endpoint_set =
        detail::value_u32(list.find(PID_BUILTIN_ENDPOINT_SET), le, true).value_or(0);
    // Only an exactly 8-byte value replaces the lease; any other length keeps the default
    // Duration{100, 0}.
    if (const Parameter* p = list.find(PID_PARTICIPANT_LEASE_DURATION); p && p->value.size() == 8) {
        d.lease_duration = *detail::value_duration(p, 0, 8, le);
    }
    // User data that is missing or unreadable becomes empty.
    d.user_data = detail::value_octets(list.find(PID_USER_DATA), le).value_or(common::Bytes{});
    if (const Parameter* p = list.find(PID_PROPERTY_LIST)) {
        // A property list we cannot read is no reason to ignore the participant.
        if (auto props = WirePropertyList::decode(p->value, le)) d.properties = std::move(*props);
    }
    d.identity_token = raw_value(list.find(PID_IDENTITY_TOKEN));
    d.permissions_token = raw_value(list.find(PID_PERMISSIONS_TOKEN));
    d.identity_status_token = raw_value(list.find(PID_IDENTITY_STATUS_TOKEN));
    if (auto info = value_u32s<2>(list.find(PID_PARTICIPANT_SECURITY_INFO), le)) {
        d.participant_security_info = SecurityInfo{(*info)[0], (*info)[1]};
    }
    d.digital_signature_algorithm_info =
        value_u32s<4>(list.find(PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO), le);
    d.key_establishment_algorithm_info =
        value_u32s<2>(list.find(PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO), le);
    d.symmetric_cipher_algorithm_info =
        value_u32s<4>(list.find(PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO), le);
    // This must follow the vendor scan, because the field is read only when the sender's vendor id
    // is ours, and then from its first occurrence.
    if (d.vendor_id == VENDOR_ID_HALVORA) d.shm_locator = raw_value(list.find(PID_SHM_LOCATOR));
    return d;
}

}  // namespace halvora::rtps
