/*
 * Receives stateless messages only from matched writer proxies. A whole DATA is decoded at once.
 * DATA_FRAG pieces go into a per-writer FragmentAssembler, and a writer stays in assemblies_ only
 * while its assembler holds a partial sample. Both handlers first expire idle assemblies. Every
 * completed payload goes through decode_generic_message, and each dropped input adds to a
 * saturating counter in counters_.
 */
#include "dds_security/stateless_reader.hpp"

#include <algorithm>

#include "dds_security/codec_internal.hpp"

namespace halvora::dds_security {

StatelessMessageReader::StatelessMessageReader(rtps::Guid reader_guid, StatelessReaderLimits limits)
    : guid_(reader_guid), limits_(limits) {}

// A proxy with the same writer GUID replaces the old one in place, so proxies_ never holds two
// entries for one writer; that writer's partial samples are kept.
void StatelessMessageReader::add_writer_proxy(const rtps::WriterProxy& proxy) {
    for (auto& p : proxies_) {
        if (p.remote_writer_guid == proxy.remote_writer_guid) {
            p = proxy;
            return;
        }
    }
    proxies_.push_back(proxy);
}

bool StatelessMessageReader::remove_writer_proxy(const rtps::Guid& writer) {
    // Partial samples go first, so re-adding the writer later starts clean; they are not counted
    // as evicted.
    assemblies_.erase(writer);
    return std::erase_if(proxies_, [&](const rtps::WriterProxy& p) {
               return p.remote_writer_guid == writer;
           }) > 0;
}

std::size_t StatelessMessageReader::remove_participant(const rtps::GuidPrefix& prefix) {
    // Assemblies are dropped uncounted, and the return value counts proxies only.
    std::erase_if(assemblies_, [&](const auto& entry) { return entry.first.prefix == prefix; });
    return std::erase_if(proxies_, [&](const rtps::WriterProxy& p) {
        return p.remote_writer_guid.prefix == prefix;
    });
}

bool StatelessMessageReader::is_matched(const rtps::Guid& writer) const {
    return std::any_of(proxies_.begin(), proxies_.end(),
                       [&](const rtps::WriterProxy& p) { return p.remote_writer_guid == writer; });
}

// The sum runs over every assembling writer, so it is bounded by max_assembling_writers times
// max_pending_per_writer.
std::size_t StatelessMessageReader::pending_samples() const {
    std::size_t n = 0;
    for (const auto& [writer, a] : assemblies_)
        n += a.assembler.pending().size();
    return n;
}

Result<std::optional<ReceivedMessage>, MessageError> StatelessMessageReader::handle_data(
    const rtps::Guid& writer, const rtps::DataSubmessage& data, common::Instant now) {
    // Expiry runs before the match check, so timeouts advance even when this input is refused.
    expire(now);
    if (!is_matched(writer)) {
        detail::saturating_add(counters_.unknown_writer);
        return std::nullopt;
    }
    // A key-only DATA or an empty payload carries no message body to decode.
    if (data.key_flag || data.serialized_payload.empty()) {
        detail::saturating_add(counters_.not_a_sample);
        return std::nullopt;
    }
    // A whole DATA ends any partial sample of the same number.
    if (auto it = assemblies_.find(writer); it != assemblies_.end()) {
        // The assembler forgets that sequence number; if nothing else is pending, the writer's
        // slot is freed.
        it->second.assembler.discard(data.writer_sn);
        if (!it->second.assembler.has_pending()) assemblies_.erase(it);
    }
    return decode(writer, data.writer_sn, data.serialized_payload.view());
}

Result<std::optional<ReceivedMessage>, MessageError> StatelessMessageReader::handle_data_frag(
    const rtps::Guid& writer, const rtps::DataFragSubmessage& frag, common::Instant now) {
    expire(now);
    if (!is_matched(writer)) {
        detail::saturating_add(counters_.unknown_writer);
        return std::nullopt;
    }
    auto it = assemblies_.find(writer);
    if (it == assemblies_.end()) {
        // A writer without a partial sample gets a slot only once its fragment is accepted and
        // leaves a partial sample behind, so a refused fragment or a one-fragment sample never
        // evicts another writer's samples.
        const rtps::AssemblerLimits assembler_limits{
            limits_.max_pending_per_writer, limits_.max_sample_size, limits_.max_fragment_size};
        // The new assembly is filled outside the map and only moved in if a partial sample
        // remains.
        Assembly fresh{rtps::FragmentAssembler(assembler_limits), now};
        auto done = insert_counted(fresh, frag);
        if (fresh.assembler.has_pending()) {
            // When the map is full, the assembly with the oldest last_activity is dropped and its
            // pending samples are counted; with the default of 8, a ninth writer evicts the idlest
            // one. The emptiness test keeps min_element off an empty map.
            if (assemblies_.size() >= limits_.max_assembling_writers && !assemblies_.empty()) {
                auto idle = std::min_element(
                    assemblies_.begin(), assemblies_.end(), [](const auto& a, const auto& b) {
                        return a.second.last_activity < b.second.last_activity;
                    });
                detail::saturating_add(counters_.evicted_samples,
                                       idle->second.assembler.pending().size());
                assemblies_.erase(idle);
            }
            assemblies_.emplace(writer, std::move(fresh));
        }
        // A one-fragment sample completes here without ever taking a slot.
        if (!done) return std::nullopt;
        return decode(writer, done->sequence_number, *done->payload);
    }
    // The activity time is refreshed before the insert, so even a refused fragment keeps this
    // writer's partial samples from timing out.
    it->second.last_activity = now;
    auto done = insert_counted(it->second, frag);
    // A completed or discarded last sample frees the slot right away.
    if (!it->second.assembler.has_pending()) assemblies_.erase(it);
    if (!done) return std::nullopt;
    return decode(writer, done->sequence_number, *done->payload);
}

std::optional<rtps::AssembledSample> StatelessMessageReader::insert_counted(
    Assembly& a, const rtps::DataFragSubmessage& frag) {
    // The assembler's counts are cumulative, so only the difference across this insert is added;
    // for example, rejections going from 3 to 4 adds 1.
    const std::uint64_t rejected_before = a.assembler.rejections();
    const std::uint64_t evicted_before = a.assembler.evictions();
    auto done = a.assembler.insert(frag);
    detail::saturating_add(counters_.rejected_fragments,
                           a.assembler.rejections() - rejected_before);
    detail::saturating_add(counters_.evicted_samples, a.assembler.evictions() - evicted_before);
    return done;
}

void StatelessMessageReader::expire(common::Instant now) {
    std::erase_if(assemblies_, [&](const auto& entry) {
        // A sample is dropped only when strictly older than the timeout: with 10 s and last
        // activity at t=0, it is kept at exactly 10 s and dropped just after.
        if (now - entry.second.last_activity <= limits_.pending_timeout) return false;
        detail::saturating_add(counters_.evicted_samples, entry.second.assembler.pending().size());
        return true;
    });
}

Result<std::optional<ReceivedMessage>, MessageError> StatelessMessageReader::decode(
    const rtps::Guid& writer, rtps::SequenceNumber sn, common::ByteView payload) {
    // A failed decode is counted as malformed and its error is passed back; a success is paired
    // with the writer and the sequence number.
    auto message = decode_generic_message(payload);
    if (!message) {
        detail::saturating_add(counters_.malformed);
        return unexpected(message.error());
    }
    return ReceivedMessage{writer, sn, std::move(*message)};
}

}  // namespace halvora::dds_security
