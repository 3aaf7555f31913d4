/*
 * Decides whether a writer's type identifier or object can be read as a reader's, answering with
 * success or a fixed refusal text. A Checker does the walk: identifiers() counts nesting depth,
 * identifiers_inner() resolves aliases and dispatches on the identifier's form, and hash
 * identifiers go through hashed(). hashed() looks both objects up, turns them into minimal shapes
 * and hands them to objects(), which compares enumerations or structures. Structures are flattened
 * with their bases and compared member by member under the rule of their extensibility. A
 * Checker's set of pairs under comparison and its depth counter live for one top-level call only.
 */
#include "xtypes/assignability.hpp"

#include <set>
#include <utility>

namespace halvora::xtypes {

namespace {

// Lets std::visit take a set of lambdas, each handling the alternatives its parameter type
// accepts.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Inheritance chains longer than this are refused (a chain that comes back to itself would
// otherwise never end).
constexpr std::size_t MAX_BASE_DEPTH = 16;

// Every caller in this file passes a string literal or a view of one, so the Refusal's view stays
// valid after return.
Assignability refuse(std::string_view text) {
    return unexpected(Refusal{text});
}

// True when every value of writer kind `w` fits in reader kind `r`. For example, Uint16 reads as
// Int32, but Int16 does not read as Uint32 because negatives would not fit. Byte and Uint8 share
// one row.
bool is_primitive_widening(PrimitiveKind w, PrimitiveKind r) {
    using P = PrimitiveKind;
    // Checks the reader kind against the list of kinds that this writer row allows.
    auto any_of = [&](std::initializer_list<P> ks) {
        for (P k : ks)
            if (k == r) return true;
        return false;
    };
    switch (w) {
        case P::Byte:
        case P::Uint8:
            return any_of({P::Int16, P::Int32, P::Int64, P::Uint16, P::Uint32, P::Uint64});
        case P::Int8:
            return any_of({P::Int16, P::Int32, P::Int64});
        case P::Int16:
            return any_of({P::Int32, P::Int64});
        case P::Uint16:
            return any_of({P::Int32, P::Int64, P::Uint32, P::Uint64});
        case P::Int32:
            return r == P::Int64;
        case P::Uint32:
            return any_of({P::Int64, P::Uint64});
        case P::Float32:
            return r == P::Float64;
        // Int64, Uint64, Float64 and every kind not listed above have no wider target here.
        default:
            return false;
    }
}

// `wide` marks the 16-bit string forms. A bound of 0 counts as unbounded in the check inside
// identifiers_inner.
struct StringBound {
    bool wide;
    std::uint32_t bound;
};

// Folds the small and large string forms into one view, so a small bound compares with a large
// one. Any other form yields nullopt.
std::optional<StringBound> string_of(const TypeIdentifier& id) {
    return std::visit(Overloaded{
                          [](const ti::String8Small& s) -> std::optional<StringBound> {
                              return StringBound{false, s.bound};
                          },
                          [](const ti::String8Large& s) -> std::optional<StringBound> {
                              return StringBound{false, s.bound};
                          },
                          [](const ti::String16Small& s) -> std::optional<StringBound> {
                              return StringBound{true, s.bound};
                          },
                          [](const ti::String16Large& s) -> std::optional<StringBound> {
                              return StringBound{true, s.bound};
                          },
                          [](const auto&) -> std::optional<StringBound> { return std::nullopt; },
                      },
                      id.form);
}

// `element` points into the identifier it was taken from and is valid only while that identifier
// lives.
struct SequenceView {
    std::uint32_t bound;
    const TypeIdentifier* element;
};

// Small and large sequence forms fold into one view with the bound widened to 32 bits.
std::optional<SequenceView> sequence_of(const TypeIdentifier& id) {
    if (const auto* s = std::get_if<ti::PlainSequenceSmall>(&id.form))
        return SequenceView{s->bound, &*s->element};
    if (const auto* s = std::get_if<ti::PlainSequenceLarge>(&id.form))
        return SequenceView{s->bound, &*s->element};
    return std::nullopt;
}

struct ArrayView {
    std::vector<std::uint32_t> dims;
    const TypeIdentifier* element;
};

// The dimensions are copied into a vector so that a small-form and a large-form array compare
// equal when their dimensions agree.
std::optional<ArrayView> array_of(const TypeIdentifier& id) {
    if (const auto* a = std::get_if<ti::PlainArraySmall>(&id.form)) {
        return ArrayView{std::vector<std::uint32_t>(a->dimensions.begin(), a->dimensions.end()),
                         &*a->element};
    }
    if (const auto* a = std::get_if<ti::PlainArrayLarge>(&id.form))
        return ArrayView{a->dimensions, &*a->element};
    return std::nullopt;
}

struct MapView {
    std::uint32_t bound;
    const TypeIdentifier* key;
    const TypeIdentifier* element;
};

// Same folding as for sequences, keeping both the key and the element identifier.
std::optional<MapView> map_of(const TypeIdentifier& id) {
    if (const auto* m = std::get_if<ti::PlainMapSmall>(&id.form))
        return MapView{m->bound, &*m->key, &*m->element};
    if (const auto* m = std::get_if<ti::PlainMapLarge>(&id.form))
        return MapView{m->bound, &*m->key, &*m->element};
    return std::nullopt;
}

enum class Extensibility { Final, Appendable, Mutable };

// IS_FINAL is tested first, so a type with both flags counts as Final. A type with neither counts
// as Appendable.
Extensibility extensibility_of(std::uint16_t flags) {
    if ((flags & IS_FINAL) != 0) return Extensibility::Final;
    if ((flags & IS_MUTABLE) != 0) return Extensibility::Mutable;
    return Extensibility::Appendable;
}

// The minimal shape of a registered object: minimal objects as they are, complete ones with
// names hashed and their (complete) identifiers kept, so nested look-ups stay in the complete map.
std::optional<MinimalTypeObject> shape_of(const TypeObject& object) {
    // A minimal object is returned as a copy.
    if (const auto* m = object.minimal()) return *m;
    // The identity mapping leaves member identifiers complete, so nested look-ups stay in the
    // complete map.
    auto shape = to_minimal(*object.complete(), [](const TypeIdentifier& id) { return id; });
    // A failed conversion yields nullopt, which callers turn into a refusal.
    if (!shape) return std::nullopt;
    return std::move(*shape);
}

using PairKey =
    std::pair<std::pair<std::uint8_t, EquivalenceHash>, std::pair<std::uint8_t, EquivalenceHash>>;

// Holds the state of one comparison: the registry and options by reference, the hash pairs
// currently being compared and the current nesting depth.
class Checker {
  public:
    Checker(const TypeRegistry& registry, const AssignabilityOptions& options)
        : registry_(registry), options_(options) {}

    // Equal identifiers succeed before the depth test, so equal types never count toward the
    // limit. Otherwise depth_ rises for the nested call and drops afterwards, so at most
    // MAX_ASSIGNABILITY_DEPTH comparisons can be active at once.
    Assignability identifiers(const TypeIdentifier& writer, const TypeIdentifier& reader) {
        if (writer == reader) return {};
        if (depth_ >= MAX_ASSIGNABILITY_DEPTH) return refuse("type nesting too deep");
        ++depth_;
        auto result = identifiers_inner(writer, reader);
        --depth_;
        return result;
    }

    Assignability objects(const MinimalTypeObject& writer, const MinimalTypeObject& reader) {
        if (const auto* w = std::get_if<MinimalEnumeratedType>(&writer.form)) {
            const auto* r = std::get_if<MinimalEnumeratedType>(&reader.form);
            if (r == nullptr) return refuse("type kinds do not match");
            return enums(*w, *r);
        }
        if (const auto* w = std::get_if<MinimalStructType>(&writer.form)) {
            const auto* r = std::get_if<MinimalStructType>(&reader.form);
            if (r == nullptr) return refuse("type kinds do not match");
            return structs(*w, *r);
        }
        return refuse("type kinds do not match");
    }

  private:
    // Both sides are resolved through aliases and compared again for equality, because two
    // different aliases can name the same type.
    Assignability identifiers_inner(const TypeIdentifier& writer_in,
                                    const TypeIdentifier& reader_in) {
        auto writer = resolve_alias_chain(writer_in, registry_, options_.alias_step_limit);
        if (!writer) return refuse("writer alias resolution failed");
        auto reader = resolve_alias_chain(reader_in, registry_, options_.alias_step_limit);
        if (!reader) return refuse("reader alias resolution failed");
        const TypeIdentifier& w = *writer;
        const TypeIdentifier& r = *reader;
        if (w == r) return {};

        if (const auto* wp = std::get_if<ti::Primitive>(&w.form)) {
            const auto* rp = std::get_if<ti::Primitive>(&r.form);
            if (rp == nullptr) return refuse("kinds do not match");
            // The same kind is accepted even when coercion is off. A different kind needs both the
            // coercion option and a widening-safe pair.
            if (wp->kind == rp->kind) return {};
            if (!options_.coercion_allowed)
                return refuse("primitive kinds differ (no coercion allowed)");
            if (!is_primitive_widening(wp->kind, rp->kind))
                return refuse("primitive coercion not widening-safe");
            return {};
        }
        if (auto ws = string_of(w)) {
            auto rs = string_of(r);
            if (!rs || rs->wide != ws->wide) return refuse("kinds do not match");
            // A reader bound of 0 accepts any writer. A writer bound of 100 against a reader bound
            // of 50 is refused unless string bounds are ignored. A writer bound of 0 never fails
            // this test.
            if (rs->bound != 0 && rs->bound < ws->bound && !options_.ignore_string_bounds) {
                return refuse(ws->wide ? "writer string16 bound exceeds reader bound"
                                       : "writer string8 bound exceeds reader bound");
            }
            return {};
        }
        if (auto wseq = sequence_of(w)) {
            auto rseq = sequence_of(r);
            if (!rseq) return refuse("kinds do not match");
            // Same bound rule as for strings, then the element types are compared recursively.
            if (rseq->bound != 0 && rseq->bound < wseq->bound && !options_.ignore_sequence_bounds) {
                return refuse("writer sequence bound exceeds reader bound");
            }
            return identifiers(*wseq->element, *rseq->element);
        }
        if (auto warr = array_of(w)) {
            auto rarr = array_of(r);
            if (!rarr) return refuse("kinds do not match");
            // Dimension lists must match exactly, in count and in order.
            if (warr->dims != rarr->dims) return refuse("array bounds differ");
            return identifiers(*warr->element, *rarr->element);
        }
        if (auto wmap = map_of(w)) {
            auto rmap = map_of(r);
            if (!rmap) return refuse("kinds do not match");
            // Map bounds are governed by the sequence-bound option, since there is no separate
            // option for maps.
            if (rmap->bound != 0 && rmap->bound < wmap->bound && !options_.ignore_sequence_bounds) {
                return refuse("writer map bound exceeds reader bound");
            }
            // The key is checked first, and its refusal is returned before the element types are
            // looked at.
            if (auto k = identifiers(*wmap->key, *rmap->key); !k) return k;
            return identifiers(*wmap->element, *rmap->element);
        }
        // Minimal and complete hashes are never compared with each other. Each kind is looked up
        // in its own map.
        if (std::holds_alternative<ti::MinimalHash>(w.form)) {
            if (!std::holds_alternative<ti::MinimalHash>(r.form))
                return refuse("kinds do not match");
            return hashed(w, r, "unknown type objects for hash comparison");
        }
        if (std::holds_alternative<ti::CompleteHash>(w.form)) {
            if (!std::holds_alternative<ti::CompleteHash>(r.form))
                return refuse("kinds do not match");
            return hashed(w, r, "unknown complete type objects for hash comparison");
        }
        return refuse("kinds do not match");
    }

    // Two hash identifiers of the same kind, each looked up in the map of that kind.
    Assignability hashed(const TypeIdentifier& w, const TypeIdentifier& r,
                         std::string_view unknown) {
        const TypeObject* wo = registry_.find(w);
        const TypeObject* ro = registry_.find(r);
        // An identifier that the registry does not know refuses with the caller's text, which
        // names the kind of map.
        if (wo == nullptr || ro == nullptr) return refuse(unknown);
        // The pair is keyed by discriminator and hash on each side, so the same hash under the two
        // kinds gives different keys.
        const PairKey key{{w.discriminator(), key_hash(w)}, {r.discriminator(), key_hash(r)}};
        // A pair already under comparison further up: a recursive type meets itself. Taking it
        // as assignable here leaves the verdict to the members that are not recursive.
        if (!in_progress_.insert(key).second) return {};
        auto ws = shape_of(*wo);
        auto rs = shape_of(*ro);
        // The pair is removed afterwards whatever the outcome, so a later sibling comparison of
        // the same pair is checked in full instead of assumed.
        Assignability result = (!ws || !rs) ? refuse(unknown) : objects(*ws, *rs);
        in_progress_.erase(key);
        return result;
    }

    // Precondition: `id` holds a MinimalHash or a CompleteHash. Any other form makes std::get
    // throw.
    static EquivalenceHash key_hash(const TypeIdentifier& id) {
        if (const auto* m = std::get_if<ti::MinimalHash>(&id.form)) return m->hash;
        return std::get<ti::CompleteHash>(id.form).hash;
    }

    Assignability enums(const MinimalEnumeratedType& w, const MinimalEnumeratedType& r) {
        // The bit_bound values must match exactly. Differing literal sets are handled by the loop
        // below.
        if (w.bit_bound != r.bit_bound) return refuse("enum bit_bound mismatch");
        if (!w.literal_seq.empty() && r.literal_seq.empty())
            return refuse("enum writer literal unknown in reader");
        // Literals match by value alone when the option asks for it or when bit 0x0001 is set in
        // either type's enum_flags. Otherwise the name hash must match too.
        const bool by_value = options_.literals_by_value || (w.enum_flags & 0x0001) != 0 ||
                              (r.enum_flags & 0x0001) != 0;
        // Every writer literal needs a matching reader literal. The reader may have extra
        // literals.
        for (const auto& wl : w.literal_seq) {
            bool found = false;
            for (const auto& rl : r.literal_seq) {
                if (wl.value == rl.value && (by_value || wl.name_hash == rl.name_hash)) {
                    found = true;
                    break;
                }
            }
            if (!found) return refuse("enum writer literal unknown in reader");
        }
        return {};
    }

    // The members of a structure with those of its bases in front, outermost base first.
    Result<std::vector<MinimalStructMember>, Refusal> flattened(const MinimalStructType& t) {
        std::vector<const MinimalStructType*> chain{&t};
        std::vector<MinimalTypeObject> held;  // shapes of complete bases, kept alive
        // Reserving MAX_BASE_DEPTH in advance means the later push_backs never reallocate. Because
        // of that, the pointers to `held` that are stored in `chain` stay valid.
        held.reserve(MAX_BASE_DEPTH);
        const MinimalStructType* current = &t;
        while (!std::holds_alternative<ti::None>(current->base_type.form)) {
            // `chain` starts at size 1, so at most 16 bases are added; a structure with a 17th
            // base is refused here. This also stops a base chain that loops back on itself.
            if (chain.size() > MAX_BASE_DEPTH)
                return unexpected(Refusal{"base type chain too long"});
            auto base =
                resolve_alias_chain(current->base_type, registry_, options_.alias_step_limit);
            if (!base) return unexpected(Refusal{"unknown base type"});
            const TypeObject* object = registry_.find(*base);
            if (object == nullptr) return unexpected(Refusal{"unknown base type"});
            auto shape = shape_of(*object);
            if (!shape) return unexpected(Refusal{"unknown base type"});
            held.push_back(std::move(*shape));
            const auto* s = std::get_if<MinimalStructType>(&held.back().form);
            if (s == nullptr) return unexpected(Refusal{"base type is not a structure"});
            chain.push_back(s);
            current = s;
        }
        std::vector<MinimalStructMember> out;
        // The chain runs from the derived type outward, so it is walked backwards to put the
        // outermost base's members first.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            out.insert(out.end(), (*it)->member_seq.begin(), (*it)->member_seq.end());
        return out;
    }

    Assignability member_pair(const MinimalStructMember& w, const MinimalStructMember& r,
                              std::string_view name_differs) {
        // Name hashes are compared unless the option ignores member names. Member types are always
        // compared, after the key flags.
        if (!options_.ignore_member_names && w.name_hash != r.name_hash)
            return refuse(name_differs);
        // A key in one type and not in the other would key the instances differently.
        if ((w.member_flags & IS_KEY) != (r.member_flags & IS_KEY))
            return refuse("member key flag differs");
        return identifiers(w.member_type_id, r.member_type_id);
    }

    Assignability structs(const MinimalStructType& w, const MinimalStructType& r) {
        const Extensibility ext = extensibility_of(w.struct_flags);
        if (ext != extensibility_of(r.struct_flags)) return refuse("extensibility mismatch");
        auto wm = flattened(w);
        if (!wm) return unexpected(wm.error());
        auto rm = flattened(r);
        if (!rm) return unexpected(rm.error());
        switch (ext) {
            case Extensibility::Final:
                // Final structures must line up exactly: same count, and members compared position
                // by position.
                if (wm->size() != rm->size()) return refuse("final struct member count mismatch");
                for (std::size_t i = 0; i < wm->size(); ++i) {
                    if (auto a = member_pair((*wm)[i], (*rm)[i],
                                             "final struct member name-hash differs");
                        !a)
                        return a;
                }
                return {};
            case Extensibility::Appendable:
                // The writer may append members after the reader's. Only the reader's prefix is
                // compared, so a writer with 5 members and a reader with 3 compares the first 3.
                if (wm->size() < rm->size())
                    return refuse("appendable: writer has fewer members than reader");
                for (std::size_t i = 0; i < rm->size(); ++i) {
                    if (auto a =
                            member_pair((*wm)[i], (*rm)[i], "appendable: member name-hash differs");
                        !a)
                        return a;
                }
                return {};
            case Extensibility::Mutable:
                // Members are paired by member_id, whatever their order. Writer members the reader
                // lacks are ignored.
                for (const auto& rmember : *rm) {
                    const MinimalStructMember* match = nullptr;
                    for (const auto& wmember : *wm) {
                        if (wmember.member_id == rmember.member_id) {
                            match = &wmember;
                            break;
                        }
                    }
                    if (match == nullptr) {
                        // A reader member missing from the writer is tolerated only if it is
                        // optional.
                        if ((rmember.member_flags & IS_OPTIONAL) != 0) continue;
                        return refuse("mutable: reader member missing in writer");
                    }
                    if (auto a = member_pair(*match, rmember,
                                             "mutable: member name-hash differs despite id match");
                        !a) {
                        return a;
                    }
                }
                return {};
        }
        // Reached only if `ext` holds a value outside the three enumerators.
        return refuse("extensibility mismatch");
    }

    const TypeRegistry& registry_;
    const AssignabilityOptions& options_;
    // Hash pairs currently under comparison further up the call stack, used to end recursion on
    // self-referencing types.
    std::set<PairKey> in_progress_;
    std::size_t depth_ = 0;
};

}  // namespace

Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                            const TypeRegistry& registry, const AssignabilityOptions& options) {
    // A fresh Checker per call means the in-progress set and the depth counter start empty.
    Checker checker(registry, options);
    return checker.identifiers(writer, reader);
}

Assignability check_minimal_types(const MinimalTypeObject& writer, const MinimalTypeObject& reader,
                                  const TypeRegistry& registry,
                                  const AssignabilityOptions& options) {
    // Starts at the object level. Depth is counted only once nested identifiers are compared.
    Checker checker(registry, options);
    return checker.objects(writer, reader);
}

AssignabilityOptions TypeMatcher::options() const {
    AssignabilityOptions o;
    o.alias_step_limit = DEFAULT_ALIAS_STEP_LIMIT;
    // Coercion requires kind ALLOW_TYPE_COERCION and neither prevent_type_widening nor
    // force_type_validation. For example, kind 1 with force_type_validation set allows no
    // widening.
    o.coercion_allowed =
        kind == ALLOW_TYPE_COERCION && !prevent_type_widening && !force_type_validation;
    o.ignore_sequence_bounds = ignore_sequence_bounds;
    o.ignore_string_bounds = ignore_string_bounds;
    o.ignore_member_names = ignore_member_names;
    // Reader settings never switch on value-only literal matching. The enum flag checked in
    // enums() still can.
    o.literals_by_value = false;
    return o;
}

Assignability TypeMatcher::match_types(const TypeIdentifier& writer, const TypeIdentifier& reader,
                                       const TypeRegistry& registry) const {
    return is_assignable(writer, reader, registry, options());
}

}  // namespace halvora::xtypes
