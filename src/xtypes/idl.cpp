/*
 * Prints a complete type and every type it uses as IDL declarations. to_idl builds a fresh Printer
 * for each call. Its run method first checks that the root is a complete hash. Then visit walks
 * the registry's dependency lists depth-first: it fills order_ with named types, each placed after
 * the types it needs, and fills forward_ with types reached again while still open. render calls
 * declare on each recorded hash, puts forward declarations of structs and unions from forward_
 * ahead of all definitions, and wraps each item in module blocks that open and close as the scope
 * changes between one item and the next. spell and declarator give the spelling of each member,
 * alias and base type where it is used.
 */
#include "xtypes/idl.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace halvora::xtypes {
namespace {

// One level of nesting. Each enclosing module adds one, and union members add a second level under
// their case labels.
const std::string INDENT = "    ";

// A qualified name split at "::" (a leading "::" is dropped).
std::vector<std::string> split_scoped(std::string_view name) {
    // Always yields at least one part, so callers can use back() even when the name is empty: ""
    // gives {""}, "C" gives {"C"}, and "::a::b::C" gives {"a", "b", "C"}.
    std::vector<std::string> parts;
    if (name.substr(0, 2) == "::") name.remove_prefix(2);
    std::size_t at = 0;
    while (true) {
        const std::size_t next = name.find("::", at);
        // When no further "::" is found, the part runs to the end of the name.
        parts.emplace_back(name.substr(at, next == std::string_view::npos ? name.npos : next - at));
        if (next == std::string_view::npos) break;
        // Skips the two colons so that the next search starts inside the following part.
        at = next + 2;
    }
    return parts;
}

// A reference to a type by its full name from the global scope: a partly qualified name would be
// looked up from the scope it stands in, where a module or type of the same name may hide it.
std::string scoped(std::string_view name) {
    return name.substr(0, 2) == "::" ? std::string(name) : "::" + std::string(name);
}

// Only double quotes and backslashes are escaped, and every other character is copied unchanged.
// For example, a"b becomes "a\"b" with the surrounding quotes added.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string annotation_value(const AnnotationParameterValue& v) {
    // The string kind is checked before the value is cast to PrimitiveKind, because it is not one
    // of the primitive cases in the switch.
    if (v.kind == TK_STRING8) return quoted(v.text);
    switch (static_cast<PrimitiveKind>(v.kind)) {
        // Any nonzero value prints as TRUE.
        case PrimitiveKind::Boolean: return v.value != 0 ? "TRUE" : "FALSE";
        case PrimitiveKind::Int8:
        case PrimitiveKind::Int16:
        case PrimitiveKind::Int32:
        // Signed kinds are reinterpreted as std::int64_t, so a negative value prints with its
        // minus sign. Every other kind goes through std::to_string on value as it is stored.
        case PrimitiveKind::Int64: return std::to_string(static_cast<std::int64_t>(v.value));
        default: return std::to_string(v.value);
    }
}

// What a type is printed as: its declaration text (without module), where it lives, and which
// named types it needs declared first.
struct Declaration {
    std::vector<std::string> scope;  // enclosing modules
    std::string name;                // the unqualified name
    std::string text;                // complete declaration, unindented, lines ending in '\n'
    bool aggregate = false;          // struct or union: may be declared ahead
    // Picks the keyword that render uses when this type needs a forward declaration.
    bool is_union = false;
};

// Holds the state of one traversal: visit fills done_, open_, forward_ and order_, and render only
// reads them. State is never reset, so each root gets its own Printer.
class Printer {
  public:
    // Keeps only a reference, so the registry must outlive the Printer and stay unchanged while it
    // prints.
    explicit Printer(const TypeRegistry& registry) : registry_(registry) {}

    Result<std::string, IdlError> run(const TypeIdentifier& root) {
        // Minimal hashes, SCC identifiers, primitives and plain collections are all refused here,
        // because only a complete hash names a registry entry that can be declared.
        if (!std::holds_alternative<ti::CompleteHash>(root.form))
            return unexpected(IdlError{IdlError::Kind::NotComplete, root});
        if (auto r = visit(std::get<ti::CompleteHash>(root.form).hash); !r)
            return unexpected(r.error());
        // render relies on visit having finished: every hash in order_ and forward_ has already
        // been found in the registry.
        return render();
    }

  private:
    const CompleteTypeObject* lookup(const EquivalenceHash& hash) const {
        // Returns null for a hash the registry does not hold. render dereferences the result
        // unchecked only for hashes that visit has already looked up successfully.
        return registry_.get_complete(hash);
    }

    // Depth-first over the named types a type refers to, recording each after what it needs. A
    // type met again while still open is part of a cycle and gets a declaration ahead.
    Result<void, IdlError> visit(const EquivalenceHash& hash) {
        // A type that is already finished is skipped, so a dependency shared by several types is
        // declared only once.
        if (done_.count(hash) != 0) return {};
        if (open_.count(hash) != 0) {
            // Example: if A uses B and B uses A, visiting A opens A and then visits B. B's
            // dependency A is still open, so A goes into forward_, and B is ordered before A.
            forward_.insert(hash);
            return {};
        }
        const CompleteTypeObject* object = lookup(hash);
        if (object == nullptr)
            return unexpected(IdlError{IdlError::Kind::UnknownType, TypeIdentifier::complete(hash)});
        // The type is marked open before its dependencies are visited, so a path that leads back
        // to it is seen as a cycle rather than recursing forever.
        open_.insert(hash);
        for (const auto& dep : registry_.dependencies_of(TypeIdentifier::complete(hash))) {
            const auto* c = std::get_if<ti::CompleteHash>(&dep.form);
            // Every dependency must be a complete hash. Any other form ends the whole print with
            // NotComplete.
            if (c == nullptr) return unexpected(IdlError{IdlError::Kind::NotComplete, dep});
            if (auto r = visit(c->hash); !r) return r;
        }
        open_.erase(hash);
        // A type moves from open to done only after all its dependencies, so order_ comes out in
        // post-order.
        done_.insert(hash);
        // Anonymous collections are spelled where they are used, annotation types are not
        // printed (their uses are not either).
        const bool named = !object->type_name().empty() &&
                           !std::holds_alternative<CompleteAnnotationType>(object->form);
        if (named) order_.push_back(hash);
        return {};
    }

    // The spelling of a type where it is used, and the array dimensions that follow the
    // declarator.
    Result<std::string, IdlError> spell(const TypeIdentifier& id, std::string& dims,
                                        bool allow_array) const {
        using R = Result<std::string, IdlError>;
        auto bound_suffix = [](std::uint64_t bound) {
            // A bound of 0 means unbounded, so no bound is printed.
            return bound == 0 ? std::string() : ", " + std::to_string(bound);
        };
        // IDL lexers read ">>" as the shift operator: nested templates close with a space.
        auto close = [](const std::string& inner, std::uint64_t bound) {
            // Example: an unbounded sequence of sequence<long> becomes "sequence<sequence<long>
            // >". With bound 5 it becomes "sequence<sequence<long>, 5>", and no space is needed
            // there.
            return bound == 0 && !inner.empty() && inner.back() == '>' ? " " : "";
        };
        auto string_of = [](const char* kw, std::uint64_t bound) {
            // Gives "string" when unbounded and "string<8>" for a bound of 8.
            return bound == 0 ? std::string(kw) : std::string(kw) + "<" + std::to_string(bound) + ">";
        };
        auto element = [&](const TypeIdentifier& e) -> R {
            std::string inner;
            // Element positions pass allow_array false, so an array element fails before anything
            // is written into inner.
            return spell(e, inner, false);
        };
        auto sequence = [&](const TypeIdentifier& e, std::uint64_t bound) -> R {
            auto el = element(e);
            if (!el) return el;
            return "sequence<" + *el + bound_suffix(bound) + close(*el, bound) + ">";
        };
        auto map = [&](const TypeIdentifier& k, const TypeIdentifier& e, std::uint64_t bound) -> R {
            auto ks = element(k);
            if (!ks) return ks;
            auto es = element(e);
            if (!es) return es;
            return "map<" + *ks + ", " + *es + bound_suffix(bound) + close(*es, bound) + ">";
        };
        auto array = [&](const TypeIdentifier& e, const auto& dimensions) -> R {
            if (!allow_array) return unexpected(IdlError{IdlError::Kind::Unprintable, id});
            // Dimensions follow the declarator in order: {2, 3} on a long member x gives "long
            // x[2][3]".
            for (auto d : dimensions)
                dims += "[" + std::to_string(d) + "]";
            return element(e);
        };
        return std::visit(
            [&](const auto& f) -> R {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, ti::Primitive>) {
                    return std::string(idl_primitive_name(f.kind));
                } else if constexpr (std::is_same_v<F, ti::String8Small> ||
                                     std::is_same_v<F, ti::String8Large>) {
                    return string_of("string", f.bound);
                } else if constexpr (std::is_same_v<F, ti::String16Small> ||
                                     std::is_same_v<F, ti::String16Large>) {
                    return string_of("wstring", f.bound);
                } else if constexpr (std::is_same_v<F, ti::PlainSequenceSmall> ||
                                     std::is_same_v<F, ti::PlainSequenceLarge>) {
                    return sequence(*f.element, f.bound);
                } else if constexpr (std::is_same_v<F, ti::PlainArraySmall> ||
                                     std::is_same_v<F, ti::PlainArrayLarge>) {
                    return array(*f.element, f.dimensions);
                } else if constexpr (std::is_same_v<F, ti::PlainMapSmall> ||
                                     std::is_same_v<F, ti::PlainMapLarge>) {
                    return map(*f.key, *f.element, f.bound);
                } else if constexpr (std::is_same_v<F, ti::CompleteHash>) {
                    const CompleteTypeObject* o = lookup(f.hash);
                    if (o == nullptr) return unexpected(IdlError{IdlError::Kind::UnknownType, id});
                    // A complete sequence, map or array with an empty type name is anonymous. It
                    // is inlined like the plain forms above instead of being referenced by name.
                    if (const auto* s = std::get_if<CompleteSequenceType>(&o->form);
                        s && o->type_name().empty())
                        return sequence(s->element.type, s->bound);
                    if (const auto* m = std::get_if<CompleteMapType>(&o->form);
                        m && o->type_name().empty())
                        return map(m->key.type, m->element.type, m->bound);
                    if (const auto* a = std::get_if<CompleteArrayType>(&o->form);
                        a && o->type_name().empty())
                        return array(a->element.type, a->bound_seq);
                    // Every named type, including aliases, is referenced by its full name from the
                    // global scope.
                    return scoped(o->type_name());
                } else {
                    // None, minimal hashes, SCC identifiers and opaque identifiers have no IDL
                    // spelling here.
                    return unexpected(IdlError{IdlError::Kind::NotComplete, id});
                }
            },
            id.form);
    }

    // Builds "type name[dims]". Only here may the type be an array, whose dimensions go after the
    // name.
    Result<std::string, IdlError> declarator(const TypeIdentifier& type, const std::string& name) const {
        std::string dims;
        auto t = spell(type, dims, true);
        if (!t) return t;
        return *t + " " + name + dims;
    }

    static std::string member_annotations(std::uint16_t flags,
                                          const std::optional<AppliedBuiltinMemberAnnotations>& b) {
        std::string out;
        // Each annotation ends in a space so that the list can go straight in front of the
        // declarator.
        if (flags & IS_KEY) out += "@key ";
        if (flags & IS_OPTIONAL) out += "@optional ";
        if (flags & IS_EXTERNAL) out += "@external ";
        // @must_understand is left off for key members.
        if (flags & IS_MUST_UNDERSTAND && !(flags & IS_KEY)) out += "@must_understand ";
        if (b) {
            if (b->unit) out += "@unit(" + quoted(*b->unit) + ") ";
            if (b->min) out += "@min(" + annotation_value(*b->min) + ") ";
            if (b->max) out += "@max(" + annotation_value(*b->max) + ") ";
            if (b->hash_id) out += "@hashid(" + quoted(*b->hash_id) + ") ";
        }
        return out;
    }

    static std::string extensibility(std::uint16_t flags) {
        std::string out;
        // IS_FINAL is checked before IS_MUTABLE, so final wins if both are set. With neither set,
        // @appendable is written, so every struct and union carries an explicit extensibility.
        if (flags & IS_FINAL) out += "@final\n";
        else if (flags & IS_MUTABLE) out += "@mutable\n";
        else out += "@appendable\n";
        if (flags & IS_NESTED) out += "@nested\n";
        if (flags & IS_AUTOID_HASH) out += "@autoid(HASH)\n";
        return out;
    }

    // Explicit ids only where the default numbering (one more than the previous member, from
    // 0) or the hashed one would give another.
    static std::string id_annotation(std::uint32_t id, std::uint32_t expected, bool by_hash,
                                     const CompleteMemberDetail& detail) {
        // A member with @hashid takes its id from that annotation, so no @id is written beside it.
        if (detail.ann_builtin && detail.ann_builtin->hash_id) return "";
        // Example: with expected 3, id 3 prints nothing and id 7 prints "@id(7) ". Under
        // @autoid(HASH) the comparison is made against the member name's hash instead.
        if (by_hash ? id == hashed_member_id(detail.name) : id == expected) return "";
        return "@id(" + std::to_string(id) + ") ";
    }

    // Members of a derived structure are numbered on from its base's last member.
    std::uint32_t first_member_id(const CompleteStructType& s) const {
        const CompleteStructType* base = &s;
        for (std::size_t depth = 0; depth < 64; ++depth) {
            const auto* h = std::get_if<ti::CompleteHash>(&base->base_type.form);
            const CompleteTypeObject* o = h ? lookup(h->hash) : nullptr;
            base = o ? std::get_if<CompleteStructType>(&o->form) : nullptr;
            if (base == nullptr) return 0;
            if (!base->member_seq.empty()) return base->member_seq.back().member_id + 1;
        }
        return 0;
    }

    Result<std::string, IdlError> struct_text(const CompleteStructType& s,
                                              const std::string& name) const {
        std::string text = extensibility(s.struct_flags) + "struct " + name;
        if (!std::holds_alternative<ti::None>(s.base_type.form)) {
            std::string dims;
            // A base type is never an array, so the dimensions are not needed.
            auto base = spell(s.base_type, dims, false);
            if (!base) return base;
            text += " : " + *base;
        }
        text += " {\n";
        std::uint32_t expected = first_member_id(s);
        const bool by_hash = (s.struct_flags & IS_AUTOID_HASH) != 0;
        for (const auto& m : s.member_seq) {
            auto decl = declarator(m.member_type_id, m.detail.name);
            if (!decl) return decl;
            text += std::string(INDENT) + id_annotation(m.member_id, expected, by_hash, m.detail) +
                    member_annotations(m.member_flags, m.detail.ann_builtin) + *decl + ";\n";
            // The next expected id follows the actual previous id, so after an explicit @id(10) a
            // member with id 11 needs no annotation.
            expected = m.member_id + 1;
        }
        return text + "};\n";
    }

    // A case label as the discriminator's type spells it.
    std::string label_text(const TypeIdentifier& disc, std::int32_t label) const {
        if (const auto* p = std::get_if<ti::Primitive>(&disc.form)) {
            if (p->kind == PrimitiveKind::Boolean) return label != 0 ? "TRUE" : "FALSE";
            if (p->kind == PrimitiveKind::Char8 && label >= 0x20 && label < 0x7f &&
                label != '\'' && label != '\\')
                return std::string("'") + static_cast<char>(label) + "'";
        }
        if (const auto* c = std::get_if<ti::CompleteHash>(&disc.form)) {
            const CompleteTypeObject* o = lookup(c->hash);
            if (const auto* e = o ? std::get_if<CompleteEnumeratedType>(&o->form) : nullptr) {
                for (const auto& lit : e->literal_seq) {
                    // The first literal with a matching value is used.
                    if (lit.value != label) continue;
                    // Enumerators are scoped by the module around the enumeration.
                    auto parts = split_scoped(o->type_name());
                    // The enumerator name replaces the enumeration's own name. For example, label
                    // 0 on ::m::Color with RED = 0 gives "::m::RED".
                    parts.back() = lit.detail.name;
                    std::string name;
                    for (const auto& part : parts)
                        name += "::" + part;
                    return name;
                }
            }
        }
        return std::to_string(label);
    }

    Result<std::string, IdlError> union_text(const CompleteUnionType& u,
                                             const std::string& name) const {
        std::string dims;
        auto disc = spell(u.discriminator_type, dims, false);
        if (!disc) return disc;
        std::string text = extensibility(u.union_flags) + "union " + name + " switch (" +
                           ((u.discriminator_flags & IS_KEY) ? "@key " : "") + *disc + ") {\n";
        // Union member ids start from 0, because unions have no base to continue from.
        std::uint32_t expected = 0;
        const bool by_hash = (u.union_flags & IS_AUTOID_HASH) != 0;
        for (const auto& m : u.member_seq) {
            for (std::int32_t label : m.label_seq)
                text += std::string(INDENT) + "case " + label_text(u.discriminator_type, label) + ":\n";
            // The default label is written after any case labels of the same member.
            if (m.member_flags & IS_DEFAULT) text += std::string(INDENT) + "default:\n";
            auto decl = declarator(m.type_id, m.detail.name);
            if (!decl) return decl;
            // Members sit one level deeper than their case labels.
            text += std::string(INDENT) + INDENT +
                    id_annotation(m.member_id, expected, by_hash, m.detail) +
                    member_annotations(static_cast<std::uint16_t>(m.member_flags & ~IS_DEFAULT),
                                       m.detail.ann_builtin) +
                    *decl + ";\n";
            expected = m.member_id + 1;
        }
        return text + "};\n";
    }

    static std::string enum_text(const CompleteEnumeratedType& e, const std::string& name) {
        std::string text;
        // A bit bound of 32 is left implicit, and any other width is written out.
        if (e.bit_bound != 32) text += "@bit_bound(" + std::to_string(e.bit_bound) + ")\n";
        text += "enum " + name + " {\n";
        // Counted in 64 bits, so that the value after the largest literal value does not overflow.
        std::int64_t expected = 0;
        for (std::size_t i = 0; i < e.literal_seq.size(); ++i) {
            const auto& lit = e.literal_seq[i];
            text += std::string(INDENT);
            // Example: values 0, 1, 5 and 6 put @value(5) only on the third literal, because the
            // fourth follows it.
            if (lit.value != expected) text += "@value(" + std::to_string(lit.value) + ") ";
            if (lit.flags & IS_DEFAULT) text += "@default_literal ";
            // A comma separates literals, and the last one has none.
            text += lit.detail.name + (i + 1 < e.literal_seq.size() ? ",\n" : "\n");
            expected = std::int64_t{lit.value} + 1;
        }
        return text + "};\n";
    }

    static std::string bitmask_text(const CompleteBitmaskType& b, const std::string& name) {
        std::string text;
        if (b.bit_bound != 32) text += "@bit_bound(" + std::to_string(b.bit_bound) + ")\n";
        text += "bitmask " + name + " {\n";
        std::uint32_t expected = 0;
        for (std::size_t i = 0; i < b.flag_seq.size(); ++i) {
            const auto& f = b.flag_seq[i];
            text += std::string(INDENT);
            // Works like enum values: positions 0, 1 and 4 put @position(4) only on the third
            // flag.
            if (f.position != expected) text += "@position(" + std::to_string(f.position) + ") ";
            text += f.detail.name + (i + 1 < b.flag_seq.size() ? ",\n" : "\n");
            expected = std::uint32_t{f.position} + 1;
        }
        return text + "};\n";
    }

    static std::string bitset_text(const CompleteBitsetType& b, const std::string& name) {
        std::string text = "bitset " + name + " {\n";
        for (const auto& f : b.field_seq) {
            text += std::string(INDENT) + "bitfield<" + std::to_string(f.bitcount);
            // A holder type of 0 leaves the holder implicit. Otherwise the stored number is
            // spelled as a primitive kind.
            if (f.holder_type != 0) {
                text += ", " + std::string(idl_primitive_name(static_cast<PrimitiveKind>(f.holder_type)));
            }
            text += "> " + f.detail.name + ";\n";
        }
        return text + "};\n";
    }

    Result<Declaration, IdlError> declare(const CompleteTypeObject& o) const {
        Declaration d;
        // The name is split into its module path and the last part, which becomes the declared
        // name.
        d.scope = split_scoped(o.type_name());
        d.name = d.scope.back();
        d.scope.pop_back();
        Result<std::string, IdlError> text = std::visit(
            [&](const auto& f) -> Result<std::string, IdlError> {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, CompleteStructType>) {
                    d.aggregate = true;
                    return struct_text(f, d.name);
                } else if constexpr (std::is_same_v<F, CompleteUnionType>) {
                    d.aggregate = true;
                    d.is_union = true;
                    return union_text(f, d.name);
                } else if constexpr (std::is_same_v<F, CompleteEnumeratedType>) {
                    return enum_text(f, d.name);
                } else if constexpr (std::is_same_v<F, CompleteBitmaskType>) {
                    return bitmask_text(f, d.name);
                } else if constexpr (std::is_same_v<F, CompleteBitsetType>) {
                    return bitset_text(f, d.name);
                } else if constexpr (std::is_same_v<F, CompleteAliasType>) {
                    auto decl = declarator(f.related_type, d.name);
                    if (!decl) return decl;
                    return "typedef " + *decl + ";\n";
                } else if constexpr (std::is_same_v<F, CompleteSequenceType>) {
                    // A named collection is rebuilt as a plain large identifier so that declarator
                    // spells it just as it would inline. The header and key flags given here are
                    // not printed.
                    auto decl = declarator(TypeIdentifier(ti::PlainSequenceLarge{
                                               {}, f.bound, f.element.type}),
                                           d.name);
                    if (!decl) return decl;
                    return "typedef " + *decl + ";\n";
                } else if constexpr (std::is_same_v<F, CompleteMapType>) {
                    auto decl = declarator(TypeIdentifier(ti::PlainMapLarge{
                                               {}, f.bound, f.element.type, 0, f.key.type}),
                                           d.name);
                    if (!decl) return decl;
                    return "typedef " + *decl + ";\n";
                } else if constexpr (std::is_same_v<F, CompleteArrayType>) {
                    auto decl = declarator(TypeIdentifier(ti::PlainArrayLarge{
                                               {}, f.bound_seq, f.element.type}),
                                           d.name);
                    if (!decl) return decl;
                    return "typedef " + *decl + ";\n";
                } else {
                    // Other forms, such as annotation types, give empty text, which render drops.
                    return std::string();
                }
            },
            o.form);
        if (!text) return unexpected(text.error());
        d.text = std::move(*text);
        return d;
    }

    Result<std::string, IdlError> render() const {
        struct Item {
            std::vector<std::string> scope;
            std::string text;
        };
        std::vector<Item> items;
        // All forward declarations come before all definitions, in the set's hash order. Types in
        // forward_ other than structs and unions get none.
        for (const auto& hash : forward_) {
            auto d = declare(*lookup(hash));
            if (!d) return unexpected(d.error());
            if (d->aggregate)
                items.push_back({d->scope, (d->is_union ? "union " : "struct ") + d->name + ";\n"});
        }
        for (const auto& hash : order_) {
            auto d = declare(*lookup(hash));
            if (!d) return unexpected(d.error());
            // Empty declarations are skipped, so they open no module block.
            if (!d->text.empty()) items.push_back({d->scope, d->text});
        }
        std::string out;
        std::vector<std::string> open;
        auto indent = [](std::size_t depth) {
            std::string s;
            for (std::size_t i = 0; i < depth; ++i)
                s += INDENT;
            return s;
        };
        for (const auto& item : items) {
            std::size_t common = 0;
            // Counts the modules that the open path and this item's scope share from the outside
            // in.
            while (common < open.size() && common < item.scope.size() &&
                   open[common] == item.scope[common])
                ++common;
            // Example: with [a, b] open and an item scoped [a, c], common is 1, so b is closed at
            // indent 1 and c is opened at indent 1.
            while (open.size() > common) {
                open.pop_back();
                out += indent(open.size()) + "};\n";
            }
            while (open.size() < item.scope.size()) {
                out += indent(open.size()) + "module " + item.scope[open.size()] + " {\n";
                open.push_back(item.scope[open.size()]);
            }
            std::size_t at = 0;
            // Expects whole lines ending in '\n', as every *_text function and each typedef
            // produce. Each line gets the indent for the current module depth.
            while (at < item.text.size()) {
                const std::size_t nl = item.text.find('\n', at);
                out += indent(open.size()) + item.text.substr(at, nl - at + 1);
                at = nl + 1;
            }
        }
        // Closes the modules that are still open after the last item.
        while (!open.empty()) {
            open.pop_back();
            out += indent(open.size()) + "};\n";
        }
        return out;
    }

    const TypeRegistry& registry_;
    // Hashes whose dependencies have all been visited.
    std::set<EquivalenceHash> done_;
    // Hashes on the current depth-first path. A hash met again here marks a cycle.
    std::set<EquivalenceHash> open_;
    // Hashes that need a declaration ahead of their definition.
    std::set<EquivalenceHash> forward_;
    // Named types in the order their definitions are printed.
    std::vector<EquivalenceHash> order_;
};

}  // namespace

std::string IdlError::message() const {
    switch (kind) {
        case Kind::UnknownType: return "unknown type";
        case Kind::NotComplete: return "identifier names no complete type";
        case Kind::Unprintable: return "type cannot be spelled in IDL where it is used";
    }
    // Reached only for a kind value outside the enumerators.
    return "idl error";
}

std::string_view idl_primitive_name(PrimitiveKind kind) {
    switch (kind) {
        case PrimitiveKind::Boolean: return "boolean";
        case PrimitiveKind::Byte: return "octet";
        case PrimitiveKind::Int16: return "short";
        case PrimitiveKind::Int32: return "long";
        case PrimitiveKind::Int64: return "long long";
        case PrimitiveKind::Uint16: return "unsigned short";
        case PrimitiveKind::Uint32: return "unsigned long";
        case PrimitiveKind::Uint64: return "unsigned long long";
        case PrimitiveKind::Float32: return "float";
        case PrimitiveKind::Float64: return "double";
        case PrimitiveKind::Float128: return "long double";
        case PrimitiveKind::Int8: return "int8";
        case PrimitiveKind::Uint8: return "uint8";
        case PrimitiveKind::Char8: return "char";
        case PrimitiveKind::Char16: return "wchar";
    }
    // Any kind not listed falls back to "octet".
    return "octet";
}

Result<std::string, IdlError> to_idl(const TypeIdentifier& root, const TypeRegistry& registry) {
    // Each call gets a new Printer, so no traversal state carries over between roots.
    return Printer(registry).run(root);
}

}  // namespace halvora::xtypes
