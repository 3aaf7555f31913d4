/*
 * Maps each error kind to its printed name and to the name of the field its text stands for. Both
 * debug() and message() read that one table. Four kinds carry no text: Timeout, AlreadyDeleted,
 * NoData and NotEnabled.
 */
#include "dcps/error.hpp"

namespace halvora::dcps {
namespace {

struct KindInfo {
    const char* name;
    const char* field;  // nullptr: the kind carries no text
};

KindInfo info(DdsError::Kind k) {
    switch (k) {
        case DdsError::Kind::BadParameter: return {"BadParameter", "what"};
        case DdsError::Kind::PreconditionNotMet: return {"PreconditionNotMet", "reason"};
        case DdsError::Kind::WireError: return {"WireError", "message"};
        case DdsError::Kind::InconsistentPolicy: return {"InconsistentPolicy", "what"};
        case DdsError::Kind::TransportError: return {"TransportError", "label"};
        case DdsError::Kind::OutOfResources: return {"OutOfResources", "what"};
        case DdsError::Kind::Timeout: return {"Timeout", nullptr};
        case DdsError::Kind::Unsupported: return {"Unsupported", "feature"};
        case DdsError::Kind::NotAllowedBySecurity: return {"NotAllowedBySecurity", "what"};
        case DdsError::Kind::IllegalOperation: return {"IllegalOperation", "what"};
        case DdsError::Kind::ImmutablePolicy: return {"ImmutablePolicy", "policy"};
        case DdsError::Kind::AlreadyDeleted: return {"AlreadyDeleted", nullptr};
        case DdsError::Kind::NoData: return {"NoData", nullptr};
        case DdsError::Kind::Other: return {"Other", "reason"};
        case DdsError::Kind::NotEnabled: return {"NotEnabled", nullptr};
    }
    // Reached only for a Kind value outside the enumerators, for example one made by a cast; it is
    // printed as Other with a reason.
    return {"Other", "reason"};
}

}  // namespace

std::string DdsError::debug() const {
    const KindInfo i = info(kind);
    if (i.field == nullptr) return i.name;
    // Quotes and backslashes in the text are escaped. A PreconditionNotMet with text a"b gives
    // PreconditionNotMet { reason: "a\"b" }.
    std::string out = std::string(i.name) + " { " + i.field + ": \"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\" }";
    return out;
}

std::string DdsError::message() const {
    const KindInfo i = info(kind);
    // For a kind without a field, any text the value holds is ignored.
    return i.field == nullptr ? std::string(i.name) : text;
}

}  // namespace halvora::dcps
