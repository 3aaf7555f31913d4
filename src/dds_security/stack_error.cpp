/*
 * Turns a StackError into text: message errors keep their own text, wire and plugin errors get a
 * prefix, and the two bare kinds have fixed text.
 */
#include "dds_security/stack_error.hpp"

namespace halvora::dds_security {

std::string StackError::message() const {
    switch (kind) {
        case Kind::Message:
            return message_error.message();
        case Kind::Wire:
            return "writer: " + wire_error.message();
        case Kind::WriterSequenceOverflow:
            return "stateless writer sequence overflow";
        case Kind::HandshakeEncodeFailed:
            return "stateless handshake: wire encode failed";
        case Kind::Plugin:
            return "auth plugin: " + detail;
    }
    // Reached only for a kind value outside the enum.
    return "dds_security: unknown stack error";
}

}  // namespace halvora::dds_security
