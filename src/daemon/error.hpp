#pragma once
// Why the bridge could not start. The process entry turns each kind into its exit code.

#include <cstdint>
#include <string>
#include <utility>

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

    const std::string& message() const { return text; }

    bool operator==(const DaemonError&) const = default;
};

}  // namespace halvora::daemon
