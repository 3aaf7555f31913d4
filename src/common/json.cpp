/*
 * Escapes text for the body of a JSON string, one byte at a time. Multi-byte UTF-8 passes through
 * unchanged, because each of its bytes is 0x80 or above.
 */
#include "common/json.hpp"

namespace halvora::common {

void json_escape_into(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (char ch : text) {
        // The cast keeps bytes of 0x80 and above from comparing as negative, which would send them
        // into the control-character branch.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
}

}  // namespace halvora::common
