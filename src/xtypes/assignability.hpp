#pragma once
// Whether data of a writer's type can be read as a reader's type: the assignability of
// DDS-XTypes 1.3 (7.2.4) for the cases this program decides (primitives with optional widening,
// strings, plain collections, enumerations and structures with their bases), refusing the rest.
//
// Recursive types are compared co-inductively: a pair of hash identifiers already under
// comparison further up is taken as assignable there, so two self-referencing structures
// compare in finite steps. Nesting deeper than MAX_ASSIGNABILITY_DEPTH is refused.
//
// Thread safety: pure functions over a registry the caller does not change meanwhile.

#include <cstddef>
#include <string_view>

#include "xtypes/type_registry.hpp"

namespace halvora::xtypes {

inline constexpr std::size_t MAX_ASSIGNABILITY_DEPTH = 64;
inline constexpr std::size_t DEFAULT_ALIAS_STEP_LIMIT = 64;

// Why a writer's type is not assignable to a reader's: a fixed text.
struct Refusal {
    std::string_view text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

using Assignability = Result<void, Refusal>;

struct AssignabilityOptions {
    std::size_t alias_step_limit = DEFAULT_ALIAS_STEP_LIMIT;
    bool coercion_allowed = true;
    bool ignore_sequence_bounds = true;
    bool ignore_string_bounds = true;
    bool ignore_member_names = false;
    // Enumeration literals match by value alone (otherwise value and name hash).
    bool literals_by_value = false;
};

// Identifiers are compared by form; hash identifiers are looked up in the registry map of their
// own kind (minimal or complete) and their objects compared.
[[nodiscard]] Assignability is_assignable(const TypeIdentifier& writer,
                                          const TypeIdentifier& reader,
                                          const TypeRegistry& registry,
                                          const AssignabilityOptions& options);

// Compares two objects of the same kind (complete objects are compared through their minimal
// shape, names hashed, identifiers kept).
[[nodiscard]] Assignability check_minimal_types(const MinimalTypeObject& writer,
                                                const MinimalTypeObject& reader,
                                                const TypeRegistry& registry,
                                                const AssignabilityOptions& options);

// The type-consistency settings of a reader (DDS-XTypes TypeConsistencyEnforcementQosPolicy).
struct TypeMatcher {
    static constexpr std::uint8_t ALLOW_TYPE_COERCION = 1;

    bool ignore_sequence_bounds = true;
    bool ignore_string_bounds = true;
    bool ignore_member_names = false;
    bool prevent_type_widening = false;
    bool force_type_validation = false;
    std::uint8_t kind = ALLOW_TYPE_COERCION;

    AssignabilityOptions options() const;
    [[nodiscard]] Assignability match_types(const TypeIdentifier& writer,
                                            const TypeIdentifier& reader,
                                            const TypeRegistry& registry) const;
};

}  // namespace halvora::xtypes
