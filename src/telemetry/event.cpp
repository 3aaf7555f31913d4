/*
 * Maps each telemetry Component to its lowercase text. A value outside the enumerators falls
 * through the switch and yields "unknown".
 */
#include "telemetry/event.hpp"

namespace halvora::telemetry {

std::string_view to_text(Component component) {
    switch (component) {
        case Component::Dcps:
            return "dcps";
        case Component::Discovery:
            return "discovery";
        case Component::Rtps:
            return "rtps";
        case Component::Security:
            return "security";
        case Component::Transport:
            return "transport";
        case Component::User:
            return "user";
    }
    return "unknown";
}

}  // namespace halvora::telemetry
