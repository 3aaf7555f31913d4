#pragma once
// Why the bridge could not start. The kinds are the ones the process turns into exit codes.

#include <cstdint>
#include <string>
#include <utility>

#include "mqtt/client.hpp"

namespace halvora::bridge {

struct BridgeError {
    enum class Kind : std::uint8_t { Broker, Dds, Tls, Auth, Io };

    Kind kind = Kind::Io;
    std::string text;

    static BridgeError broker(std::string text) { return {Kind::Broker, std::move(text)}; }
    static BridgeError dds(std::string text) { return {Kind::Dds, std::move(text)}; }
    static BridgeError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
    static BridgeError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static BridgeError io(std::string text) { return {Kind::Io, std::move(text)}; }

    const std::string& message() const { return text; }

    bool operator==(const BridgeError&) const = default;
};

// The case and text of an MQTT client error: a refused CONNECT for bad credentials or missing
// authorisation is Auth, anything else of the broker's is Broker.
BridgeError client_error(const mqtt::ClientError& error);

}  // namespace halvora::bridge
