/*
 * Keeps TypeObjects indexed by equivalence hash, in one map for minimal objects and one for
 * complete objects. It answers questions about them: which hashed identifiers an object
 * references, the transitive set of those, their encoded sizes, and the TypeInformation and
 * TypeMapping records built from them. Objects enter through add (hash computed), add_pair (hash
 * checked against a given identifier) or insert (identifier taken as given).
 * add_complete_with_minimal derives minimal objects from a complete one and its registered
 * complete dependencies, deepest first, and records each complete-to-minimal hash pair for
 * minimal_of and type_mapping. Free functions follow alias chains and rewrite complete identifiers
 * and objects into minimal ones through a caller-supplied mapper.
 */
#include "xtypes/type_registry.hpp"

#include <algorithm>
#include <set>

#include "xtypes/codec_internal.hpp"

namespace halvora::xtypes {

namespace {

// Merges several lambdas into one visitor so std::visit dispatches on the variant's alternative by
// overload resolution; a generic `auto` lambda, where present, catches every alternative the
// others do not name.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Builds a RegistryError of the given kind; the identifier and limit default to empty and zero for
// kinds that carry neither.
RegistryError error(RegistryError::Kind kind, TypeIdentifier id = {}, std::size_t limit = 0) {
    RegistryError e;
    e.kind = kind;
    e.identifier = std::move(id);
    e.limit = limit;
    return e;
}

// Wraps an encoder failure, keeping only its text, which message() appends after a fixed prefix.
RegistryError encode_error(const EncodeError& e) {
    RegistryError r;
    r.kind = RegistryError::Kind::Encode;
    r.encode_text = e.text;
    return r;
}

// Points into `id` at its equivalence hash for the two hashed forms; every other form yields null,
// which callers treat as naming no stored object. The pointer is valid only while `id` lives.
const EquivalenceHash* hash_of(const TypeIdentifier& id) {
    if (const auto* m = std::get_if<ti::MinimalHash>(&id.form)) return &m->hash;
    if (const auto* c = std::get_if<ti::CompleteHash>(&id.form)) return &c->hash;
    return nullptr;
}

// Appends `id` unless already listed. Lists are small (the types of one topic), so a linear
// look-up costs less than keeping a set beside the order.
void add_unique(std::vector<TypeIdentifier>& out, const TypeIdentifier& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

// Adds the type identifier of each applied custom annotation, in sequence order; an absent
// sequence adds nothing.
template <typename Detail>
void collect_annotations(const std::optional<AppliedAnnotationSeq>& seq,
                         std::vector<TypeIdentifier>& out, const Detail&) {
    if (!seq) return;
    for (const auto& a : *seq)
        collect_from_ti(a.annotation_typeid, out);
}

void collect_member_detail(const CompleteMemberDetail& d, std::vector<TypeIdentifier>& out) {
    collect_annotations(d.ann_custom, out, d);
}

void collect_type_detail(const CompleteTypeDetail& d, std::vector<TypeIdentifier>& out) {
    collect_annotations(d.ann_custom, out, d);
}

// Lists the identifiers a minimal object refers to, in declaration order, so the order seen by
// transitive_dependencies follows the type's layout. Enumerations, bitmasks and bitsets add
// nothing here.
void collect_minimal(const MinimalTypeObject& o, std::vector<TypeIdentifier>& out) {
    std::visit(Overloaded{
                   [&](const MinimalAliasType& t) { collect_from_ti(t.related_type, out); },
                   [&](const MinimalEnumeratedType&) {},
                   [&](const MinimalBitmaskType&) {},
                   [&](const MinimalBitsetType&) {},
                   [&](const MinimalAnnotationType& t) {
                       for (const auto& p : t.member_seq)
                           collect_from_ti(p.member_type_id, out);
                   },
                   [&](const MinimalStructType& t) {
                       // The base type is listed before the members, so it comes first in
                       // dependency order.
                       collect_from_ti(t.base_type, out);
                       for (const auto& m : t.member_seq)
                           collect_from_ti(m.member_type_id, out);
                   },
                   [&](const MinimalUnionType& t) {
                       // The discriminator precedes the members, so it is listed first.
                       collect_from_ti(t.discriminator_type, out);
                       for (const auto& m : t.member_seq)
                           collect_from_ti(m.type_id, out);
                   },
                   [&](const MinimalSequenceType& t) { collect_from_ti(t.element.type, out); },
                   [&](const MinimalArrayType& t) { collect_from_ti(t.element.type, out); },
                   [&](const MinimalMapType& t) {
                       // Key before element, matching the order used for plain maps in
                       // collect_from_ti.
                       collect_from_ti(t.key.type, out);
                       collect_from_ti(t.element.type, out);
                   },
               },
               o.form);
}

// Same walk as collect_minimal, plus the identifiers of custom annotations applied to the type and
// its members, which only complete objects carry here. For annotation types only the member types
// are gathered.
void collect_complete(const CompleteTypeObject& o, std::vector<TypeIdentifier>& out) {
    std::visit(Overloaded{
                   [&](const CompleteAliasType& t) {
                       collect_type_detail(t.detail, out);
                       collect_from_ti(t.related_type, out);
                   },
                   [&](const CompleteEnumeratedType& t) { collect_type_detail(t.detail, out); },
                   [&](const CompleteBitmaskType& t) { collect_type_detail(t.detail, out); },
                   [&](const CompleteBitsetType& t) { collect_type_detail(t.detail, out); },
                   [&](const CompleteAnnotationType& t) {
                       for (const auto& p : t.member_seq)
                           collect_from_ti(p.member_type_id, out);
                   },
                   [&](const CompleteStructType& t) {
                       collect_from_ti(t.base_type, out);
                       collect_type_detail(t.detail, out);
                       // Each member's type is added before that member's annotations: for struct
                       // {a; b} with annotation X applied to a, the order is a, X, b.
                       for (const auto& m : t.member_seq) {
                           collect_from_ti(m.member_type_id, out);
                           collect_member_detail(m.detail, out);
                       }
                   },
                   [&](const CompleteUnionType& t) {
                       collect_type_detail(t.detail, out);
                       collect_from_ti(t.discriminator_type, out);
                       for (const auto& m : t.member_seq) {
                           collect_from_ti(m.type_id, out);
                           collect_member_detail(m.detail, out);
                       }
                   },
                   [&](const CompleteSequenceType& t) { collect_from_ti(t.element.type, out); },
                   [&](const CompleteArrayType& t) { collect_from_ti(t.element.type, out); },
                   [&](const CompleteMapType& t) {
                       collect_from_ti(t.key.type, out);
                       collect_from_ti(t.element.type, out);
                   },
               },
               o.form);
}

}  // namespace

std::string RegistryError::message() const {
    switch (kind) {
        case Kind::UnknownType:
            return "unknown type";
        case Kind::AliasCycle:
            return "alias cycle";
        case Kind::AliasStepLimit:
            return "alias chain exceeds " + std::to_string(limit) + " steps";
        case Kind::DependencyLimit:
            return "more than " + std::to_string(limit) + " dependent types";
        case Kind::HashMismatch:
            return "type object does not match its identifier";
        case Kind::NotAHash:
            return "identifier names no type object";
        case Kind::RecursiveType:
            return "recursive type";
        case Kind::Encode:
            return "type object encode failed: " + std::string(encode_text);
    }
    // Reached only when kind holds a value outside the enumerators handled above.
    return "type registry error";
}

// Adds each hashed identifier reachable through `id` to `out` once. Plain sequences, arrays and
// maps are unwrapped to their element and key identifiers, and other forms contribute nothing. So
// `out` only ever gains MinimalHash or CompleteHash identifiers, which transitive_dependencies
// relies on when it dereferences hash_of. Example: a plain map from complete hash K to a plain
// sequence of minimal hash E adds K, then E.
void collect_from_ti(const TypeIdentifier& id, std::vector<TypeIdentifier>& out) {
    // Plain collections nest at most as deep as their identifiers, which decoding bounds.
    std::visit(Overloaded{
                   [&](const ti::MinimalHash&) { add_unique(out, id); },
                   [&](const ti::CompleteHash&) { add_unique(out, id); },
                   [&](const ti::PlainSequenceSmall& s) { collect_from_ti(*s.element, out); },
                   [&](const ti::PlainSequenceLarge& s) { collect_from_ti(*s.element, out); },
                   [&](const ti::PlainArraySmall& a) { collect_from_ti(*a.element, out); },
                   [&](const ti::PlainArrayLarge& a) { collect_from_ti(*a.element, out); },
                   [&](const ti::PlainMapSmall& m) {
                       collect_from_ti(*m.key, out);
                       collect_from_ti(*m.element, out);
                   },
                   [&](const ti::PlainMapLarge& m) {
                       collect_from_ti(*m.key, out);
                       collect_from_ti(*m.element, out);
                   },
                   [&](const auto&) {},
               },
               id.form);
}

// Gathers the distinct referenced identifiers of whichever form the object holds. The list is
// checked against MAX_DEPENDENCIES only after the full walk; a list of exactly MAX_DEPENDENCIES
// passes.
Result<std::vector<TypeIdentifier>, RegistryError> collect_referenced_hashes(
    const TypeObject& object) {
    std::vector<TypeIdentifier> out;
    // A TypeObject that is not minimal is read as complete.
    if (const auto* m = object.minimal()) {
        collect_minimal(*m, out);
    } else {
        collect_complete(*object.complete(), out);
    }
    if (out.size() > MAX_DEPENDENCIES) {
        return unexpected(error(RegistryError::Kind::DependencyLimit, {}, MAX_DEPENDENCIES));
    }
    return out;
}

// Computes the object's equivalence hash, stores the object in the map for its kind and returns
// the matching hashed identifier. Adding an object whose hash is already stored replaces the entry
// rather than failing, so adding the same object twice leaves one entry. An encoding failure
// stores nothing.
Result<TypeIdentifier, RegistryError> TypeRegistry::add(TypeObject object) {
    auto hash = object.equivalence_hash();
    if (!hash) return unexpected(encode_error(hash.error()));
    const bool minimal = object.is_minimal();
    auto& map = minimal ? minimal_ : complete_;
    map.insert_or_assign(*hash, std::move(object));
    return minimal ? TypeIdentifier::minimal(*hash) : TypeIdentifier::complete(*hash);
}

// Accepts a received identifier/object pair only when the identifier recomputed from the object
// equals the one given; otherwise HashMismatch names the received identifier and nothing is
// stored. add then computes the hash a second time to store it.
Result<void, RegistryError> TypeRegistry::add_pair(const TypeIdentifierTypeObjectPair& pair) {
    auto id = pair.type_object.identifier();
    if (!id) return unexpected(encode_error(id.error()));
    if (!(*id == pair.type_identifier)) {
        return unexpected(error(RegistryError::Kind::HashMismatch, pair.type_identifier));
    }
    auto added = add(pair.type_object);
    if (!added) return unexpected(added.error());
    return {};
}

// Stores the object under the given hash without recomputing it, so the key is whatever the caller
// supplies. Non-hashed identifiers and kind mismatches, such as a MinimalHash paired with a
// complete object, are both refused as NotAHash.
Result<void, RegistryError> TypeRegistry::insert(const TypeIdentifier& id, TypeObject object) {
    const bool minimal = std::holds_alternative<ti::MinimalHash>(id.form);
    if ((!minimal && !std::holds_alternative<ti::CompleteHash>(id.form)) ||
        minimal != object.is_minimal()) {
        return unexpected(error(RegistryError::Kind::NotAHash, id));
    }
    (minimal ? minimal_ : complete_).insert_or_assign(*hash_of(id), std::move(object));
    return {};
}

// Looks only in the minimal map, so the hash of a complete object finds nothing; an absent hash
// gives null.
const MinimalTypeObject* TypeRegistry::get_minimal(const EquivalenceHash& hash) const {
    auto it = minimal_.find(hash);
    return it == minimal_.end() ? nullptr : it->second.minimal();
}

const CompleteTypeObject* TypeRegistry::get_complete(const EquivalenceHash& hash) const {
    auto it = complete_.find(hash);
    return it == complete_.end() ? nullptr : it->second.complete();
}

// Dispatches on the identifier form to the matching map; any non-hashed identifier finds nothing.
const TypeObject* TypeRegistry::find(const TypeIdentifier& id) const {
    if (const auto* m = std::get_if<ti::MinimalHash>(&id.form)) {
        auto it = minimal_.find(m->hash);
        return it == minimal_.end() ? nullptr : &it->second;
    }
    if (const auto* c = std::get_if<ti::CompleteHash>(&id.form)) {
        auto it = complete_.find(c->hash);
        return it == complete_.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// Direct dependencies of a stored type. An unknown identifier and an object over the dependency
// limit both give an empty list, the same result as a type with no dependencies.
std::vector<TypeIdentifier> TypeRegistry::dependencies_of(const TypeIdentifier& id) const {
    const TypeObject* object = find(id);
    if (object == nullptr) return {};
    auto deps = collect_referenced_hashes(*object);
    if (!deps) return {};
    return std::move(*deps);
}

std::vector<TypeIdentifier> TypeRegistry::transitive_dependencies(const TypeIdentifier& root,
                                                                  std::size_t limit) const {
    // Iterative pre-order: a type is recorded when it is popped the first time, and its
    // dependencies are pushed in reverse so they come off in declaration order. This is the
    // order of a recursive depth-first walk, without its stack depth.
    std::vector<TypeIdentifier> out;
    // Keyed by discriminator and hash, so a minimal and a complete identifier with the same hash
    // bytes stay distinct. The root is marked seen up front, so it never appears in the output
    // even when a dependency leads back to it.
    std::set<std::pair<std::uint8_t, EquivalenceHash>> seen;
    seen.insert({root.discriminator(), hash_of(root) ? *hash_of(root) : EquivalenceHash{}});
    std::vector<TypeIdentifier> stack;
    auto push_deps = [&](const TypeIdentifier& id) {
        auto deps = dependencies_of(id);
        for (auto it = deps.rbegin(); it != deps.rend(); ++it)
            stack.push_back(std::move(*it));
    };
    push_deps(root);
    // Example: root R depends on [A, B] and A depends on [C]. B, then A, are pushed; A pops and is
    // recorded, pushing C; C pops, then B, giving A, C, B. `limit` caps how many are recorded, and
    // entries still on the stack are dropped.
    while (!stack.empty() && out.size() < limit) {
        TypeIdentifier id = std::move(stack.back());
        stack.pop_back();
        // Stack entries come only from collect_from_ti, which adds only hashed forms, so hash_of
        // is non-null here. A type reached again along another path is skipped.
        if (!seen.insert({id.discriminator(), *hash_of(id)}).second) continue;
        out.push_back(id);
        push_deps(id);
    }
    return out;
}

// Measures a type by encoding its whole object to little-endian bytes and taking the length, so
// each call does a full encode. Unknown identifiers, including all non-hashed ones, give
// UnknownType.
Result<std::uint32_t, RegistryError> TypeRegistry::serialized_size(const TypeIdentifier& id) const {
    const TypeObject* object = find(id);
    if (object == nullptr) return unexpected(error(RegistryError::Kind::UnknownType, id));
    auto bytes = object->to_bytes_le();
    if (!bytes) return unexpected(encode_error(bytes.error()));
    // The result is 32 bits wide; a longer encoding is reported as an error rather than truncated.
    if (bytes->size() > 0xFFFFFFFFu) {
        return unexpected(
            encode_error(EncodeError::value_out_of_range("type object exceeds u32::MAX")));
    }
    return static_cast<std::uint32_t>(bytes->size());
}

// Only a CompleteHash with a recorded counterpart maps; minimal hashes, plain collections and
// unrecorded complete types give nullopt.
std::optional<TypeIdentifier> TypeRegistry::minimal_of(const TypeIdentifier& complete) const {
    const auto* c = std::get_if<ti::CompleteHash>(&complete.form);
    if (c == nullptr) return std::nullopt;
    auto it = complete_to_minimal_.find(c->hash);
    if (it == complete_to_minimal_.end()) return std::nullopt;
    return TypeIdentifier::minimal(it->second);
}

// A later record for the same complete hash replaces the earlier one.
void TypeRegistry::record_complete_to_minimal(const EquivalenceHash& complete,
                                              const EquivalenceHash& minimal) {
    complete_to_minimal_.insert_or_assign(complete, minimal);
}

Result<TypeIdentifier, RegistryError> TypeRegistry::add_complete_with_minimal(
    const CompleteTypeObject& object) {
    // Derive minimal objects bottom-up: a dependency's minimal hash must be known before the
    // object naming it can be minimized. The walk is explicit, with an "in progress" mark that
    // finds types reaching themselves.
    TypeObject whole{object};
    // The identifier is read below as a CompleteHash. The object is stored before the walk so that
    // get_complete finds the top type on its first visit.
    auto top = whole.identifier();
    if (!top) return unexpected(encode_error(top.error()));
    complete_.insert_or_assign(std::get<ti::CompleteHash>(top->form).hash, whole);

    // A frame is visited twice: once unexpanded, when its dependencies are pushed above it, and
    // once expanded, after all of them have been popped, when its own minimal object is built.
    struct Frame {
        TypeIdentifier id;
        bool expanded;
    };
    std::set<EquivalenceHash> in_progress;
    std::vector<Frame> stack{{*top, false}};
    // Counts every loop pass, including passes that discard an already mapped type. Above four
    // times MAX_DEPENDENCIES, the walk stops with DependencyLimit instead of running on.
    std::size_t steps = 0;
    while (!stack.empty()) {
        if (++steps > 4 * MAX_DEPENDENCIES) {
            return unexpected(error(RegistryError::Kind::DependencyLimit, *top, MAX_DEPENDENCIES));
        }
        // Copied, because push_back below may reallocate the stack; for the same reason, the
        // expanded flag is set through stack.back() before any push.
        Frame frame = stack.back();
        const EquivalenceHash hash = std::get<ti::CompleteHash>(frame.id.form).hash;
        if (frame.expanded) {
            stack.pop_back();
            in_progress.erase(hash);
            // A type reachable along two paths can have two frames on the stack; the first to
            // finish records it and the later one is dropped here.
            if (complete_to_minimal_.contains(hash)) continue;
            // Non-null: the first visit of this frame returned UnknownType for a hash missing from
            // complete_.
            const CompleteTypeObject* c = get_complete(hash);
            // Every complete dependency was finished before this frame, so minimal_of resolves
            // each one while the object is rewritten.
            auto minimal =
                to_minimal(*c, [this](const TypeIdentifier& d) { return minimal_of(d); });
            if (!minimal) return unexpected(minimal.error());
            // add stores the new minimal object under its own computed hash; that hash is then
            // recorded as this complete hash's counterpart.
            auto min_id = add(TypeObject(std::move(*minimal)));
            if (!min_id) return unexpected(min_id.error());
            record_complete_to_minimal(hash, std::get<ti::MinimalHash>(min_id->form).hash);
            continue;
        }
        // Already derived, possibly by an earlier call, so nothing is pushed.
        if (complete_to_minimal_.contains(hash)) {
            stack.pop_back();
            continue;
        }
        // Dependencies must be registered before this call; only the top object is stored by it.
        if (get_complete(hash) == nullptr) {
            return unexpected(error(RegistryError::Kind::UnknownType, frame.id));
        }
        // A hash already open on the current path means the type reaches itself.
        if (!in_progress.insert(hash).second) {
            return unexpected(error(RegistryError::Kind::RecursiveType, frame.id));
        }
        // Example: top T references complete U, which references nothing. T is expanded and U
        // pushed; U is expanded with nothing to push, then popped, minimized and recorded; T is
        // popped last and minimized using U's minimal hash.
        stack.back().expanded = true;
        for (const auto& dep : dependencies_of(frame.id)) {
            // Minimal hashes need no translation, so only complete dependencies are walked.
            if (!std::holds_alternative<ti::CompleteHash>(dep.form)) continue;
            const EquivalenceHash& dh = std::get<ti::CompleteHash>(dep.form).hash;
            // A dependency that is still open is an ancestor of this type, so following it would
            // loop; RecursiveType names that dependency.
            if (in_progress.contains(dh)) {
                return unexpected(error(RegistryError::Kind::RecursiveType, dep));
            }
            stack.push_back({dep, false});
        }
    }
    // The top frame is pushed first and popped last, so its mapping is recorded by the time the
    // stack empties.
    return *minimal_of(*top);
}

// For each root, lists its identifier and encoded size plus every transitive dependency with its
// size, in transitive_dependencies order. The minimal tree is built first. An identifier missing
// from the registry in either tree makes serialized_size fail, and the call fails with it.
Result<TypeInformation, RegistryError> TypeRegistry::type_information(
    const TypeIdentifier& minimal, const TypeIdentifier& complete) const {
    auto part =
        [&](const TypeIdentifier& id) -> Result<TypeIdentifierWithDependencies, RegistryError> {
        TypeIdentifierWithDependencies out;
        XT_LET(size, serialized_size(id));
        out.typeid_with_size = {id, size};
        for (auto& dep : transitive_dependencies(id)) {
            XT_LET(dep_size, serialized_size(dep));
            out.dependent_typeids.push_back({std::move(dep), dep_size});
        }
        // The count is the number of dependencies transitive_dependencies returned under its
        // default limit.
        out.dependent_typeid_count = static_cast<std::int32_t>(out.dependent_typeids.size());
        return out;
    };
    TypeInformation info;
    XT_LET(m, part(minimal));
    XT_LET(c, part(complete));
    info.minimal = std::move(m);
    info.complete = std::move(c);
    return info;
}

// Lists identifier/object pairs for the minimal tree and then the complete tree, each starting
// with its root, copying the objects. It then links each complete entry to its recorded minimal
// counterpart; entries without one are left out rather than failing.
Result<TypeMapping, RegistryError> TypeRegistry::type_mapping(
    const TypeIdentifier& minimal, const TypeIdentifier& complete) const {
    TypeMapping map;
    auto fill = [&](const TypeIdentifier& root,
                    std::vector<TypeIdentifierTypeObjectPair>& out) -> Result<void, RegistryError> {
        std::vector<TypeIdentifier> ids{root};
        for (auto& d : transitive_dependencies(root))
            ids.push_back(std::move(d));
        for (auto& id : ids) {
            const TypeObject* object = find(id);
            if (object == nullptr) return unexpected(error(RegistryError::Kind::UnknownType, id));
            // id can be moved because the local list is not read again.
            out.push_back({std::move(id), *object});
        }
        return {};
    };
    XT_TRY(fill(minimal, map.identifier_object_pair_minimal));
    XT_TRY(fill(complete, map.identifier_object_pair_complete));
    for (const auto& pair : map.identifier_object_pair_complete) {
        auto m = minimal_of(pair.type_identifier);
        if (m) map.identifier_complete_minimal.push_back({pair.type_identifier, *m});
    }
    return map;
}

// Follows alias types from `id` and returns the first identifier that is not an alias or not
// hashed. step_limit counts identifiers visited: with a limit of 2, A→B with B not an alias
// returns B, while A→B→C fails at B with AliasStepLimit naming `id`. A limit of zero returns `id`
// unresolved. A cycle is reported only when the limit exceeds its length; a missing identifier
// gives UnknownType.
Result<TypeIdentifier, RegistryError> resolve_alias_chain(const TypeIdentifier& id,
                                                          const TypeRegistry& registry,
                                                          std::size_t step_limit) {
    if (step_limit == 0) return id;
    std::set<std::pair<std::uint8_t, EquivalenceHash>> visited;
    TypeIdentifier current = id;
    for (std::size_t steps = 0;; ++steps) {
        const EquivalenceHash* hash = hash_of(current);
        // Plain collections and primitives are not aliases and name no stored object, so they end
        // the chain unchanged.
        if (hash == nullptr) return current;
        if (!visited.insert({current.discriminator(), *hash}).second) {
            return unexpected(error(RegistryError::Kind::AliasCycle, current));
        }
        const TypeObject* object = registry.find(current);
        if (object == nullptr) return unexpected(error(RegistryError::Kind::UnknownType, current));
        const TypeIdentifier* related = nullptr;
        if (const auto* m = object->minimal()) {
            if (const auto* a = std::get_if<MinimalAliasType>(&m->form)) related = &a->related_type;
        } else if (const auto* a = std::get_if<CompleteAliasType>(&object->complete()->form)) {
            related = &a->related_type;
        }
        if (related == nullptr) return current;
        if (steps + 1 >= step_limit) {
            return unexpected(error(RegistryError::Kind::AliasStepLimit, id, step_limit));
        }
        current = *related;
    }
}

// Rewrites an identifier so it refers only to minimal types. A CompleteHash is replaced by what
// minimal_of returns, plain collections are rebuilt with rewritten element and key identifiers and
// adjusted headers, and every other form is returned unchanged. A nested complete hash without a
// counterpart fails with UnknownType naming that inner hash, not the outer identifier.
Result<TypeIdentifier, RegistryError> to_minimal_identifier(const TypeIdentifier& id,
                                                            const IdentifierMapper& minimal_of) {
    auto element = [&](const Boxed<TypeIdentifier>& e) {
        return to_minimal_identifier(*e, minimal_of);
    };
    // The equivalence kind of a plain collection says which kind of hash its element is.
    auto header = [](CollectionHeader h) {
        // Only EK_COMPLETE changes; any other kind is kept.
        if (h.equiv_kind == EK_COMPLETE) h.equiv_kind = EK_MINIMAL;
        return h;
    };
    return std::visit(
        Overloaded{
            [&](const ti::CompleteHash&) -> Result<TypeIdentifier, RegistryError> {
                auto m = minimal_of(id);
                if (!m) return unexpected(error(RegistryError::Kind::UnknownType, id));
                return *m;
            },
            [&](const ti::PlainSequenceSmall& s) -> Result<TypeIdentifier, RegistryError> {
                XT_LET(e, element(s.element));
                return TypeIdentifier{
                    ti::PlainSequenceSmall{header(s.header), s.bound, std::move(e)}};
            },
            [&](const ti::PlainSequenceLarge& s) -> Result<TypeIdentifier, RegistryError> {
                XT_LET(e, element(s.element));
                return TypeIdentifier{
                    ti::PlainSequenceLarge{header(s.header), s.bound, std::move(e)}};
            },
            [&](const ti::PlainArraySmall& a) -> Result<TypeIdentifier, RegistryError> {
                XT_LET(e, element(a.element));
                return TypeIdentifier{
                    ti::PlainArraySmall{header(a.header), a.dimensions, std::move(e)}};
            },
            [&](const ti::PlainArrayLarge& a) -> Result<TypeIdentifier, RegistryError> {
                XT_LET(e, element(a.element));
                return TypeIdentifier{
                    ti::PlainArrayLarge{header(a.header), a.dimensions, std::move(e)}};
            },
            [&](const ti::PlainMapSmall& m) -> Result<TypeIdentifier, RegistryError> {
                // The element is rewritten before the key, so when both would fail, the element's
                // error is the one returned.
                XT_LET(e, element(m.element));
                XT_LET(k, element(m.key));
                return TypeIdentifier{ti::PlainMapSmall{header(m.header), m.bound, std::move(e),
                                                        m.key_flags, std::move(k)}};
            },
            [&](const ti::PlainMapLarge& m) -> Result<TypeIdentifier, RegistryError> {
                XT_LET(e, element(m.element));
                XT_LET(k, element(m.key));
                return TypeIdentifier{ti::PlainMapLarge{header(m.header), m.bound, std::move(e),
                                                        m.key_flags, std::move(k)}};
            },
            [&](const auto&) -> Result<TypeIdentifier, RegistryError> { return id; },
        },
        id.form);
}

// Builds the minimal form of a complete object. Every referenced identifier goes through
// to_minimal_identifier, and member, literal, flag and field names become name_hash values. Other
// complete-only detail is not carried over, while flags, bounds, member ids, labels and default
// values are copied. The first identifier that cannot be mapped stops the conversion.
Result<MinimalTypeObject, RegistryError> to_minimal(const CompleteTypeObject& object,
                                                    const IdentifierMapper& minimal_of) {
    auto mini = [&](const TypeIdentifier& id) { return to_minimal_identifier(id, minimal_of); };
    auto element =
        [&](const CompleteCollectionElement& e) -> Result<MinimalCollectionElement, RegistryError> {
        XT_LET(t, mini(e.type));
        return MinimalCollectionElement{e.element_flags, std::move(t)};
    };
    return std::visit(
        Overloaded{
            [&](const CompleteAliasType& t) -> Result<MinimalTypeObject, RegistryError> {
                XT_LET(related, mini(t.related_type));
                return MinimalTypeObject{
                    MinimalAliasType{t.alias_flags, t.related_flags, std::move(related)}};
            },
            [&](const CompleteEnumeratedType& t) -> Result<MinimalTypeObject, RegistryError> {
                MinimalEnumeratedType m{t.enum_flags, t.bit_bound, {}};
                for (const auto& l : t.literal_seq)
                    m.literal_seq.push_back({l.value, l.flags, name_hash(l.detail.name)});
                return MinimalTypeObject{std::move(m)};
            },
            [&](const CompleteBitmaskType& t) -> Result<MinimalTypeObject, RegistryError> {
                MinimalBitmaskType m{t.bitmask_flags, t.bit_bound, {}};
                for (const auto& f : t.flag_seq)
                    m.flag_seq.push_back({f.position, f.flags, name_hash(f.detail.name)});
                return MinimalTypeObject{std::move(m)};
            },
            [&](const CompleteAnnotationType& t) -> Result<MinimalTypeObject, RegistryError> {
                MinimalAnnotationType m{t.annotation_flag, {}};
                for (const auto& p : t.member_seq) {
                    XT_LET(type, mini(p.member_type_id));
                    m.member_seq.push_back(
                        {p.member_flags, std::move(type), name_hash(p.name), p.default_value});
                }
                return MinimalTypeObject{std::move(m)};
            },
            [&](const CompleteStructType& t) -> Result<MinimalTypeObject, RegistryError> {
                // The base type is rewritten the same way as a member type.
                XT_LET(base, mini(t.base_type));
                MinimalStructType m{t.struct_flags, std::move(base), {}};
                for (const auto& member : t.member_seq) {
                    XT_LET(type, mini(member.member_type_id));
                    m.member_seq.push_back({member.member_id, member.member_flags, std::move(type),
                                            name_hash(member.detail.name)});
                }
                return MinimalTypeObject{std::move(m)};
            },
            [&](const CompleteUnionType& t) -> Result<MinimalTypeObject, RegistryError> {
                XT_LET(disc, mini(t.discriminator_type));
                MinimalUnionType m{t.union_flags, t.discriminator_flags, std::move(disc), {}};
                for (const auto& member : t.member_seq) {
                    XT_LET(type, mini(member.type_id));
                    m.member_seq.push_back({member.member_id, member.member_flags, std::move(type),
                                            member.label_seq, name_hash(member.detail.name)});
                }
                return MinimalTypeObject{std::move(m)};
            },
            [&](const CompleteBitsetType& t) -> Result<MinimalTypeObject, RegistryError> {
                MinimalBitsetType m{t.bitset_flags, {}};
                for (const auto& f : t.field_seq)
                    m.field_seq.push_back(
                        {f.position, f.flags, f.bitcount, f.holder_type, name_hash(f.detail.name)});
                return MinimalTypeObject{std::move(m)};
            },
            [&](const CompleteSequenceType& t) -> Result<MinimalTypeObject, RegistryError> {
                XT_LET(e, element(t.element));
                return MinimalTypeObject{
                    MinimalSequenceType{t.collection_flag, t.bound, std::move(e)}};
            },
            [&](const CompleteArrayType& t) -> Result<MinimalTypeObject, RegistryError> {
                XT_LET(e, element(t.element));
                return MinimalTypeObject{
                    MinimalArrayType{t.collection_flag, t.bound_seq, std::move(e)}};
            },
            [&](const CompleteMapType& t) -> Result<MinimalTypeObject, RegistryError> {
                // The key is converted before the element here, the reverse of the plain-map order
                // in to_minimal_identifier.
                XT_LET(k, element(t.key));
                XT_LET(e, element(t.element));
                return MinimalTypeObject{
                    MinimalMapType{t.collection_flag, t.bound, std::move(k), std::move(e)}};
            },
        },
        object.form);
}

}  // namespace halvora::xtypes
