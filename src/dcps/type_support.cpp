// The runtime's types: registering TypeObjects for local endpoints, the type lookup service on
// the metatraffic socket, fetching remote types, and judging announced types when matching.

#include "dcps/runtime_core_internal.hpp"
#include "xtypes/assignability.hpp"

namespace halvora::dcps {
namespace {

// Only hashed identifiers are requested from peers or compared; other forms count as needing
// nothing.
bool is_hash(const xtypes::TypeIdentifier& id) {
    return std::holds_alternative<xtypes::ti::MinimalHash>(id.form) ||
           std::holds_alternative<xtypes::ti::CompleteHash>(id.form);
}

bool contains(const std::vector<xtypes::TypeIdentifier>& ids, const xtypes::TypeIdentifier& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<xtypes::TypeInformation> decode_info(const std::optional<common::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    auto info = xtypes::TypeInformation::from_bytes_le(*bytes);
    if (!info) return std::nullopt;
    return std::move(*info);
}

// What is still missing of a wanted type: the type, what its participant listed with it, and
// whatever the objects already here refer to.
std::vector<xtypes::TypeIdentifier> missing_of(const TypeSupport::Wanted& w,
                                               const xtypes::TypeRegistry& registry) {
    std::vector<xtypes::TypeIdentifier> missing;
    // Skips identifiers that are not hashes, already known or already noted, and stops at 64;
    // whatever is left out is asked for on a later advance.
    auto note = [&](const xtypes::TypeIdentifier& id) {
        if (is_hash(id) && !registry.contains(id) && !contains(missing, id) &&
            missing.size() < TypeSupport::MAX_TYPES_PER_REQUEST)
            missing.push_back(id);
    };
    note(w.root);
    for (const auto& id : w.listed)
        note(id);
    // Only the objects already in the registry reveal these, so each reply can uncover more to ask
    // for.
    for (const auto& id : registry.transitive_dependencies(w.root))
        note(id);
    return missing;
}

// Sends a getTypes for what is missing of `w`, unless a request is on its way or the last one
// failed recently. Returns false when nothing is missing.
bool advance(TypeSupport& t, TypeSupport::Wanted& w, Instant at,
             std::vector<rtps::OutboundDatagram>& out) {
    auto missing = missing_of(w, t.lookup->registry());
    if (missing.empty()) return false;
    // It returns true without sending while a reply is awaited or a back-off runs: after a failed
    // send at 10 s, retry_at is 15 s and a call at 12 s sends nothing.
    if (w.in_flight != 0 || at < w.retry_at) return true;
    auto id = t.lookup->request(w.from, xtypes::LookupKind::GetTypes, std::move(missing), {}, at,
                                out);
    if (id) {
        w.in_flight = *id;
    } else {
        // When no request could be made, the entry waits RETRY_AFTER before trying again.
        w.retry_at = at + TypeSupport::RETRY_AFTER;
    }
    return true;
}

// Records that `from` is to be asked for `root` and starts asking. False when it is known.
bool want(TypeSupport& t, const GuidPrefix& from, const xtypes::TypeIdentifier& root,
          const std::vector<xtypes::TypeIdentifierWithSize>& listed, Instant at,
          std::vector<rtps::OutboundDatagram>& out) {
    auto it = std::find_if(t.wanted.begin(), t.wanted.end(),
                           [&](const auto& w) { return w.from == from && w.root == root; });
    if (it == t.wanted.end()) {
        // When the table is full the pair is neither recorded nor asked for, and true makes the
        // caller wait.
        if (t.wanted.size() >= TypeSupport::MAX_WANTED) return true;  // unresolvable for now
        TypeSupport::Wanted w;
        w.from = from;
        w.root = root;
        for (const auto& d : listed)
            w.listed.push_back(d.type_id);
        t.wanted.push_back(std::move(w));
        it = std::prev(t.wanted.end());
    }
    if (advance(t, *it, at, out)) return true;
    // Nothing is missing any more, so the entry is dropped and false tells the caller the type is
    // complete.
    t.wanted.erase(it);
    return false;
}

}  // namespace

void RuntimeCore::types_on_participant(const DiscoveredParticipant& p) {
    std::lock_guard lock(types.mu);
    types.lookup->on_participant_discovered(p);
}

void RuntimeCore::types_forget(const GuidPrefix& p) {
    std::lock_guard lock(types.mu);
    (void)types.lookup->remove_participant(p);
    // Replies still on their way from that participant then match no entry.
    std::erase_if(types.wanted, [&](const auto& w) { return w.from == p; });
}

void RuntimeCore::types_handle(const rtps::ParsedDatagram& message, Instant at) {
    std::vector<rtps::OutboundDatagram> out;
    bool learnt = false;
    {
        std::lock_guard lock(types.mu);
        auto outcomes = types.lookup->handle_datagram(message, at, out);
        for (const auto& o : outcomes) {
            for (auto& w : types.wanted) {
                if (w.in_flight != o.request) continue;
                w.in_flight = 0;
                // A reply that resolved nothing puts the entry on back-off instead of asking again
                // at once.
                if (o.resolved.empty()) w.retry_at = at + TypeSupport::RETRY_AFTER;
                // learnt is set only by replies to one of our requests that resolved something.
                learnt = learnt || !o.resolved.empty();
            }
        }
        // New objects may refer to more types: ask for those at once.
        if (learnt) {
            for (auto it = types.wanted.begin(); it != types.wanted.end();) {
                if (advance(types, *it, at, out)) {
                    ++it;
                } else {
                    // Entries whose types are now complete leave the table.
                    it = types.wanted.erase(it);
                }
            }
        }
    }
    // Sending and the matching pass run after types.mu is released: the header lets types.mu be
    // taken under matching_mu, never the other way round.
    send_meta_all(out);
    // Endpoints that waited for a type may match now.
    if (learnt) run_matching_pass();
}

void RuntimeCore::types_tick(Instant at) {
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(types.mu);
        for (const auto& o : types.lookup->tick(at, out)) {
            for (auto& w : types.wanted) {
                if (w.in_flight != o.request) continue;
                w.in_flight = 0;
                // Requests the lookup service gave up on in this tick back off like empty replies.
                w.retry_at = at + TypeSupport::RETRY_AFTER;
            }
        }
        for (auto& w : types.wanted)
            if (w.in_flight == 0 && w.retry_at <= at) (void)advance(types, w, at, out);
    }
    send_meta_all(out);
}

std::optional<Instant> RuntimeCore::types_next_deadline() {
    std::lock_guard lock(types.mu);
    std::optional<Instant> next = types.lookup ? types.lookup->next_deadline() : std::nullopt;
    for (const auto& w : types.wanted)
        if (w.in_flight == 0) next = common::earliest(next, w.retry_at);
    return next;
}

std::optional<common::Bytes> RuntimeCore::local_type_information(const std::string& type_name) {
    std::lock_guard lock(types.mu);
    auto it = types.local.find(type_name);
    if (it == types.local.end()) return std::nullopt;
    return it->second.second;
}

TypeVerdict RuntimeCore::judge_types(const std::optional<common::Bytes>& writer_info,
                                     const std::optional<common::Bytes>& reader_info,
                                     const GuidPrefix& remote, bool remote_is_writer,
                                     std::vector<rtps::OutboundDatagram>& lookups) {
    // Without a type on both sides, or with one we cannot read, the names decide as before.
    auto w = decode_info(writer_info);
    auto r = decode_info(reader_info);
    // When either side has no type information, or it cannot be decoded, the names decide.
    if (!w || !r) return TypeVerdict::Match;
    const xtypes::TypeIdentifier& wid = w->minimal.typeid_with_size.type_id;
    const xtypes::TypeIdentifier& rid = r->minimal.typeid_with_size.type_id;
    if (!is_hash(wid) || !is_hash(rid)) return TypeVerdict::Match;
    // Identical hashes match without fetching anything.
    if (wid == rid) return TypeVerdict::Match;
    // The remote side's type (and what it uses) must be known to compare.
    const xtypes::TypeInformation& theirs = remote_is_writer ? *w : *r;
    TypeVerdict verdict = TypeVerdict::Wait;
    {
        std::lock_guard lock(types.mu);
        const auto& root = theirs.minimal.typeid_with_size.type_id;
        // want returns false only when everything is known; until then the verdict stays Wait and
        // any requests go into lookups.
        if (!want(types, remote, root, theirs.minimal.dependent_typeids, now(), lookups)) {
            const xtypes::TypeMatcher matcher;
            verdict = matcher.match_types(wid, rid, types.lookup->registry())
                          ? TypeVerdict::Match
                          : TypeVerdict::Refuse;
        }
    }
    return verdict;
}

bool RuntimeCore::note_type_refusal(const rtps::Guid& writer, const rtps::Guid& reader) {
    std::lock_guard lock(types.mu);
    // When the set is full it is emptied, so a pair may be counted as refused again later.
    if (types.refused.size() >= TypeSupport::MAX_REFUSALS) types.refused.clear();
    return types.refused.emplace(writer, reader).second;
}

// ---- the public face --------------------------------------------------------------------------

Result<xtypes::TypeInformation, DdsError> DcpsRuntime::register_type(
    const std::vector<xtypes::CompleteTypeObject>& objects) {
    if (objects.empty()) return unexpected(DdsError::bad_parameter("register_type: no type"));
    // The last object names the type; the ones before it are added to the registry first, in
    // order.
    const std::string& name = objects.back().type_name();
    if (name.empty()) return unexpected(DdsError::bad_parameter("register_type: unnamed type"));
    auto failed = [](const xtypes::RegistryError& e) {
        return unexpected(DdsError::bad_parameter("register_type: " + e.message()));
    };
    std::lock_guard lock(core_->types.mu);
    xtypes::TypeRegistry& registry = core_->types.lookup->registry();
    // This starting value is always replaced, since objects is not empty.
    Result<xtypes::TypeIdentifier, xtypes::RegistryError> complete = xtypes::TypeIdentifier{};
    for (const auto& o : objects) {
        complete = registry.add(o);
        if (!complete) return failed(complete.error());
    }
    auto minimal = registry.add_complete_with_minimal(objects.back());
    if (!minimal) return failed(minimal.error());
    auto info = registry.type_information(*minimal, *complete);
    if (!info) return failed(info.error());
    auto bytes = info->to_bytes_le();
    if (!bytes) return unexpected(DdsError::bad_parameter("register_type: type information encode"));
    // Registering a name again replaces its earlier entry.
    core_->types.local.insert_or_assign(name, std::pair{*info, std::move(*bytes)});
    return std::move(*info);
}

void DcpsRuntime::request_type(const rtps::GuidPrefix& participant,
                               const xtypes::TypeInformation& info) {
    std::vector<rtps::OutboundDatagram> out;
    {
        std::lock_guard lock(core_->types.mu);
        (void)want(core_->types, participant, info.complete.typeid_with_size.type_id,
                   info.complete.dependent_typeids, core_->now(), out);
    }
    core_->send_meta_all(out);
}

xtypes::TypeRegistry DcpsRuntime::known_types() const {
    std::lock_guard lock(core_->types.mu);
    // A copy is returned, so the caller can read it without holding types.mu.
    return core_->types.lookup->registry();
}

}  // namespace halvora::dcps
