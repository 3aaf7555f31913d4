#pragma once
// Errors of the secure builtin endpoints: a message the codecs refuse, an RTPS message that
// cannot be built, the stateless writer's exhausted sequence numbers, and failures of the
// authentication plugin.

#include <cstdint>
#include <string>

#include "dds_security/error.hpp"
#include "rtps/wire_error.hpp"

namespace halvora::dds_security {

struct StackError {
    enum class Kind : std::uint8_t {
        Message,                 // message_error
        Wire,                    // wire_error
        WriterSequenceOverflow,  // "stateless writer sequence overflow"
        HandshakeEncodeFailed,   // "stateless handshake: wire encode failed"; cause kept
        Plugin,                  // detail: the plugin's own text
    };

    Kind kind = Kind::Message;
    MessageError message_error;
    rtps::WireError wire_error;
    std::string detail;

    static StackError of(MessageError e) {
        StackError s;
        s.kind = Kind::Message;
        s.message_error = e;
        return s;
    }
    static StackError of(rtps::WireError e) {
        StackError s;
        s.kind = Kind::Wire;
        s.wire_error = e;
        return s;
    }
    static StackError with_kind(Kind kind) {
        StackError s;
        s.kind = kind;
        return s;
    }
    static StackError plugin(std::string text) {
        StackError s;
        s.kind = Kind::Plugin;
        s.detail = std::move(text);
        return s;
    }

    // "generic_message: truncated", "writer: ..." for wire errors, "stateless writer sequence
    // overflow", "stateless handshake: wire encode failed", "auth plugin: " and the plugin's text.
    std::string message() const;

    friend bool operator==(const StackError&, const StackError&) = default;
};

template <typename T>
using StackResult = Result<T, StackError>;

}  // namespace halvora::dds_security
