#pragma once
// The programs the runtime interop tests start: the peers of the other DDS stacks and our own
// halvora-dds, and the GUID prefix each prints when it runs.

#include <chrono>
#include <string>

#include "peer_process.hpp"

namespace halvora::interop {

// The test peer of `stack` ("cyclone" or "fastdds").
inline std::string peer(const std::string& stack) {
    return std::string(HALVORA_PEERS_DIR) + "/" + stack + "_peer";
}
inline std::string dds_tool() { return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds"; }

// The 24 hex digits after "guid " on a program's standard error.
inline std::string guid_of(test_support::PeerProcess& p) {
    using namespace std::chrono_literals;
    const std::string line = p.wait_prefix(test_support::PeerProcess::Stream::err, "guid ", 10000ms);
    return line.size() >= 29 ? line.substr(5, 24) : std::string();
}

}  // namespace halvora::interop
