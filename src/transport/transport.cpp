#include "transport/transport.hpp"

namespace halvora::transport {

std::string SendError::message() const {
    switch (kind) {
        case Kind::PayloadTooLarge:
            return "payload too large: " + std::to_string(size) + " bytes, limit " +
                   std::to_string(limit);
        case Kind::UnsupportedLocator:
            return "unsupported locator";
        case Kind::Io:
            break;
    }
    return std::string("io: ") + step;
}

bool is_sendable_kind(rtps::LocatorKind kind) {
    switch (kind) {
        case rtps::LocatorKind::UdpV4:
        case rtps::LocatorKind::UdpV6:
        case rtps::LocatorKind::Tcpv4:
        case rtps::LocatorKind::Tcpv6:
        case rtps::LocatorKind::Shm:
        case rtps::LocatorKind::Uds:
        case rtps::LocatorKind::Tsn:
            return true;
        case rtps::LocatorKind::Invalid:
        case rtps::LocatorKind::Reserved:
            break;
    }
    return false;
}

}  // namespace halvora::transport
