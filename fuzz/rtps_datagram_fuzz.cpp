// decode_datagram on untrusted bytes: must never crash, and every decoded submessage that has
// an encoder must re-encode into a message that decodes to the same records.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <variant>
#include <vector>

#include "rtps/datagram.hpp"
#include "rtps/receive_dispatcher.hpp"

using namespace halvora;
using namespace halvora::rtps;

namespace {

// Appends the record's body behind a submessage header; false when it has no encoder or the
// body cannot be framed.
bool append(common::Bytes& out, const ParsedSubmessage& s) {
    return std::visit(
        [&](const auto& record) -> bool {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, UnknownSubmessage>) {
                return false;
            } else {
                static constexpr std::uint8_t IDS[] = {0x15, 0x16, 0x07, 0x13, 0x06, 0x12, 0x08,
                                                       0x80, 0x0C, 0x0F, 0x09, 0x00, 0x0E};
                static_assert(std::size(IDS) == std::variant_size_v<ParsedSubmessage>);
                common::Bytes body;
                std::uint8_t flags;
                if constexpr (requires { record.write_body(body).has_value(); }) {
                    auto f = record.write_body(body);
                    if (!f) return false;
                    flags = *f;
                } else {
                    flags = record.write_body(body);
                }
                // An empty body would read as "up to the end of the message".
                if (body.empty() || body.size() > UINT16_MAX) return false;
                std::uint8_t id = IDS[s.index()];
                out.push_back(id);
                out.push_back(flags);
                auto len = static_cast<std::uint16_t>(body.size());
                if (flags & FLAG_E) {
                    out.push_back(static_cast<std::uint8_t>(len));
                    out.push_back(static_cast<std::uint8_t>(len >> 8));
                } else {
                    out.push_back(static_cast<std::uint8_t>(len >> 8));
                    out.push_back(static_cast<std::uint8_t>(len));
                }
                out.insert(out.end(), body.begin(), body.end());
                return true;
            }
        },
        s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = decode_datagram(common::ByteView(data, size));
    if (!decoded) return 0;

    // The receive walk hands over at most every submessage, whatever INFO_* says.
    SubmessageHandler ignore;
    if (dispatch_submessages(*decoded, GuidPrefix{}, ignore) > decoded->submessages.size()) {
        std::abort();
    }

    common::Bytes again(data, data + RTPS_HEADER_SIZE);
    std::vector<const ParsedSubmessage*> kept;
    for (const auto& s : decoded->submessages) {
        if (append(again, s)) kept.push_back(&s);
    }
    auto back = decode_datagram(common::ByteView(again));
    if (!back || back->submessages.size() != kept.size()) std::abort();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!(back->submessages[i] == *kept[i])) std::abort();
    }
    return 0;
}
