#pragma once
// The runtime's error value.

#include <cstdint>
#include <string>

namespace halvora::dcps {

struct DdsError {
    enum class Kind : std::uint8_t {
        BadParameter,          // what
        PreconditionNotMet,    // reason
        WireError,             // message
        InconsistentPolicy,    // what
        TransportError,        // label
        OutOfResources,        // what
        Timeout,
        Unsupported,           // feature
        NotAllowedBySecurity,  // what
        IllegalOperation,      // what
        ImmutablePolicy,       // policy
        AlreadyDeleted,
        NoData,
        Other,  // reason
        NotEnabled,
    };
    Kind kind = Kind::Other;
    std::string text;

    static DdsError bad_parameter(std::string what) { return {Kind::BadParameter, std::move(what)}; }
    static DdsError precondition(std::string reason) {
        return {Kind::PreconditionNotMet, std::move(reason)};
    }
    static DdsError transport(std::string label) {
        return {Kind::TransportError, std::move(label)};
    }
    static DdsError unsupported(std::string feature) {
        return {Kind::Unsupported, std::move(feature)};
    }

    // `Kind { field: "text" }`, or the kind's name alone for kinds without a field.
    std::string debug() const;
    // The text alone (the kind's name for kinds without a field).
    std::string message() const;
    friend bool operator==(const DdsError&, const DdsError&) = default;
};

}  // namespace halvora::dcps
