#pragma once
// The version the daemon reports of itself (/catalog, the OTLP resource and scope): defined once.

#include <string_view>

namespace halvora::common {

inline constexpr std::string_view SERVICE_VERSION = "1.0.0-rc.6";

}  // namespace halvora::common
