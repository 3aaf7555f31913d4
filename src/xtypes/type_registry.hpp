#pragma once
// The TypeObjects a participant knows, by equivalence hash: minimal ones in one map, complete
// ones in another (a hash names an object only together with its kind). Beside lookup it
// derives what depends on the objects: dependency lists in the order Cyclone DDS announces them,
// minimal objects from complete ones, TypeInformation and type maps.
//
// Thread safety: distinct objects safe, shared objects unsafe (the owner locks).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xtypes/type_information.hpp"
#include "xtypes/type_object.hpp"

namespace halvora::xtypes {

// Largest number of distinct types one dependency walk gathers.
inline constexpr std::size_t MAX_DEPENDENCIES = 4096;

struct RegistryError {
    enum class Kind {
        UnknownType,      // a hash identifier the registry does not hold
        AliasCycle,       // an alias chain that comes back to itself
        AliasStepLimit,   // an alias chain longer than the step limit
        DependencyLimit,  // more distinct dependencies than allowed
        HashMismatch,     // an object that does not hash to the identifier it came with
        NotAHash,         // a registry operation on an identifier that names no object
        RecursiveType,    // a type that reaches itself (needs strongly connected components)
        Encode,           // an object that cannot be serialized
    };
    Kind kind = Kind::UnknownType;
    TypeIdentifier identifier;  // the identifier concerned, where there is one
    std::size_t limit = 0;      // for the limit kinds
    std::string_view encode_text;

    std::string message() const;
};

class TypeRegistry {
  public:
    // Stores `object` under its own hash and returns the identifier naming it (0xF1 or 0xF2).
    [[nodiscard]] Result<TypeIdentifier, RegistryError> add(TypeObject object);
    // Stores an object received with its identifier, after checking that it hashes to it.
    [[nodiscard]] Result<void, RegistryError> add_pair(const TypeIdentifierTypeObjectPair& pair);

    // Stores `object` under `id` (a minimal or complete hash identifier) without hashing it: for
    // objects whose name the caller vouches for, such as a recursive type, whose hash cannot be
    // the plain MD5 of an object that contains it. NotAHash for other identifiers.
    [[nodiscard]] Result<void, RegistryError> insert(const TypeIdentifier& id, TypeObject object);

    const MinimalTypeObject* get_minimal(const EquivalenceHash& hash) const;
    const CompleteTypeObject* get_complete(const EquivalenceHash& hash) const;
    // A minimal hash in the minimal map, a complete hash in the complete map; null for anything
    // else or an unknown hash.
    const TypeObject* find(const TypeIdentifier& id) const;
    bool contains(const TypeIdentifier& id) const { return find(id) != nullptr; }
    std::size_t size() const { return minimal_.size() + complete_.size(); }

    // The hash identifiers the object named by `id` refers to directly, each once, in the order
    // they appear in the object (base type, discriminator, members, elements). Empty for an
    // unknown or non-hash identifier.
    std::vector<TypeIdentifier> dependencies_of(const TypeIdentifier& id) const;

    // Every hash identifier reachable from `root` (itself excluded), each once, in depth-first
    // pre-order: the order of the dependent type lists Cyclone DDS announces. Stops at `limit`
    // identifiers. Unknown identifiers are listed but not descended into.
    std::vector<TypeIdentifier> transitive_dependencies(const TypeIdentifier& root,
                                                        std::size_t limit = MAX_DEPENDENCIES) const;

    // The serialized size of the object `id` names (DHEADER included). UnknownType or Encode.
    [[nodiscard]] Result<std::uint32_t, RegistryError> serialized_size(
        const TypeIdentifier& id) const;

    // Registers the complete object and derives minimal objects for it and everything it needs;
    // all complete dependencies must already be registered. Returns the minimal identifier.
    // RecursiveType for types that reach themselves, UnknownType for a missing dependency.
    [[nodiscard]] Result<TypeIdentifier, RegistryError> add_complete_with_minimal(
        const CompleteTypeObject& object);
    // The minimal identifier derived for a registered complete one (after
    // add_complete_with_minimal, or recorded with record_complete_to_minimal).
    std::optional<TypeIdentifier> minimal_of(const TypeIdentifier& complete) const;
    void record_complete_to_minimal(const EquivalenceHash& complete,
                                    const EquivalenceHash& minimal);

    // The TypeInformation announcing a topic type: both identifiers with their sizes and their
    // dependency lists. UnknownType when an object is missing.
    [[nodiscard]] Result<TypeInformation, RegistryError> type_information(
        const TypeIdentifier& minimal, const TypeIdentifier& complete) const;
    // The type map of the same: every object the type needs, the type first, and the complete to
    // minimal pairs.
    [[nodiscard]] Result<TypeMapping, RegistryError> type_mapping(
        const TypeIdentifier& minimal, const TypeIdentifier& complete) const;

  private:
    std::map<EquivalenceHash, TypeObject> minimal_;
    std::map<EquivalenceHash, TypeObject> complete_;
    std::map<EquivalenceHash, EquivalenceHash> complete_to_minimal_;
};

// The hash identifiers an object or an identifier refers to, each once, in first-seen order;
// plain collections are descended into. DependencyLimit past MAX_DEPENDENCIES.
[[nodiscard]] Result<std::vector<TypeIdentifier>, RegistryError> collect_referenced_hashes(
    const TypeObject& object);
void collect_from_ti(const TypeIdentifier& id, std::vector<TypeIdentifier>& out);

// Follows aliases from `id` while it names a registered alias: returns the first identifier that
// is not an alias. Non-hash identifiers come back unchanged, and so does everything when
// `step_limit` is 0. Errors: UnknownType, AliasCycle, AliasStepLimit.
[[nodiscard]] Result<TypeIdentifier, RegistryError> resolve_alias_chain(
    const TypeIdentifier& id, const TypeRegistry& registry, std::size_t step_limit);

// The minimal form of a complete object: names become name hashes, details and annotations go,
// and `minimal_of` gives the minimal identifier of each complete one it refers to. Plain
// collections of complete elements become plain collections of minimal elements.
using IdentifierMapper = std::function<std::optional<TypeIdentifier>(const TypeIdentifier&)>;
[[nodiscard]] Result<MinimalTypeObject, RegistryError> to_minimal(
    const CompleteTypeObject& object, const IdentifierMapper& minimal_of);
// The same for one identifier.
[[nodiscard]] Result<TypeIdentifier, RegistryError> to_minimal_identifier(
    const TypeIdentifier& id, const IdentifierMapper& minimal_of);

}  // namespace halvora::xtypes
