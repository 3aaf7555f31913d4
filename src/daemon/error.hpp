#pragma once
// Why the bridge could not start. The process entry turns each kind into its exit code.

#include <cstdint>
#include <string>
#include <utility>

#include "bridge/error.hpp"

namespace halvora::daemon {

struct DaemonError {
    enum class Kind : std::uint8_t { Broker, Dds, Tls, Auth, Io };

    Kind kind = Kind::Io;
    std::string text;

    static DaemonError broker(std::string text) { return {Kind::Broker, std::move(text)}; }
    static DaemonError dds(std::string text) { return {Kind::Dds, std::move(text)}; }
    static DaemonError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
    static DaemonError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static DaemonError io(std::string text) { return {Kind::Io, std::move(text)}; }
    // The bridge's start-up failures keep their kind (and so their exit code) and text.
    static DaemonError from(const bridge::BridgeError& e) {
        using B = bridge::BridgeError::Kind;
        switch (e.kind) {
            case B::Broker:
                return broker(e.text);
            case B::Dds:
                return dds(e.text);
            case B::Tls:
                return tls(e.text);
            case B::Auth:
                return auth(e.text);
            case B::Io:
                break;
        }
        return io(e.text);
    }

    const std::string& message() const { return text; }

    bool operator==(const DaemonError&) const = default;
};

}  // namespace halvora::daemon
