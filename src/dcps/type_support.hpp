#pragma once
// The runtime's types: the type lookup service, the TypeObjects registered for local endpoints,
// and the types being fetched from remote participants, for matching and for people who ask.
// Not a public header: the state lives in RuntimeCore, the code in type_support.cpp.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/instant.hpp"
#include "discovery/type_lookup_service.hpp"
#include "xtypes/type_information.hpp"

namespace halvora::dcps {

// Whether a writer's and a reader's announced types let them match.
enum class TypeVerdict : std::uint8_t {
    Match,   // assignable, or one side announced no type: names decide
    Refuse,  // both announced types and the writer's is not assignable to the reader's
    Wait,    // the remote type is being fetched
};

struct TypeSupport {
    // A type someone wants from a remote participant, with everything it uses.
    struct Wanted {
        rtps::GuidPrefix from;
        xtypes::TypeIdentifier root;
        // The dependencies the participant announced with it.
        std::vector<xtypes::TypeIdentifier> listed;
        std::uint64_t in_flight = 0;  // request number, 0 when none
        common::Instant retry_at;
    };

    static constexpr std::size_t MAX_WANTED = 1024;
    static constexpr std::size_t MAX_TYPES_PER_REQUEST = 64;
    static constexpr std::size_t MAX_REFUSALS = 65536;
    static constexpr common::Duration RETRY_AFTER = std::chrono::seconds(5);

    // Guards everything below. Lock order 3 of the runtime (runtime_core_internal.hpp): it may
    // be taken under matching_mu or a slot's lock, never with the SEDP or participants lock.
    std::mutex mu;
    std::optional<discovery::TypeLookupService> lookup;
    // TypeInformation of each registered local type, by type name, and its parameter bytes.
    std::map<std::string, std::pair<xtypes::TypeInformation, common::Bytes>> local;
    std::vector<Wanted> wanted;
    // Writer/reader pairs already counted as refused, so that each counts once.
    std::set<std::pair<rtps::Guid, rtps::Guid>> refused;
};

}  // namespace halvora::dcps
