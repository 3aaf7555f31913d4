// A reliable writer and reader driven by the input: the input is a list of operations (write a
// sample, advance the clock, run a tick, inject submessages from the input, pass the endpoints'
// own messages to each other). Time only moves forward. After every step the reader's delivery
// order and its memory caps are checked.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rtps/datagram.hpp"
#include "rtps/reliable_reader.hpp"
#include "rtps/reliable_writer.hpp"

namespace {

using namespace halvora;
using namespace halvora::rtps;
using namespace std::chrono_literals;

// Handed to the reader as max_samples_per_writer and checked against each writer proxy's cache
// count after every step.
constexpr std::size_t MAX_SAMPLES_PER_WRITER = 16;
// Given to the reader as its assembler limits; its max_pending_sns field bounds the pending set of
// every writer's assembler in check_delivered.
const AssemblerLimits LIMITS{4, 8192, 1024};
// Below what the pending cap allows, so that refusals by the budget happen too.
constexpr std::size_t REASSEMBLY_BUDGET = 12000;
// Used twice: as the retention passed to InstanceRetention in per-instance mode, and as the bound
// on the writer history's retired_count.
constexpr std::size_t MAX_RETIRED = 2;

// Only bytes 0, 1 and 11 are set, so prefix(1) and prefix(2) differ only in their last byte; they
// give the writer and reader their separate participants.
GuidPrefix prefix(std::uint8_t n) {
    GuidPrefix p;
    p.bytes[0] = 0x01;
    p.bytes[1] = 0xF0;
    p.bytes[11] = n;
    return p;
}

const Guid WRITER{prefix(1), EntityId{{0, 0, 0x12}, 0x03}};
const Guid READER{prefix(2), EntityId{{0, 0, 0x13}, 0x04}};

// Printing the broken invariant before aborting lets a crash report say which check failed.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant violated: %s\n", what);
        std::abort();
    }
}

// Cursor over the fuzz input that never fails: reads past the end yield 0 and take returns a
// shorter span, so every input runs to completion.
class Input {
  public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::span<const std::uint8_t> take(std::size_t n) {
        // The inner min keeps the subtraction from wrapping; with 5 bytes left a request for 4096
        // returns those 5 and empties the input.
        n = std::min(n, data_.size() - std::min(pos_, data_.size()));
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Holds both endpoints, the clock and the shared reassembly budget; handlers append to delivered,
// and check_delivered drains it after each step.
struct Harness {
    ReliableWriter writer;
    ReliableReader reader;
    common::Instant now;
    SequenceNumber last_delivered = 0;
    std::vector<DeliveredSample> delivered;
    std::shared_ptr<ReassemblyBudget> budget;

    // Sequence numbers must rise strictly across all deliveries, not only within one batch: 3 then
    // 5 passes, a later 5 or 4 aborts, as does a repeat within the same batch.
    void check_delivered() {
        for (const DeliveredSample& d : delivered) {
            check(d.sequence_number > last_delivered, "delivery out of order or twice");
            last_delivered = d.sequence_number;
        }
        delivered.clear();
        std::size_t held = 0;
        for (const WriterProxyState& w : reader.writer_states()) {
            check(w.cache.count() <= MAX_SAMPLES_PER_WRITER, "reader cache above its cap");
            check(w.assembler.pending().size() <= LIMITS.max_pending_sns,
                  "pending samples above the cap");
            check(w.irrelevant.range_count() <= 256, "GAP ranges above the cap");
            held += w.assembler.allocated_bytes();
        }
        // The reader and the harness share the same budget object, so the bytes all assemblers
        // report must equal what the budget counts as in use.
        check(held == budget->in_use(), "reassembly budget out of step with the assemblers");
        const HistoryCache& history = writer.history();
        if (history.per_instance()) {
            check(history.retired_count() <= MAX_RETIRED, "retired changes above their cap");
            // With per-instance retention the depth is 1, so the history may hold at most one
            // change per instance.
            check(history.count() <= history.instance_count(), "two changes of one instance");
        }
        check(budget->in_use() <= budget->limit(), "reassembly budget exceeded");
    }

    // Routes a decoded message as the runtime does. With `as_peers` the ids are taken as they
    // are; otherwise the submessages are attributed to the matched peer so that fuzzed bodies
    // reach the state machines.
    void route(const ParsedDatagram& msg, bool as_peers) {
        // An INFO_TS applies to the DATA and DATA_FRAG submessages that follow it in the same
        // message, so it is carried across iterations.
        std::optional<Time> ts;
        // Fuzzed bodies carry arbitrary writer ids; attributing them to WRITER makes them reach
        // the matched proxy instead of being ignored.
        const Guid from_writer = as_peers ? Guid{} : WRITER;
        for (const ParsedSubmessage& s : msg.submessages) {
            if (const auto* info = std::get_if<InfoTimestamp>(&s)) {
                ts = info->timestamp;
            } else if (const auto* data = std::get_if<DataSubmessage>(&s)) {
                reader.handle_data(as_peers ? Guid{msg.guid_prefix, data->writer_id} : from_writer,
                                   *data, ts, delivered);
            } else if (const auto* frag = std::get_if<DataFragSubmessage>(&s)) {
                reader.handle_data_frag(
                    as_peers ? Guid{msg.guid_prefix, frag->writer_id} : from_writer, *frag, ts, now,
                    delivered);
            } else if (const auto* hb = std::get_if<HeartbeatSubmessage>(&s)) {
                reader.handle_heartbeat(
                    as_peers ? Guid{msg.guid_prefix, hb->writer_id} : from_writer, *hb, now,
                    delivered);
            } else if (const auto* gap = std::get_if<GapSubmessage>(&s)) {
                reader.handle_gap(as_peers ? Guid{msg.guid_prefix, gap->writer_id} : from_writer,
                                  *gap, delivered);
            } else if (const auto* ack = std::get_if<AckNackSubmessage>(&s)) {
                // The writer is ticked right after each ACKNACK; the datagrams that tick returns
                // are discarded, so only its state change matters here.
                writer.handle_acknack(as_peers ? Guid{msg.guid_prefix, ack->reader_id} : READER,
                                      *ack);
                (void)writer.tick(now);
            } else if (const auto* nack = std::get_if<NackFragSubmessage>(&s)) {
                // A copy is taken so the writer id can be rewritten to the matched writer without
                // touching the parsed message.
                NackFragSubmessage n = *nack;
                if (!as_peers) n.writer_id = WRITER.entity_id;
                writer.handle_nackfrag(as_peers ? Guid{msg.guid_prefix, nack->reader_id} : READER,
                                       n);
            }
            // Invariants are checked after each submessage, so a violation is caught at the
            // submessage that caused it.
            check_delivered();
        }
    }

    // Bit i % 8 of drop_mask drops datagram i; a mask of 0x05 drops datagrams 0, 2, 8, 10 and so
    // on, which simulates loss.
    void deliver(const std::vector<OutboundDatagram>& out, std::uint8_t drop_mask) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            if ((drop_mask >> (i % 8)) & 1) continue;
            auto parsed = decode_datagram(common::ByteView(out[i].bytes));
            check(parsed.has_value(), "an endpoint built a message that does not decode");
            // Messages built by the endpoints are routed with their own ids, as a peer would
            // receive them.
            route(*parsed, true);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});

    ReliableWriterConfig wc;
    wc.writer_guid = WRITER;
    // Bit 0: KEEP_ALL; bit 1: KEEP_LAST per instance (the history of the builtin topics);
    // bit 2: key hashes only name the instance, nothing inline.
    const std::uint8_t mode = in.u8();
    wc.history_kind = (mode & 1) ? HistoryKind::KeepAll : HistoryKind::KeepLast;
    wc.history_depth = 4;
    wc.max_samples = 8;
    if ((mode & 3) == 2) {
        wc.history_depth = 1;
        wc.per_instance = InstanceRetention{MAX_RETIRED};
    }
    const bool key_hash_inline = (mode & 4) == 0;
    // Payloads reach 699 bytes, so with fragments of 100 most samples are sent as DATA_FRAG; a
    // 699-byte sample takes 7 fragments.
    wc.mtu = 512;
    wc.fragment_size = 100;
    ReaderProxy rp;
    rp.remote_reader_guid = READER;
    rp.unicast_locators = {Locator::udpv4({127, 0, 0, 1}, 7001)};
    wc.reader_proxies = {rp};
    auto writer = ReliableWriter::create(wc);
    check(writer.has_value(), "writer config");

    ReliableReaderConfig rc;
    rc.reader_guid = READER;
    rc.max_samples_per_writer = MAX_SAMPLES_PER_WRITER;
    rc.assembler_limits = LIMITS;
    auto budget = std::make_shared<ReassemblyBudget>(REASSEMBLY_BUDGET);
    rc.reassembly_budget = budget;
    WriterProxy wp;
    wp.remote_writer_guid = WRITER;
    wp.unicast_locators = {Locator::udpv4({127, 0, 0, 1}, 7000)};
    rc.writer_proxies = {wp};
    auto reader = ReliableReader::create(rc);
    check(reader.has_value(), "reader config");

    // Fields are initialized in declaration order: writer, reader, clock, last delivered number,
    // the delivered list, budget.
    Harness h{std::move(*writer), std::move(*reader), common::Instant{}, 0, {}, budget};
    common::Bytes payload;
    while (!in.empty()) {
        const std::uint8_t op = in.u8();
        switch (op & 7) {
            case 0:  // the clock moves forward, never back
                // At most 255 ms per step; the clock is never moved back.
                h.now += std::chrono::milliseconds(in.u8());
                break;
            case 1: {  // a write: a sample, or a dispose / unregister; with a key hash or not
                // The payload is filled with the op byte, so samples from different ops differ in
                // content.
                payload.assign(in.u16() % 700, op);
                ChangeInfo info;
                // Bits 5 and 6 of op choose the kind: op 0x41 gives (0x41 >> 5) & 3 = 2,
                // Unregistered.
                info.kind = std::array{ChangeKind::Alive, ChangeKind::Disposed,
                                       ChangeKind::Unregistered,
                                       ChangeKind::DisposedUnregistered}[(op >> 5) & 3];
                if (op & 0x10) info.key_hash = KeyHash{op, 1, 2, 3};
                info.key_hash_inline = key_hash_inline;
                // A life-cycle change carries its serialized key or nothing.
                if (info.kind != ChangeKind::Alive) payload.resize(payload.size() % 24);
                // Bit 3 chooses the heartbeat-carrying write, but only for an Alive sample without
                // a key hash.
                auto out = (op & 8) && info.kind == ChangeKind::Alive && !info.key_hash
                               ? h.writer.write_with_heartbeat_stamped(payload, Time{1, 2})
                               : h.writer.write_stamped(payload, std::nullopt, info);
                // The next input byte serves as the drop mask for the write's datagrams.
                if (out) h.deliver(*out, in.u8());
                break;
            }
            // Bit 0 of how chooses the writer's or the reader's prefix for the header; bit 1
            // decides whether ids are kept as they are.
            case 2: {  // submessages from the input behind a header from the writer or reader
                const std::uint8_t how = in.u8();
                auto body = in.take(in.u16() % 4096);
                common::Bytes msg;
                write_rtps_header(msg, (how & 1) ? WRITER.prefix : READER.prefix);
                msg.insert(msg.end(), body.begin(), body.end());
                auto parsed = decode_datagram(common::ByteView(msg));
                if (parsed) h.route(*parsed, (how & 2) != 0);
                break;
            }
            case 3: {
                const std::optional<common::Instant> due = h.writer.next_deadline();
                auto out = h.writer.tick(h.now);
                if (out) {
                    // A tick must produce datagrams exactly when the deadline it reported
                    // beforehand is due.
                    check(out->empty() != (due && *due <= h.now),
                          "the writer's tick disagrees with its deadline");
                    h.deliver(*out, in.u8());
                }
                break;
            }
            case 4: {
                const std::optional<common::Instant> due = h.reader.next_deadline();
                auto out = h.reader.tick_outbound(h.now);
                if (out) {
                    check(out->empty() != (due && *due <= h.now),
                          "the reader's tick disagrees with its deadline");
                    h.deliver(*out, in.u8());
                }
                break;
            }
            // Bits 3 to 6 of op toggle skipping of missing samples and INFO_DST, and re-add the
            // already matched proxies.
            case 5:
                h.reader.set_skip_missing((op & 8) != 0);
                h.writer.set_info_dst((op & 16) != 0);
                if (op & 32) h.reader.add_writer_proxy(wp);
                if (op & 64) h.writer.add_reader_proxy(rp);
                break;
            case 6:
                // op >> 3 ranges from 0 to 31, so the writer drops changes up to that many below
                // its newest, e.g. op 0x16 keeps the last two.
                h.writer.remove_up_to(h.writer.last_sequence_number() - (op >> 3));
                break;
            case 7:
                (void)h.writer.set_fragmentation(in.u8() * 4u, 64 + in.u16() % 2048);
                break;
        }
        h.check_delivered();
    }
    // Unmatching the only writer drops every partial sample, and their bytes come back.
    h.reader.remove_writer_proxy(WRITER);
    check(budget->in_use() == 0, "reassembly bytes not given back");
    return 0;
}
