#pragma once
// PID_PROPERTY_LIST value (DDS-Security 7.2.1 PropertyQosPolicy as sent on the wire): name/value
// text properties, then binary properties, which this program checks and drops.

#include <cstddef>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::rtps {

struct WireProperty {
    std::string name;
    std::string value;
    friend bool operator==(const WireProperty&, const WireProperty&) = default;
};

struct WirePropertyList {
    static constexpr std::size_t MAX_PROPERTIES = 1024;
    static constexpr std::size_t MAX_PROPERTY_STRING_LEN = 65536;

    std::vector<WireProperty> properties;

    bool empty() const { return properties.empty(); }

    // u32 count, name and value of each as padded CDR strings, then u32 0 binary properties.
    // ValueOutOfRange: "PropertyList: exceeds MAX_PROPERTIES", "PropertyList: string contains
    // inner null byte", "PropertyList: string exceeds MAX_PROPERTY_STRING_LEN".
    [[nodiscard]] WireResult<common::Bytes> encode(bool little_endian) const;

    // Reads a property list value; a value that ends right after the text properties (as Fast
    // DDS sends them) has no binary properties. ValueOutOfRange: "PropertyList: count exceeds
    // MAX_PROPERTIES", "CDR string exceeds MAX_PROPERTY_STRING_LEN", "PropertyList: binary count
    // exceeds MAX_PROPERTIES", "PropertyList: binary value exceeds cap"; the string errors of
    // decode_cdr_string; UnexpectedEof when a count or value is cut short.
    [[nodiscard]] static WireResult<WirePropertyList> decode(common::ByteView value,
                                                             bool little_endian);

    friend bool operator==(const WirePropertyList&, const WirePropertyList&) = default;
};

}  // namespace halvora::rtps
