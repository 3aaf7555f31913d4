#pragma once
// IDL text for complete TypeObjects: what `halvora-dds types` prints, so that someone reading the
// bytes that cross the bridge knows their layout. The text is IDL 4 as Cyclone DDS's idlc reads
// it; compiled again it gives the same complete TypeObjects (and so the same hashes) for the
// structures, unions, enumerations, bitmasks, aliases and collections a type uses.
//
// Thread safety: pure functions over a registry the caller does not change meanwhile.

#include <string>
#include <string_view>

#include "xtypes/type_registry.hpp"

namespace halvora::xtypes {

struct IdlError {
    enum class Kind {
        UnknownType,     // a complete hash the registry does not hold
        NotComplete,     // a minimal hash or an SCC identifier: it names no IDL type
        Unprintable,     // a form IDL cannot spell where it stands (an array in a sequence)
    };
    Kind kind = Kind::UnknownType;
    TypeIdentifier identifier;

    std::string message() const;
};

// The declarations of the type `root` (a complete hash identifier) and of every type it uses,
// each before its first use, inside their modules. Recursive structures and unions are declared
// ahead of their definitions.
[[nodiscard]] Result<std::string, IdlError> to_idl(const TypeIdentifier& root,
                                                   const TypeRegistry& registry);

// The IDL spelling of a primitive type ("long", "unsigned long long", "octet", ...).
std::string_view idl_primitive_name(PrimitiveKind kind);

}  // namespace halvora::xtypes
