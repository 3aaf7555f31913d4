#pragma once
// JSON string escaping, shared by the catalog and the OTLP exporter.

#include <string>
#include <string_view>

namespace halvora::common {

// Appends `text` as the body of a JSON string (no surrounding quotes): tab, line feed and
// carriage return become \t, \n, \r; '"' and '\' get a backslash; any other character below
// U+0020 becomes \u00XX with lower-case hex digits; everything else is copied as is.
void json_escape_into(std::string& out, std::string_view text);

}  // namespace halvora::common
