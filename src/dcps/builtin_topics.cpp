/*
 * Encodes and decodes the builtin-topic records for participants, topics, publications and
 * subscriptions in a little-endian, length-prefixed layout, and keeps a sink of each kind.
 * RecordWriter and RecordReader walk the same field order, so each encode must match its decode
 * field for field. The writer holds size errors back until finish; the reader fails on truncation,
 * on out-of-range kind bytes and on trailing bytes. BuiltinSink keeps live records by key and
 * merges pending changes per key until take. BuiltinSinks derives topic records by counting
 * endpoints per topic key: a topic is announced with its first endpoint and disposed when its last
 * one leaves.
 */
#include "dcps/builtin_topics.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "common/byte_order.hpp"
#include "common/fnv.hpp"
#include "rtps/wire_time.hpp"

namespace halvora::dcps {
namespace {

// Every encode and decode failure here is reported as a WireError carrying this text.
DdsError wire(std::string text) {
    return DdsError{DdsError::Kind::WireError, std::move(text)};
}

// A length equal to or above this, for example exactly 2^32, cannot fit the u32 prefix and is
// rejected.
constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;

// Appends the fields of one record; the first size that does not fit a u32 is remembered and
// reported by finish(), so the encoders stay straight-line.
class RecordWriter {
  public:
    // Keys are written raw with no length prefix; the reader takes exactly 16 bytes back.
    void key(const BuiltinKey& k) { w_.bytes(k); }
    void guid(const rtps::Guid& g) { key(g.to_bytes()); }
    // A u32 byte count followed by the bytes, with no terminator.
    void text(std::string_view t) {
        if (!length(t.size(), "builtin-topic string > 4 GiB")) return;
        w_.bytes(common::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
    void bytes(common::ByteView b) {
        if (!length(b.size(), "builtin-topic bytes > 4 GiB")) return;
        w_.bytes(b);
    }
    // A count prefix, then each string with its own length prefix; if the count is too large, no
    // element is written.
    void texts(const std::vector<std::string>& seq) {
        if (!length(seq.size(), "builtin-topic seq len > 4 GiB")) return;
        for (const std::string& t : seq)
            text(t);
    }
    // Stored as one byte; the reader accepts only the range each field allows.
    void kind(std::uint32_t k) { w_.u8(static_cast<std::uint8_t>(k)); }
    void i32(std::int32_t v) { w_.i32(v); }
    void duration(const BuiltinDuration& d) {
        w_.i32(d.seconds);
        w_.u32(d.nanoseconds);
    }
    // If any length failed, the bytes written so far are dropped and the first error's text is
    // reported.
    Result<common::Bytes, DdsError> finish() {
        if (error_) return unexpected(wire(*error_));
        return std::move(out_);
    }

  private:
    // On failure neither prefix nor content is written; later fields still write, but finish
    // discards everything.
    bool length(std::uint64_t n, const char* too_long) {
        if (n >= FOUR_GIB) {
            if (!error_) error_ = too_long;
            return false;
        }
        w_.u32(static_cast<std::uint32_t>(n));
        return true;
    }
    common::Bytes out_;
    // Declared after out_ so that out_ exists before the writer that appends to it is built.
    common::ByteWriter w_{out_, std::endian::little};
    std::optional<std::string> error_;
};

const char* const TRUNCATED = "builtin-topic record truncated";

// Reads what RecordWriter wrote. Every length is checked against the bytes that remain before
// anything is read or allocated.
class RecordReader {
  public:
    explicit RecordReader(common::ByteView b) : r_(b, std::endian::little) {}

    // take fails when fewer than 16 bytes remain, and the key is left untouched.
    bool key(BuiltinKey& k) {
        auto v = r_.take(16);
        if (!v) return false;
        std::copy(v->begin(), v->end(), k.begin());
        return true;
    }
    bool guid(rtps::Guid& g) {
        BuiltinKey k{};
        if (!key(k)) return false;
        g = rtps::Guid::from_bytes(k);
        return true;
    }
    bool text(std::string& t) {
        auto n = r_.u32();
        if (!n) return false;
        // take fails if fewer bytes remain than the prefix claims, so a huge length allocates
        // nothing.
        auto v = r_.take(*n);
        if (!v) return false;
        t.assign(v->begin(), v->end());
        return true;
    }
    bool bytes(common::Bytes& b) {
        auto n = r_.u32();
        if (!n) return false;
        auto v = r_.take(*n);
        if (!v) return false;
        b.assign(v->begin(), v->end());
        return true;
    }
    bool texts(std::vector<std::string>& seq) {
        auto n = r_.u32();
        // Each text takes at least its 4-byte length: a count beyond that cannot be honest.
        if (!n || *n > r_.remaining() / 4) return false;
        // Safe to size now: with 40 bytes left, at most 10 strings pass the check above.
        seq.resize(*n);
        for (std::string& t : seq)
            if (!text(t)) return false;
        return true;
    }
    template <class Kind>
    bool kind(Kind& k, std::uint8_t lowest, std::uint8_t highest) {
        auto v = r_.u8();
        if (!v) return false;
        if (*v < lowest || *v > highest) {
            out_of_range_ = true;
            return false;
        }
        k = static_cast<Kind>(*v);
        return true;
    }
    bool i32(std::int32_t& v) {
        auto x = r_.i32();
        if (!x) return false;
        v = *x;
        return true;
    }
    // Seconds, then nanoseconds, the same order the writer uses.
    bool duration(BuiltinDuration& d) {
        auto s = r_.i32();
        auto n = r_.u32();
        if (!s || !n) return false;
        d = {*s, *n};
        return true;
    }
    // The error for a read that failed, or for bytes left over after the last field.
    template <class T>
    Result<T, DdsError> finish(bool ok, T value) const {
        if (!ok)
            return unexpected(wire(out_of_range_ ? "builtin-topic kind out of range" : TRUNCATED));
        // A record must use up its bytes exactly; leftovers fail even when every field read.
        if (!r_.empty()) return unexpected(wire("builtin-topic record has trailing bytes"));
        return value;
    }

  private:
    common::ByteReader r_;
    bool out_of_range_ = false;
};

// Turns an enum into the u32 that RecordWriter::kind takes.
template <class E>
std::uint32_t raw(E e) {
    return static_cast<std::uint32_t>(e);
}

}  // namespace

BuiltinDuration BuiltinDuration::from_wire(const rtps::Duration& d) {
    if (d == rtps::DURATION_INFINITE) return infinite();
    // The last half nanosecond of fractions rounds up to a whole second; the nanoseconds field
    // stays within its second instead of carrying.
    const std::int64_t ns = rtps::fraction_to_nanos(d.fraction);
    // The clamp keeps the result at or below 999'999'999; a fraction that converts to
    // 1'000'000'000 ns becomes 999'999'999, and seconds stays as is.
    return {d.seconds, static_cast<std::uint32_t>(std::min<std::int64_t>(ns, 999'999'999))};
}

// Layout: the 16-byte GUID, then the length-prefixed user data.
Result<common::Bytes, DdsError> ParticipantBuiltinTopicData::encode() const {
    RecordWriter w;
    w.guid(key);
    w.bytes(user_data);
    return w.finish();
}

Result<ParticipantBuiltinTopicData, DdsError> ParticipantBuiltinTopicData::decode(
    common::ByteView bytes) {
    RecordReader r(bytes);
    ParticipantBuiltinTopicData d;
    // The && chain stops at the first failed field, and finish then reports why.
    const bool ok = r.guid(d.key) && r.bytes(d.user_data);
    return r.finish(ok, std::move(d));
}

// h2 continues hashing from h1, so the second half depends on both names. Bytes go in
// little-endian order, h1 into bytes 0 to 7 and h2 into 8 to 15, so the same topic and type pair
// always gives the same key, whichever endpoint supplies it.
BuiltinKey TopicBuiltinTopicData::key_of(std::string_view topic_name, std::string_view type_name) {
    const std::uint64_t h1 = common::fnv1a64(common::as_bytes(topic_name));
    const std::uint64_t h2 = common::fnv1a64_update(h1, common::as_bytes(type_name));
    BuiltinKey key{};
    for (std::size_t i = 0; i < 8; ++i) {
        key[i] = static_cast<std::uint8_t>(h1 >> (8 * i));
        key[8 + i] = static_cast<std::uint8_t>(h2 >> (8 * i));
    }
    return key;
}

// The key is computed from the names, so records for the same topic and type from different
// endpoints share one key.
TopicBuiltinTopicData TopicBuiltinTopicData::from_publication(
    const rtps::PublicationBuiltinTopicData& p) {
    return {key_of(p.topic_name, p.type_name), p.topic_name, p.type_name, p.durability,
            p.reliability};
}

TopicBuiltinTopicData TopicBuiltinTopicData::from_subscription(
    const rtps::SubscriptionBuiltinTopicData& s) {
    return {key_of(s.topic_name, s.type_name), s.topic_name, s.type_name, s.durability,
            s.reliability};
}

// Layout: key, topic name, type name, then one byte each for durability and reliability.
Result<common::Bytes, DdsError> TopicBuiltinTopicData::encode() const {
    RecordWriter w;
    w.key(key);
    w.text(topic_name);
    w.text(type_name);
    w.kind(raw(durability));
    w.kind(raw(reliability));
    return w.finish();
}

Result<TopicBuiltinTopicData, DdsError> TopicBuiltinTopicData::decode(common::ByteView bytes) {
    RecordReader r(bytes);
    TopicBuiltinTopicData d;
    const bool ok = r.key(d.key) && r.text(d.topic_name) && r.text(d.type_name) &&
                    r.kind(d.durability, 0, 3) && r.kind(d.reliability, 1, 2);
    return r.finish(ok, std::move(d));
}

// Publication and subscription records share their fields and their layout; the publication
// adds ownership strength (after ownership) and lifespan (after deadline).
namespace {

// Picks the publication-only fields at compile time in the three templates below.
template <class Record>
constexpr bool IS_PUBLICATION = std::is_same_v<Record, PublicationBuiltinTopicData>;

template <class Record, class Wire>
Record endpoint_from_wire(const Wire& w) {
    Record d;
    d.key = w.endpoint_guid;
    d.participant_key = w.participant_guid;
    d.topic_name = w.topic_name;
    d.type_name = w.type_name;
    d.partitions = w.partition;
    d.reliability = w.reliability;
    d.ownership = w.ownership;
    d.durability = w.durability;
    d.liveliness_lease = BuiltinDuration::from_wire(w.liveliness_lease_duration);
    d.deadline = BuiltinDuration::from_wire(w.deadline);
    // Only publications carry ownership strength and lifespan.
    if constexpr (IS_PUBLICATION<Record>) {
        d.ownership_strength = w.ownership_strength;
        d.lifespan = BuiltinDuration::from_wire(w.lifespan);
    }
    return d;
}

// Field order: two GUIDs, two names, three kind bytes, optional strength, two durations, optional
// lifespan, then partitions last.
template <class Record>
Result<common::Bytes, DdsError> encode_endpoint(const Record& d) {
    RecordWriter w;
    w.guid(d.key);
    w.guid(d.participant_key);
    w.text(d.topic_name);
    w.text(d.type_name);
    w.kind(raw(d.durability));
    w.kind(raw(d.reliability));
    w.kind(raw(d.ownership));
    if constexpr (IS_PUBLICATION<Record>) w.i32(d.ownership_strength);
    w.duration(d.liveliness_lease);
    w.duration(d.deadline);
    if constexpr (IS_PUBLICATION<Record>) w.duration(d.lifespan);
    w.texts(d.partitions);
    return w.finish();
}

// Must stay in the same order as encode_endpoint, with the same kind ranges as the topic record,
// plus 0 to 1 for ownership.
template <class Record>
Result<Record, DdsError> decode_endpoint(common::ByteView bytes) {
    RecordReader r(bytes);
    Record d;
    bool ok = r.guid(d.key) && r.guid(d.participant_key) && r.text(d.topic_name) &&
              r.text(d.type_name) && r.kind(d.durability, 0, 3) && r.kind(d.reliability, 1, 2) &&
              r.kind(d.ownership, 0, 1);
    if constexpr (IS_PUBLICATION<Record>) ok = ok && r.i32(d.ownership_strength);
    ok = ok && r.duration(d.liveliness_lease) && r.duration(d.deadline);
    if constexpr (IS_PUBLICATION<Record>) ok = ok && r.duration(d.lifespan);
    ok = ok && r.texts(d.partitions);
    return r.finish(ok, std::move(d));
}

}  // namespace

PublicationBuiltinTopicData PublicationBuiltinTopicData::from_wire(
    const rtps::PublicationBuiltinTopicData& p) {
    return endpoint_from_wire<PublicationBuiltinTopicData>(p);
}
Result<common::Bytes, DdsError> PublicationBuiltinTopicData::encode() const {
    return encode_endpoint(*this);
}
Result<PublicationBuiltinTopicData, DdsError> PublicationBuiltinTopicData::decode(
    common::ByteView bytes) {
    return decode_endpoint<PublicationBuiltinTopicData>(bytes);
}

SubscriptionBuiltinTopicData SubscriptionBuiltinTopicData::from_wire(
    const rtps::SubscriptionBuiltinTopicData& s) {
    return endpoint_from_wire<SubscriptionBuiltinTopicData>(s);
}
Result<common::Bytes, DdsError> SubscriptionBuiltinTopicData::encode() const {
    return encode_endpoint(*this);
}
Result<SubscriptionBuiltinTopicData, DdsError> SubscriptionBuiltinTopicData::decode(
    common::ByteView bytes) {
    return decode_endpoint<SubscriptionBuiltinTopicData>(bytes);
}

// ---- sinks ------------------------------------------------------------------------------------

void BuiltinSink::push(const BuiltinKey& key, common::Bytes encoded) {
    // Bytes equal to the live record change nothing. Otherwise the live record is replaced and a
    // data sample is queued. A key already pending keeps its first order and only takes the newer
    // sample, so pushing A, then B, then A again yields A (latest bytes) before B.
    std::lock_guard lock(mu_);
    auto it = live_.find(key);
    if (it != live_.end() && *it->second == encoded) return;
    auto shared = common::share_bytes(std::move(encoded));
    live_[key] = shared;
    UserSample s;
    s.kind = UserSample::Kind::Data;
    s.payload = shared;
    s.body_begin = 0;
    s.body_end = shared->size();
    s.key_hash = key;
    auto [p, inserted] = pending_.try_emplace(key);
    if (inserted) p->second.order = next_order_++;
    p->second.sample = std::move(s);
}

void BuiltinSink::push_lifecycle(const BuiltinKey& key) {
    std::lock_guard lock(mu_);
    // A key that is not live does nothing, so a second removal is harmless.
    if (live_.erase(key) == 0) return;
    if (!announced_.contains(key)) {
        // The consumer never saw it: it need not hear that it went.
        pending_.erase(key);
        return;
    }
    UserSample s;
    s.kind = UserSample::Kind::Lifecycle;
    // The lifecycle payload is the 16 key bytes themselves.
    s.payload = common::share_bytes(common::Bytes(key.begin(), key.end()));
    s.body_begin = 0;
    s.body_end = key.size();
    s.key_hash = key;
    auto [p, inserted] = pending_.try_emplace(key);
    if (inserted) p->second.order = next_order_++;
    p->second.sample = std::move(s);
}

// Under the lock, data samples mark their keys announced and lifecycle samples unmark them;
// sorting by first-change order happens after the lock is released.
std::vector<UserSample> BuiltinSink::take() {
    std::vector<std::pair<std::uint64_t, UserSample>> ordered;
    {
        std::lock_guard lock(mu_);
        ordered.reserve(pending_.size());
        for (auto& [key, p] : pending_) {
            if (p.sample.kind == UserSample::Kind::Data) {
                announced_.insert(key);
            } else {
                announced_.erase(key);
            }
            ordered.emplace_back(p.order, std::move(p.sample));
        }
        pending_.clear();
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UserSample> out;
    out.reserve(ordered.size());
    for (auto& [order, s] : ordered)
        out.push_back(std::move(s));
    return out;
}

// Returns the shared handle of each live record, in the map's order, not in arrival order.
std::vector<common::SharedBytes> BuiltinSink::live() const {
    std::lock_guard lock(mu_);
    std::vector<common::SharedBytes> out;
    out.reserve(live_.size());
    for (const auto& [key, bytes] : live_)
        out.push_back(bytes);
    return out;
}

std::size_t BuiltinSink::live_count() const {
    std::lock_guard lock(mu_);
    return live_.size();
}

std::size_t BuiltinSink::pending_count() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

std::size_t BuiltinSink::announced_count() const {
    std::lock_guard lock(mu_);
    return announced_.size();
}

namespace {

// Prefixes the record's own error text, so callers see where an encode failed.
template <class Record>
Result<common::Bytes, DdsError> encoded(const Record& r) {
    auto e = r.encode();
    if (!e) return unexpected(wire("encode error: " + e.error().text));
    return e;
}

}  // namespace

// A participant record is keyed by its GUID's 16 bytes.
Result<void, DdsError> BuiltinSinks::push_participant(const ParticipantBuiltinTopicData& data) {
    auto e = encoded(data);
    if (!e) return unexpected(e.error());
    participant.push(data.key.to_bytes(), std::move(*e));
    return {};
}

Result<void, DdsError> BuiltinSinks::push_topic(const TopicBuiltinTopicData& data) {
    auto e = encoded(data);
    if (!e) return unexpected(e.error());
    topic.push(data.key, std::move(*e));
    return {};
}

// The record is pushed before the topic bookkeeping; the derived topic record keeps only the
// names, the durability and the reliability.
Result<void, DdsError> BuiltinSinks::push_publication(const PublicationBuiltinTopicData& data) {
    auto e = encoded(data);
    if (!e) return unexpected(e.error());
    publication.push(data.key.to_bytes(), std::move(*e));
    TopicBuiltinTopicData t;
    t.key = TopicBuiltinTopicData::key_of(data.topic_name, data.type_name);
    t.topic_name = data.topic_name;
    t.type_name = data.type_name;
    t.durability = data.durability;
    t.reliability = data.reliability;
    endpoint_appeared(data.key, t);
    return {};
}

Result<void, DdsError> BuiltinSinks::push_subscription(const SubscriptionBuiltinTopicData& data) {
    auto e = encoded(data);
    if (!e) return unexpected(e.error());
    subscription.push(data.key.to_bytes(), std::move(*e));
    TopicBuiltinTopicData t;
    t.key = TopicBuiltinTopicData::key_of(data.topic_name, data.type_name);
    t.topic_name = data.topic_name;
    t.type_name = data.type_name;
    t.durability = data.durability;
    t.reliability = data.reliability;
    endpoint_appeared(data.key, t);
    return {};
}

// topic_of_ maps each endpoint to its topic key, and users_ counts endpoints per key. For example,
// two writers on one topic give a count of 2 and one topic push; when one leaves the count is 1
// and nothing is sent; when the last leaves a lifecycle sample is sent. topics_mu_ stays held
// while the topic sink takes its own lock.
void BuiltinSinks::endpoint_appeared(const rtps::Guid& endpoint,
                                     const TopicBuiltinTopicData& topic_data) {
    std::lock_guard lock(topics_mu_);
    auto [it, inserted] = topic_of_.try_emplace(endpoint, topic_data.key);
    if (!inserted) {
        if (it->second == topic_data.key) return;
        // Announced again under another topic: it leaves the old one.
        const BuiltinKey old = it->second;
        it->second = topic_data.key;
        // The old topic loses this endpoint, and is disposed if this was its last user.
        if (--users_[old] == 0) {
            users_.erase(old);
            topic.push_lifecycle(old);
        }
    }
    // The topic record is the one its first endpoint gave; later endpoints may differ in QoS.
    if (users_[topic_data.key]++ == 0) {
        // If encoding fails, the count still rises but no topic record is pushed.
        if (auto e = topic_data.encode()) topic.push(topic_data.key, std::move(*e));
    }
}

void BuiltinSinks::endpoint_gone(const rtps::Guid& endpoint) {
    std::lock_guard lock(topics_mu_);
    auto it = topic_of_.find(endpoint);
    // An endpoint never seen through endpoint_appeared changes nothing.
    if (it == topic_of_.end()) return;
    const BuiltinKey key = it->second;
    topic_of_.erase(it);
    if (--users_[key] == 0) {
        users_.erase(key);
        topic.push_lifecycle(key);
    }
}

// Disposes the publication record first, then drops the endpoint's share of its topic.
void BuiltinSinks::remove_publication(const rtps::Guid& endpoint) {
    publication.push_lifecycle(endpoint.to_bytes());
    endpoint_gone(endpoint);
}

void BuiltinSinks::remove_subscription(const rtps::Guid& endpoint) {
    subscription.push_lifecycle(endpoint.to_bytes());
    endpoint_gone(endpoint);
}

// Participants count toward no topic, so only their own record is disposed.
void BuiltinSinks::remove_participant(const rtps::Guid& participant_guid) {
    participant.push_lifecycle(participant_guid.to_bytes());
}

// Counts tracked endpoints, not distinct topics.
std::size_t BuiltinSinks::topic_users() const {
    std::lock_guard lock(topics_mu_);
    return topic_of_.size();
}

}  // namespace halvora::dcps
