/*
 * Runs the type lookup builtin endpoints toward discovered participants: it answers their requests
 * from registry_, sends our own requests, and matches the replies to pending entries.
 * on_participant_discovered builds per-peer reliable writers and registers writer proxies on the
 * two shared readers according to the peer's builtin endpoint set; remove_participant tears these
 * down and abandons that peer's pending requests. handle_datagram routes submessages through
 * TypeLookupRouting to those readers and writers, then answers delivered requests, completes
 * delivered replies and ticks; tick also times out pending requests. Each peer is addressed in one
 * of two encodings chosen by ours(): a vendor form without a request header, or the standard form
 * whose GUIDs are laid out per vendor.
 */
#include "discovery/type_lookup_service.hpp"

#include <algorithm>
#include <set>

#include "rtps/receive_dispatcher.hpp"

namespace halvora::discovery {

using rtps::Guid;
using xtypes::GuidLayout;
using xtypes::LookupKind;
using xtypes::TypeIdentifier;

namespace {

// Payloads are XCDR2 little-endian (encapsulation 00 07); the options' two low bits count the
// padding that keeps the submessage 4-byte aligned, as for user samples.
common::Bytes with_encapsulation(const common::Bytes& body) {
    // Example: a 10-byte body gives (4 - 2) % 4 = 2 padding octets, while a 12-byte body gives 4 %
    // 4 = 0.
    const auto pad = static_cast<std::uint8_t>((4 - body.size() % 4) % 4);
    // The pad count goes into the last header octet and the same number of zero octets is appended
    // after the body, so body_of on the other side can strip them.
    common::Bytes payload{0x00, 0x07, 0x00, pad};
    payload.insert(payload.end(), body.begin(), body.end());
    payload.insert(payload.end(), pad, 0x00);
    return payload;
}

// The body of a little-endian payload (plain or XCDR2); none for anything else.
std::optional<common::ByteView> body_of(common::ByteView payload) {
    // Only the three encapsulation ids listed, with a zero first octet, are accepted; anything
    // else, or a payload under four octets, yields none, which the callers count as a dropped
    // request or an unmatched reply.
    if (payload.size() < 4 || payload[0] != 0x00) return std::nullopt;
    const std::uint8_t id = payload[1];
    if (id != 0x01 && id != 0x07 && id != 0x09) return std::nullopt;
    common::ByteView body = payload.subspan(4);
    // The trailing padding is trimmed only when the body is at least that long; otherwise the body
    // is kept whole.
    const std::size_t pad = payload[3] & 3u;
    if (pad <= body.size()) body = body.first(body.size() - pad);
    return body;
}

// Cyclone DDS writes the GUIDs of its request and reply headers as 32-bit words in its own byte
// order; the standard and every other vendor as octets.
GuidLayout layout_for(const rtps::VendorId& vendor) {
    // The same layout is used both to encode requests and replies for a peer and to decode what
    // that peer sends in the standard form.
    return vendor == VENDOR_ID_CYCLONE ? GuidLayout::LittleEndianWords : GuidLayout::Octets;
}

std::array<std::uint8_t, 16> guid_octets(const Guid& g) { return g.to_bytes(); }

bool is_hash(const TypeIdentifier& id) {
    return std::holds_alternative<xtypes::ti::MinimalHash>(id.form) ||
           std::holds_alternative<xtypes::ti::CompleteHash>(id.form);
}

// A linear search by equality, used to check that an identifier was actually requested.
bool contains(const std::vector<TypeIdentifier>& ids, const TypeIdentifier& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Saturating increment shared by all the service counters.
void bump(std::uint64_t& c) {
    if (c != UINT64_MAX) ++c;
}

// The overload without a layout encodes the vendor-form messages, and the one with a layout
// encodes the standard form; both return the writer's bytes or the encoder's error.
template <class T>
Result<common::Bytes, cdr::EncodeError> encode(const T& value) {
    cdr::BufferWriter w(xtypes::XCDR2_MAX_ALIGN);
    if (auto r = value.encode_into(w); !r) return unexpected(r.error());
    return w.bytes();
}

template <class T>
Result<common::Bytes, cdr::EncodeError> encode(const T& value, GuidLayout layout) {
    cdr::BufferWriter w(xtypes::XCDR2_MAX_ALIGN);
    if (auto r = value.encode_into(w, layout); !r) return unexpected(r.error());
    return w.bytes();
}

}  // namespace

std::string TypeLookupError::message() const {
    switch (kind) {
        case Kind::UnknownParticipant: return "type lookup: unknown participant";
        case Kind::NoService: return "type lookup: participant has no type lookup service";
        case Kind::TooManyPending: return "type lookup: too many requests pending";
        case Kind::Encode: return "type lookup: request encode failed";
    }
    return "type lookup";
}

// Handles the submessages of one datagram. Samples that the two readers deliver are collected into
// requests and replies, so that handle_datagram processes them only after dispatch has finished.
// now is the processing time passed to fragment and heartbeat handling.
struct TypeLookupRouting final : rtps::SubmessageHandler {
    TypeLookupService& s;
    common::Instant now;
    std::vector<rtps::DeliveredSample> requests;
    std::vector<rtps::DeliveredSample> replies;

    TypeLookupRouting(TypeLookupService& service, common::Instant n) : s(service), now(n) {}

    // The reader is chosen by the sending writer's entity id: the request writer maps to
    // request_reader_ and requests, the reply writer to reply_reader_ and replies. Any other
    // writer gives null, and the submessage is ignored.
    rtps::ReliableReader* reader_for(const rtps::EntityId& writer_id,
                                     std::vector<rtps::DeliveredSample>*& sink) {
        if (writer_id == TYPELOOKUP_REQUEST_WRITER) {
            sink = &requests;
            return &s.request_reader_;
        }
        if (writer_id == TYPELOOKUP_REPLY_WRITER) {
            sink = &replies;
            return &s.reply_reader_;
        }
        return nullptr;
    }
    // The peer is found by the acknowledging reader's prefix and the writer by writer_id. The
    // result is null for an unknown peer or for a writer that was never created, because the peer
    // lacked that reader or make_writer failed.
    rtps::ReliableWriter* writer_for(const Guid& reader, const rtps::EntityId& writer_id) {
        auto it = s.peers_.find(reader.prefix);
        if (it == s.peers_.end()) return nullptr;
        std::optional<rtps::ReliableWriter>* w = nullptr;
        if (writer_id == TYPELOOKUP_REQUEST_WRITER) w = &it->second.request_writer;
        if (writer_id == TYPELOOKUP_REPLY_WRITER) w = &it->second.reply_writer;
        return w && *w ? &**w : nullptr;
    }
    void on_data(const rtps::ReceiveState& st, const Guid& w,
                 const rtps::DataSubmessage& d) override {
        std::vector<rtps::DeliveredSample>* sink = nullptr;
        // DATA passes the datagram's receive timestamp; DATA_FRAG also passes now for fragment
        // reassembly.
        if (auto* r = reader_for(d.writer_id, sink)) r->handle_data(w, d, st.timestamp, *sink);
    }
    void on_data_frag(const rtps::ReceiveState& st, const Guid& w,
                      const rtps::DataFragSubmessage& d) override {
        std::vector<rtps::DeliveredSample>* sink = nullptr;
        if (auto* r = reader_for(d.writer_id, sink))
            r->handle_data_frag(w, d, st.timestamp, now, *sink);
    }
    void on_heartbeat(const rtps::ReceiveState&, const Guid& w,
                      const rtps::HeartbeatSubmessage& d) override {
        std::vector<rtps::DeliveredSample>* sink = nullptr;
        if (auto* r = reader_for(d.writer_id, sink)) r->handle_heartbeat(w, d, now, *sink);
    }
    void on_gap(const rtps::ReceiveState&, const Guid& w, const rtps::GapSubmessage& d) override {
        std::vector<rtps::DeliveredSample>* sink = nullptr;
        if (auto* r = reader_for(d.writer_id, sink)) r->handle_gap(w, d, *sink);
    }
    void on_acknack(const rtps::ReceiveState&, const Guid& reader,
                    const rtps::AckNackSubmessage& d) override {
        if (auto* w = writer_for(reader, d.writer_id)) w->handle_acknack(reader, d);
    }
    void on_nackfrag(const rtps::ReceiveState&, const Guid& reader,
                     const rtps::NackFragSubmessage& d) override {
        if (auto* w = writer_for(reader, d.writer_id)) w->handle_nackfrag(reader, d);
    }
};

rtps::WireResult<TypeLookupService> TypeLookupService::create(
    const rtps::GuidPrefix& local, rtps::VendorId vendor, TypeLookupLimits limits,
    std::optional<telemetry::RtpsMetrics> writer_metrics) {
    // The two readers differ only in their GUID: each remote writer may hold 64 samples, and
    // reassembly is bounded by limits.max_message_bytes.
    auto reader = [&](const rtps::EntityId& id) {
        rtps::ReliableReaderConfig rc;
        rc.reader_guid = Guid{local, id};
        rc.max_samples_per_writer = 64;
        rc.assembler_limits = rtps::AssemblerLimits{8, limits.max_message_bytes, 65535};
        rc.vendor_id = vendor;
        return rtps::ReliableReader::create(std::move(rc));
    };
    auto requests = reader(TYPELOOKUP_REQUEST_READER);
    // If either reader fails, its error is returned before any service is built.
    if (!requests) return unexpected(requests.error());
    auto replies = reader(TYPELOOKUP_REPLY_READER);
    if (!replies) return unexpected(replies.error());
    TypeLookupService service(local, vendor, limits, std::move(*requests), std::move(*replies));
    // Stored so that every writer make_writer creates later reports to the same metrics.
    service.writer_metrics_ = std::move(writer_metrics);
    return service;
}

// Each writer keeps the last 64 samples, heartbeats every 100 ms, and has exactly one reader
// proxy: the peer's matching reader at the peer's unicast targets.
rtps::WireResult<rtps::ReliableWriter> TypeLookupService::make_writer(
    const rtps::EntityId& id, const rtps::GuidPrefix& peer, const rtps::EntityId& remote_reader,
    const std::vector<rtps::Locator>& locators) {
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = Guid{local_, id};
    wc.history_kind = rtps::HistoryKind::KeepLast;
    wc.history_depth = 64;
    wc.max_samples = 64;
    wc.heartbeat_period = std::chrono::milliseconds(100);
    wc.vendor_id = vendor_;
    wc.metrics = writer_metrics_;
    auto w = rtps::ReliableWriter::create(std::move(wc));
    if (!w) return w;
    w->set_info_dst(true);
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid = Guid{peer, remote_reader};
    proxy.unicast_locators = locators;
    w->add_reader_proxy(std::move(proxy));
    return w;
}

void TypeLookupService::on_participant_discovered(const DiscoveredParticipant& participant) {
    const rtps::GuidPrefix remote = participant.data.participant_guid.prefix;
    // Our own announcement is ignored, so the service never pairs with itself.
    if (remote == local_) return;
    const std::uint32_t set = participant.data.builtin_endpoint_set;
    // A participant that advertises none of the type lookup endpoints is not recorded at all, so
    // can_ask returns false and request reports UnknownParticipant for it.
    if ((set & TYPELOOKUP_ENDPOINT_BITS) == 0) return;
    const std::vector<rtps::Locator> locators = unicast_targets(participant.data);
    auto it = peers_.find(remote);
    // A repeated announcement with the same locators and vendor keeps the existing writers and
    // their history. Any change replaces the whole Peer with freshly created writers, while
    // pending requests stay.
    if (it != peers_.end() && it->second.locators == locators && it->second.vendor ==
                                                                     participant.vendor_id) {
        return;  // announced again, nothing changed
    }
    Peer peer;
    peer.vendor = participant.vendor_id;
    peer.locators = locators;
    // A writer is created only when the peer has the matching reader. If make_writer fails, the
    // slot is silently left empty, so request later returns NoService or answer drops the reply.
    if (set & TYPELOOKUP_REQUEST_READER_BIT) {
        if (auto w = make_writer(TYPELOOKUP_REQUEST_WRITER, remote, TYPELOOKUP_REQUEST_READER,
                                 locators))
            peer.request_writer.emplace(std::move(*w));
    }
    if (set & TYPELOOKUP_REPLY_READER_BIT) {
        if (auto w = make_writer(TYPELOOKUP_REPLY_WRITER, remote, TYPELOOKUP_REPLY_READER,
                                 locators))
            peer.reply_writer.emplace(std::move(*w));
    }
    // Remote writers are registered on the shared readers so that their DATA and heartbeats are
    // accepted.
    if (set & TYPELOOKUP_REQUEST_WRITER_BIT) {
        request_reader_.add_writer_proxy(
            rtps::WriterProxy{Guid{remote, TYPELOOKUP_REQUEST_WRITER}, locators, {}});
    }
    if (set & TYPELOOKUP_REPLY_WRITER_BIT) {
        reply_reader_.add_writer_proxy(
            rtps::WriterProxy{Guid{remote, TYPELOOKUP_REPLY_WRITER}, locators, {}});
    }
    // insert_or_assign replaces any earlier Peer, destroying its writers.
    peers_.insert_or_assign(remote, std::move(peer));
}

std::vector<TypeLookupOutcome> TypeLookupService::remove_participant(
    const rtps::GuidPrefix& participant) {
    // The peer's proxies and writers are dropped first. Every pending request to that participant
    // then ends as Abandoned, with resolved holding whatever the registry contains at this moment.
    request_reader_.remove_writer_proxy(Guid{participant, TYPELOOKUP_REQUEST_WRITER});
    reply_reader_.remove_writer_proxy(Guid{participant, TYPELOOKUP_REPLY_WRITER});
    peers_.erase(participant);
    std::vector<TypeLookupOutcome> outcomes;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.participant != participant) {
            ++it;
            continue;
        }
        outcomes.push_back(finish(it->first, it->second, TypeLookupOutcome::Status::Abandoned));
        it = pending_.erase(it);
    }
    return outcomes;
}

// True only for a known peer whose request writer exists, which is the same condition request
// checks before its capacity limit.
bool TypeLookupService::can_ask(const rtps::GuidPrefix& participant) const {
    auto it = peers_.find(participant);
    return it != peers_.end() && it->second.request_writer.has_value();
}

Result<std::uint64_t, TypeLookupError> TypeLookupService::request(
    const rtps::GuidPrefix& participant, LookupKind kind, std::vector<TypeIdentifier> type_ids,
    const xtypes::ContinuationPoint& continuation, common::Instant now,
    std::vector<rtps::OutboundDatagram>& out) {
    // The checks run in order: unknown participant, then missing request writer, then max_pending;
    // a call refused by any of them does not consume a request id.
    auto it = peers_.find(participant);
    if (it == peers_.end()) return unexpected(TypeLookupError{TypeLookupError::Kind::UnknownParticipant});
    Peer& peer = it->second;
    if (!peer.request_writer) return unexpected(TypeLookupError{TypeLookupError::Kind::NoService});
    if (pending_.size() >= limits_.max_pending)
        return unexpected(TypeLookupError{TypeLookupError::Kind::TooManyPending});
    // The id is taken before encoding, so an encode or write failure after this point still
    // consumes a number.
    const std::uint64_t id = next_request_++;
    Result<common::Bytes, cdr::EncodeError> body = [&]() -> Result<common::Bytes, cdr::EncodeError> {
        // The vendor form carries only the request, and its reply is matched later by our writer's
        // sequence number. The standard form puts our request writer's GUID and this id into
        // request_id, which the exact pass of complete compares.
        if (ours(peer)) {
            if (kind == LookupKind::GetTypes) return encode(xtypes::GetTypesRequest{type_ids});
            return encode(xtypes::GetTypeDependenciesRequest{type_ids, continuation});
        }
        xtypes::TypeLookupRequest req;
        req.request_id.writer_guid = guid_octets(peer.request_writer->guid());
        req.request_id.sequence_number = static_cast<std::int64_t>(id);
        req.instance_name = xtypes::default_instance_name();
        req.kind = kind;
        req.type_ids = type_ids;
        req.continuation_point = continuation;
        return encode(req, layout_for(peer.vendor));
    }();
    if (!body) return unexpected(TypeLookupError{TypeLookupError::Kind::Encode});
    // write_stamped returns the writer sequence number that vendor-form replies quote back, so it
    // is stored in Pending.
    auto sn = peer.request_writer->write_stamped(with_encapsulation(*body), std::nullopt, out);
    if (!sn) return unexpected(TypeLookupError{TypeLookupError::Kind::Encode});
    // standard records which form was sent, so complete only matches replies in the same form. The
    // deadline is now + timeout: at now 2 s with a 5 s timeout, tick reports TimedOut from 7 s on.
    pending_.emplace(id, Pending{participant, kind, std::move(type_ids), *sn, !ours(peer),
                                 now + limits_.timeout});
    return id;
}

void TypeLookupService::answer(const rtps::DeliveredSample& s,
                               std::vector<rtps::OutboundDatagram>& out) {
    auto it = peers_.find(s.writer_guid.prefix);
    auto body = body_of(s.payload.view());
    // Requests from an unknown sender, with an unreadable encapsulation, or carried by a non-alive
    // change count as dropped and get no reply.
    if (it == peers_.end() || !body || s.kind != rtps::ChangeKind::Alive) {
        bump(counters_.requests_dropped);
        return;
    }
    Peer& peer = it->second;
    cdr::BufferReader r(*body, xtypes::XCDR2_MAX_ALIGN);
    Result<common::Bytes, cdr::EncodeError> reply = common::Bytes{};
    if (ours(peer)) {
        auto req = xtypes::decode_vendor_request(r);
        if (!req) {
            bump(counters_.requests_dropped);
            return;
        }
        xtypes::VendorReplyMessage message;
        // Vendor-form requests carry no id of their own, so the reply names the sample's writer
        // GUID and sequence number, which the asker matches in complete.
        message.related_request_id = {guid_octets(s.writer_guid), s.sequence_number};
        if (const auto* get = std::get_if<xtypes::GetTypesRequest>(&*req)) {
            auto a = xtypes::answer_get_types(registry_, get->type_ids, limits_.reply);
            xtypes::GetTypesReply body_out;
            for (auto& pair : a.types)
                body_out.types.push_back(std::move(pair.type_object));
            message.body = std::move(body_out);
        } else {
            const auto& deps = std::get<xtypes::GetTypeDependenciesRequest>(*req);
            auto a = xtypes::answer_get_type_dependencies(registry_, deps.type_ids,
                                                          deps.continuation_point, limits_.reply);
            message.body = xtypes::GetTypeDependenciesReply{std::move(a.dependent_typeids),
                                                            std::move(a.continuation_point)};
        }
        reply = encode(message);
    } else {
        const GuidLayout layout = layout_for(peer.vendor);
        auto req = xtypes::TypeLookupRequest::decode_from(r, layout);
        if (!req) {
            bump(counters_.requests_dropped);
            return;
        }
        xtypes::TypeLookupReply message;
        message.related_request_id = req->request_id;
        message.kind = req->kind;
        if (req->kind == LookupKind::GetTypes) {
            auto a = xtypes::answer_get_types(registry_, req->type_ids, limits_.reply);
            // Other vendors send each request to every participant: only those that hold a type
            // answer, so that the asker is not flooded with empty replies.
            if (a.types.empty()) return;
            message.types = std::move(a.types);
            message.complete_to_minimal = std::move(a.complete_to_minimal);
        } else {
            auto a = xtypes::answer_get_type_dependencies(registry_, req->type_ids,
                                                          req->continuation_point, limits_.reply);
            // An empty dependency answer is still sent when any requested id is in the registry,
            // because a known type with no dependencies is a real answer. It is suppressed only
            // when none of the ids is known.
            if (a.dependent_typeids.empty() && a.continuation_point.bytes.empty()) {
                bool known = false;
                for (const auto& id : req->type_ids)
                    known = known || registry_.contains(id);
                if (!known) return;
            }
            message.dependent_typeids = std::move(a.dependent_typeids);
            message.continuation_point = std::move(a.continuation_point);
        }
        reply = encode(message, layout);
    }
    // A peer without a reply reader gets no reply writer, so the answer is computed but counted as
    // dropped.
    if (!reply || !peer.reply_writer) {
        bump(counters_.requests_dropped);
        return;
    }
    if (peer.reply_writer->write_stamped(with_encapsulation(*reply), std::nullopt, out))
        bump(counters_.requests_answered);
    else
        bump(counters_.requests_dropped);
}

// resolved lists the requested ids now present in the registry, in request order: a request for A
// and B where only A was added yields A.
TypeLookupOutcome TypeLookupService::finish(std::uint64_t id, const Pending& p,
                                            TypeLookupOutcome::Status status) const {
    TypeLookupOutcome o;
    o.request = id;
    o.participant = p.participant;
    o.kind = p.kind;
    o.status = status;
    o.requested = p.requested;
    for (const auto& t : p.requested)
        if (registry_.contains(t)) o.resolved.push_back(t);
    return o;
}

void TypeLookupService::complete(const rtps::DeliveredSample& s,
                                 std::vector<TypeLookupOutcome>& outcomes) {
    auto peer = peers_.find(s.writer_guid.prefix);
    auto body = body_of(s.payload.view());
    // Replies from unknown senders, with an unreadable encapsulation, or carried by non-alive
    // changes count as unmatched.
    if (peer == peers_.end() || !body || s.kind != rtps::ChangeKind::Alive) {
        bump(counters_.replies_unmatched);
        return;
    }
    const rtps::GuidPrefix from = s.writer_guid.prefix;
    // add() runs only after the hash and requested checks pass, because of short-circuiting, so an
    // unrequested object never reaches the registry.
    auto take_object = [&](const Pending& p, const TypeIdentifier& id, const auto& add) {
        // Only what was asked for goes into the registry: a peer cannot fill it at will.
        if (!is_hash(id) || !contains(p.requested, id) || !add()) bump(counters_.objects_rejected);
    };

    if (ours(peer->second)) {
        cdr::BufferReader r(*body, xtypes::XCDR2_MAX_ALIGN);
        auto identity = xtypes::decode_vendor_reply_identity(r);
        if (!identity) {
            bump(counters_.replies_undecodable);
            return;
        }
        // A vendor reply matches a vendor-form request to the same participant whose stored writer
        // sequence number it quotes, provided it names our request writer's GUID.
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) {
            const Pending& p = e.second;
            return p.participant == from && !p.standard &&
                   p.sequence_number == identity->sequence_number &&
                   identity->writer_guid ==
                       guid_octets(Guid{local_, TYPELOOKUP_REQUEST_WRITER});
        });
        if (it == pending_.end()) {
            bump(counters_.replies_unmatched);
            return;
        }
        // The body has no selector: it is read as the answer to the request it names.
        auto reply = xtypes::decode_vendor_reply(it->second.kind, r);
        if (!reply) {
            bump(counters_.replies_undecodable);
            return;
        }
        TypeLookupOutcome o;
        if (auto* types = std::get_if<xtypes::GetTypesReply>(&*reply)) {
            for (auto& object : types->types) {
                auto id = object.identifier();
                if (!id) {
                    bump(counters_.objects_rejected);
                    continue;
                }
                take_object(it->second, *id, [&] { return registry_.add(object).has_value(); });
            }
            // finish runs after the objects were added, so resolved already includes them.
            o = finish(it->first, it->second, TypeLookupOutcome::Status::Answered);
        } else {
            auto& deps = std::get<xtypes::GetTypeDependenciesReply>(*reply);
            o = finish(it->first, it->second, TypeLookupOutcome::Status::Answered);
            o.dependencies = std::move(deps.dependent_typeids);
            o.continuation = std::move(deps.continuation_point);
        }
        pending_.erase(it);
        outcomes.push_back(std::move(o));
        return;
    }

    // The standard form. A reply names the request it answers, but Cyclone DDS 0.10 names its
    // own reply instead: failing an exact match, the oldest request to that participant whose
    // operation the reply answers (and, for getTypes, that asked for what it carries) is taken.
    const GuidLayout layout = layout_for(peer->second.vendor);
    // An exact match needs our request writer's GUID together with the request id, not the writer
    // sequence number, because request() stored the id there.
    const auto our_writer = guid_octets(Guid{local_, TYPELOOKUP_REQUEST_WRITER});
    std::optional<xtypes::TypeLookupReply> chosen;
    auto chosen_it = pending_.end();
    // Pass 0 accepts only an exact match; pass 1 takes the first pending entry whose types all
    // fit. The body is decoded anew for each candidate because decoding depends on that request's
    // kind, and a reply that fails to decode for one kind is simply tried against the next. A
    // dependencies reply carries no types, so it fits any dependencies request from that peer in
    // pass 1.
    for (int pass = 0; pass < 2 && !chosen; ++pass) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            const Pending& p = it->second;
            if (p.participant != from || !p.standard) continue;
            cdr::BufferReader r(*body, xtypes::XCDR2_MAX_ALIGN);
            auto reply = xtypes::TypeLookupReply::decode_from(r, p.kind, layout);
            if (!reply) continue;
            const bool exact = reply->related_request_id.writer_guid == our_writer &&
                               reply->related_request_id.sequence_number ==
                                   static_cast<std::int64_t>(it->first);
            bool fits = exact;
            if (pass == 1) {
                fits = true;
                for (const auto& pair : reply->types)
                    fits = fits && contains(p.requested, pair.type_identifier);
            }
            if (!fits) continue;
            chosen = std::move(*reply);
            chosen_it = it;
            break;
        }
    }
    if (!chosen) {
        bump(counters_.replies_unmatched);
        return;
    }
    const Pending& p = chosen_it->second;
    // Objects are taken only when the reply reports neither a remote exception nor a nonzero
    // return code. In either case the request still ends as Answered and leaves pending_.
    if (chosen->remote_exception == 0 && chosen->return_code == 0) {
        for (const auto& pair : chosen->types) {
            take_object(p, pair.type_identifier,
                        [&] { return registry_.add_pair(pair).has_value(); });
        }
        for (const auto& link : chosen->complete_to_minimal) {
            const auto* c = std::get_if<xtypes::ti::CompleteHash>(&link.type_identifier1.form);
            const auto* m = std::get_if<xtypes::ti::MinimalHash>(&link.type_identifier2.form);
            // A complete-to-minimal link is recorded only for a complete id we asked for, and only
            // when both sides are hashes.
            if (c && m && contains(p.requested, link.type_identifier1))
                registry_.record_complete_to_minimal(c->hash, m->hash);
        }
    }
    TypeLookupOutcome o = finish(chosen_it->first, p, TypeLookupOutcome::Status::Answered);
    o.dependencies = std::move(chosen->dependent_typeids);
    o.continuation = std::move(chosen->continuation_point);
    pending_.erase(chosen_it);
    outcomes.push_back(std::move(o));
}

std::vector<TypeLookupOutcome> TypeLookupService::handle_datagram(
    const rtps::ParsedDatagram& message, common::Instant now,
    std::vector<rtps::OutboundDatagram>& out) {
    // Dispatch finishes before any sample is handled. All requests are then answered before any
    // reply is completed, and the final tick sends the acknowledgements and data that resulted.
    TypeLookupRouting routing(*this, now);
    rtps::dispatch_submessages(message, local_, routing);
    std::vector<TypeLookupOutcome> outcomes;
    for (const auto& s : routing.requests)
        answer(s, out);
    for (const auto& s : routing.replies)
        complete(s, outcomes);
    // Acknowledge and send at once rather than on the next tick.
    auto more = tick(now, out);
    outcomes.insert(outcomes.end(), more.begin(), more.end());
    return outcomes;
}

// The earliest of every writer's and reader's own deadline and every pending request's timeout;
// nullopt when there are no peers, no reader deadlines and nothing pending.
std::optional<common::Instant> TypeLookupService::next_deadline() const {
    std::optional<common::Instant> next;
    for (const auto& [prefix, peer] : peers_) {
        if (peer.request_writer) next = common::earliest(next, peer.request_writer->next_deadline());
        if (peer.reply_writer) next = common::earliest(next, peer.reply_writer->next_deadline());
    }
    next = common::earliest(next, request_reader_.next_deadline());
    next = common::earliest(next, reply_reader_.next_deadline());
    for (const auto& [id, p] : pending_)
        next = common::earliest(next, p.deadline);
    return next;
}

std::vector<TypeLookupOutcome> TypeLookupService::tick(common::Instant now,
                                                       std::vector<rtps::OutboundDatagram>& out) {
    for (auto& [prefix, peer] : peers_) {
        // Writer tick results are discarded; only the datagrams they append to out matter.
        if (peer.request_writer) (void)peer.request_writer->tick(now, out);
        if (peer.reply_writer) (void)peer.reply_writer->tick(now, out);
    }
    for (auto* reader : {&request_reader_, &reply_reader_}) {
        // Each reader's acknowledgements are added to the same out as the writers' traffic.
        if (auto acks = reader->tick_outbound(now)) {
            for (auto& a : *acks)
                out.push_back(std::move(a));
        }
    }
    std::vector<TypeLookupOutcome> outcomes;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The request times out when now reaches its deadline, with equality counting as due,
        // matching the deadline that next_deadline reports.
        if (now < it->second.deadline) {
            ++it;
            continue;
        }
        bump(counters_.requests_timed_out);
        outcomes.push_back(finish(it->first, it->second, TypeLookupOutcome::Status::TimedOut));
        it = pending_.erase(it);
    }
    return outcomes;
}

}  // namespace halvora::discovery
