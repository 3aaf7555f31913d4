// A black-box DDS peer on Eclipse Cyclone DDS (Debian's cyclonedds-dev, C API). See
// peer_options.hpp for the command line, shared with fastdds_peer.

#include <dds/dds.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "bench.h"
#include "peer_options.hpp"

namespace halvora::interop {
namespace {

std::string guid_hex(const dds_guid_t& g) { return to_hex(g.v, sizeof g.v); }

// Compares only the first 12 bytes of a GUID, its prefix, with this participant's own prefix;
// discovery uses it to leave this process's own participant and endpoints out of the output.
bool same_prefix(const dds_guid_t& a, const std::array<std::uint8_t, 12>& prefix) {
    return std::memcmp(a.v, prefix.data(), prefix.size()) == 0;
}

// Gives the durability words that the discovery lines carry; any value outside the four listed
// kinds prints "unknown".
const char* durability_text(dds_durability_kind_t k) {
    switch (k) {
        case DDS_DURABILITY_VOLATILE: return "volatile";
        case DDS_DURABILITY_TRANSIENT_LOCAL: return "transient-local";
        case DDS_DURABILITY_TRANSIENT: return "transient";
        case DDS_DURABILITY_PERSISTENT: return "persistent";
    }
    return "unknown";
}

// C linkage because Cyclone's C listener API calls these. A line is printed only when the match
// count actually changed, and it carries the count after the change, so losing a reader prints the
// lower number too; the test waits for "matched 1".
extern "C" void on_publication_matched(dds_entity_t, const dds_publication_matched_status_t st,
                                       void*) {
    if (st.current_count_change != 0) emit(stderr, "matched " + std::to_string(st.current_count));
}

extern "C" void on_subscription_matched(dds_entity_t, const dds_subscription_matched_status_t st,
                                        void*) {
    if (st.current_count_change != 0) emit(stderr, "matched " + std::to_string(st.current_count));
}

// Every liveliness change goes to the shared emit_liveliness with both counts, whatever the change
// was.
extern "C" void on_liveliness_changed(dds_entity_t, const dds_liveliness_changed_status_t st,
                                      void*) {
    emit_liveliness(st.alive_count, st.not_alive_count);
}

class CycloneStack final : public PeerStack {
  public:
    // Most samples one dds_take hands out; the take loops repeat until a take returns nothing, so
    // a backlog larger than this just takes several rounds.
    static constexpr int BATCH = 64;

    // The stack owns the participant handle and deletes it in the destructor, which in Cyclone
    // also deletes every entity created under it. The prefix is the first 12 of the GUID's 16
    // bytes; if the GUID cannot be read, prefix_ keeps its zero initial value.
    explicit CycloneStack(dds_entity_t participant) : participant_(participant) {
        dds_guid_t g;
        if (dds_get_guid(participant_, &g) == DDS_RETCODE_OK) std::memcpy(prefix_.data(), g.v, 12);
    }
    ~CycloneStack() override { dds_delete(participant_); }
    CycloneStack(const CycloneStack&) = delete;
    CycloneStack& operator=(const CycloneStack&) = delete;

    std::array<std::uint8_t, 12> guid_prefix() override { return prefix_; }

    // keyed_ is recorded first because write picks the sample type from it. The topic must exist
    // before the writer; the QoS and listener objects are freed whether or not creation worked,
    // and a negative writer handle makes this return false.
    bool create_writer(const Options& o) override {
        keyed_ = o.keyed;
        if (!create_topic(o)) return false;
        dds_qos_t* qos = endpoint_qos(o);
        dds_listener_t* l = dds_create_listener(nullptr);
        dds_lset_publication_matched(l, on_publication_matched);
        writer_ = dds_create_writer(participant_, topic_, qos, l);
        dds_delete_listener(l);
        dds_delete_qos(qos);
        return check(writer_, "dds_create_writer");
    }

    // Returns 0 when the status cannot be read, for instance before any writer was created.
    int matched_readers() override {
        dds_publication_matched_status_t st;
        if (dds_get_publication_matched_status(writer_, &st) != DDS_RETCODE_OK) return 0;
        return static_cast<int>(st.current_count);
    }

    // The octet sequence borrows the caller's buffer for the duration of the call; _release is
    // false so Cyclone never frees memory it does not own. The keyed type carries the id in front
    // of the payload.
    bool write(std::uint32_t id, const std::vector<std::uint8_t>& payload) override {
        dds_sequence_octet seq{};
        seq._length = seq._maximum = static_cast<std::uint32_t>(payload.size());
        seq._buffer = const_cast<std::uint8_t*>(payload.data());
        seq._release = false;
        dds_return_t rc;
        if (keyed_) {
            bench_KeyedMsg m{id, seq};
            rc = dds_write(writer_, &m);
        } else {
            bench_Msg m{seq};
            rc = dds_write(writer_, &m);
        }
        return rc == DDS_RETCODE_OK;
    }

    // DDS_MSECS turns the milliseconds into Cyclone's nanosecond duration; true only if every
    // matched reader acknowledged within it.
    bool wait_for_acks(std::chrono::milliseconds timeout) override {
        return dds_wait_for_acks(writer_, DDS_MSECS(timeout.count())) == DDS_RETCODE_OK;
    }

    bool assert_liveliness() override {
        return dds_assert_liveliness(participant_) == DDS_RETCODE_OK;
    }

    // Besides the reader, this builds a waitset with a read condition on any sample state, so take
    // can sleep until something, data or state change, arrives.
    bool create_reader(const Options& o) override {
        keyed_ = o.keyed;
        if (!create_topic(o)) return false;
        dds_qos_t* qos = endpoint_qos(o);
        dds_listener_t* l = dds_create_listener(nullptr);
        dds_lset_subscription_matched(l, on_subscription_matched);
        dds_lset_liveliness_changed(l, on_liveliness_changed);
        reader_ = dds_create_reader(participant_, topic_, qos, l);
        dds_delete_listener(l);
        dds_delete_qos(qos);
        if (!check(reader_, "dds_create_reader")) return false;
        waitset_ = dds_create_waitset(participant_);
        const dds_entity_t cond = dds_create_readcondition(reader_, DDS_ANY_STATE);
        return check(waitset_, "dds_create_waitset") && check(cond, "dds_create_readcondition") &&
               dds_waitset_attach(waitset_, cond, 0) == DDS_RETCODE_OK;
    }

    // Waits at most timeout, waking as soon as anything is readable, then takes everything in
    // batches of BATCH. Null entries in samples make Cyclone lend its own buffers; the payload
    // bytes are copied out before the loan goes back. Samples without valid data add nothing to
    // out but still reach note_instance_state on keyed topics. The loop ends when a take returns 0
    // or an error.
    void take(std::chrono::milliseconds timeout,
              std::vector<std::vector<std::uint8_t>>& out) override {
        dds_waitset_wait(waitset_, nullptr, 0, DDS_MSECS(timeout.count()));
        for (;;) {
            void* samples[BATCH] = {};
            dds_sample_info_t infos[BATCH];
            const dds_return_t n = dds_take(reader_, samples, infos, BATCH, BATCH);
            if (n <= 0) return;
            for (dds_return_t i = 0; i < n; ++i) {
                if (keyed_) note_instance_state(infos[i], *static_cast<const bench_KeyedMsg*>(samples[i]));
                if (!infos[i].valid_data) continue;
                const dds_sequence_octet& p =
                    keyed_ ? static_cast<const bench_KeyedMsg*>(samples[i])->payload
                           : static_cast<const bench_Msg*>(samples[i])->payload;
                out.emplace_back(p._buffer, p._buffer + p._length);
            }
            dds_return_loan(reader_, samples, n);
        }
    }

    // Builtin readers with default QoS: the participant topic always, the publication and
    // subscription topics only for the endpoints role. All their conditions share one waitset, so
    // poll_discovery wakes on any of them.
    bool watch_discovery(bool endpoints) override {
        waitset_ = dds_create_waitset(participant_);
        if (!check(waitset_, "dds_create_waitset")) return false;
        auto watch = [&](dds_entity_t topic, dds_entity_t& reader) {
            reader = dds_create_reader(participant_, topic, nullptr, nullptr);
            if (!check(reader, "dds_create_reader(builtin)")) return false;
            const dds_entity_t cond = dds_create_readcondition(reader, DDS_ANY_STATE);
            return check(cond, "dds_create_readcondition") &&
                   dds_waitset_attach(waitset_, cond, 0) == DDS_RETCODE_OK;
        };
        if (!watch(DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, participants_)) return false;
        if (!endpoints) return true;
        return watch(DDS_BUILTIN_TOPIC_DCPSPUBLICATION, publications_) &&
               watch(DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, subscriptions_);
    }

    // publications_ and subscriptions_ stay 0 unless watch_discovery created them. A participant
    // line keeps only the first 24 hex characters of the GUID, the prefix part; this process's own
    // participant yields an empty string, which drain skips.
    void poll_discovery(std::chrono::milliseconds timeout) override {
        dds_waitset_wait(waitset_, nullptr, 0, DDS_MSECS(timeout.count()));
        drain(participants_, [&](const void* s) {
            const auto* p = static_cast<const dds_builtintopic_participant_t*>(s);
            if (same_prefix(p->key, prefix_)) return std::string();
            return "participant " + guid_hex(p->key).substr(0, 24);
        });
        if (publications_ != 0) drain(publications_, [&](const void* s) {
            return endpoint_line("writer", s);
        });
        if (subscriptions_ != 0) drain(subscriptions_, [&](const void* s) {
            return endpoint_line("reader", s);
        });
    }

  private:
    // Keyed readers: "instance <id> disposed|no-writers" on stderr, once per instance and
    // state, when a sample (with data or without) shows its instance no longer alive. The key
    // fields are filled in either way.
    void note_instance_state(const dds_sample_info_t& info, const bench_KeyedMsg& sample) {
        // Alive instances map to nullptr and print nothing.
        const char* state = info.instance_state == DDS_IST_NOT_ALIVE_DISPOSED    ? "disposed"
                            : info.instance_state == DDS_IST_NOT_ALIVE_NO_WRITERS ? "no-writers"
                                                                                 : nullptr;
        if (state == nullptr) return;
        const std::string line = "instance " + std::to_string(sample.id) + " " + state;
        // insert reports false on a repeat, so each instance prints each of the two states at most
        // once even when many samples show it.
        if (instance_lines_.insert(line).second) emit(stderr, line);
    }

    // Cyclone returns errors as negative entity values; dds_strretcode names the code.
    static bool check(dds_entity_t e, const char* what) {
        if (e >= 0) return true;
        emit(stderr, std::string("error: ") + what + ": " + dds_strretcode(e));
        return false;
    }

    // The type follows o.keyed: bench_KeyedMsg carries an id besides the payload.
    bool create_topic(const Options& o) {
        topic_ = dds_create_topic(participant_, o.keyed ? &bench_KeyedMsg_desc : &bench_Msg_desc,
                                  o.topic.c_str(), nullptr, nullptr);
        return check(topic_, "dds_create_topic");
    }

    // One QoS for both readers and writers. Reliable writes may block up to 10 s. Liveliness is
    // touched only when asked for; manual liveliness without a lease gets an infinite lease. A
    // positive depth means keep-last of that depth, otherwise keep-all. The caller frees the
    // result.
    static dds_qos_t* endpoint_qos(const Options& o) {
        dds_qos_t* q = dds_create_qos();
        dds_qset_reliability(q, o.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                             DDS_SECS(10));
        dds_qset_durability(q, o.transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL
                                                 : DDS_DURABILITY_VOLATILE);
        if (o.lease_ms > 0 || o.manual_liveliness) {
            dds_qset_liveliness(q,
                                o.manual_liveliness ? DDS_LIVELINESS_MANUAL_BY_PARTICIPANT
                                                    : DDS_LIVELINESS_AUTOMATIC,
                                o.lease_ms > 0 ? DDS_MSECS(o.lease_ms) : DDS_INFINITY);
        }
        const auto kind = o.depth > 0 ? DDS_HISTORY_KEEP_LAST : DDS_HISTORY_KEEP_ALL;
        dds_qset_history(q, kind, o.depth > 0 ? o.depth : 1);
        // Cyclone keeps for late joiners what the durability service history says (one sample
        // by default), not what the writer's history says.
        if (o.transient_local)
            dds_qset_durability_service(q, 0, kind, o.depth > 0 ? o.depth : 1,
                                        DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED,
                                        DDS_LENGTH_UNLIMITED);
        return q;
    }

    // Our own endpoints give an empty string. If a policy cannot be read, best-effort and volatile
    // stay as the printed values. The line reads "writer <full GUID hex> topic T type Y
    // reliable|best-effort <durability>", which is what the test compares after the first 7 + 32
    // characters.
    std::string endpoint_line(const char* kind, const void* s) {
        const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(s);
        if (same_prefix(e->key, prefix_)) return {};
        dds_reliability_kind_t rel = DDS_RELIABILITY_BEST_EFFORT;
        dds_duration_t blocking = 0;
        dds_durability_kind_t dur = DDS_DURABILITY_VOLATILE;
        dds_qget_reliability(e->qos, &rel, &blocking);
        dds_qget_durability(e->qos, &dur);
        return std::string(kind) + " " + guid_hex(e->key) + " topic " + e->topic_name + " type " +
               e->type_name + (rel == DDS_RELIABILITY_RELIABLE ? " reliable " : " best-effort ") +
               durability_text(dur);
    }

    // Takes every sample of a builtin reader: alive ones print `line(sample)`, disposed ones
    // print "lost" with what their instance printed when it appeared (the key of a disposed
    // builtin sample is not filled in reliably, the instance handle is).
    template <typename Line>
    void drain(dds_entity_t reader, Line line) {
        // Same batch-and-loan loop as take, but on a builtin reader.
        for (;;) {
            void* samples[BATCH] = {};
            dds_sample_info_t infos[BATCH];
            const dds_return_t n = dds_take(reader, samples, infos, BATCH, BATCH);
            if (n <= 0) return;
            for (dds_return_t i = 0; i < n; ++i) {
                const auto handle = infos[i].instance_handle;
                if (infos[i].instance_state == DDS_IST_ALIVE && infos[i].valid_data) {
                    std::string text = line(samples[i]);
                    // Keyed by instance handle, so an instance prints only on its first alive
                    // sample; empty texts are not stored, so our own entities never print "lost"
                    // later.
                    if (text.empty() || seen_.contains(handle)) continue;
                    emit(stdout, text);
                    seen_[handle] = text;
                } else if (infos[i].instance_state != DDS_IST_ALIVE) {
                    const auto it = seen_.find(handle);
                    if (it == seen_.end()) continue;
                    // "participant <prefix>" → "lost <prefix>"; "writer <guid> …" → "lost writer <guid>"
                    const std::string& t = it->second;
                    // Example: for "writer 0110… topic disc_c …" first is 6 and second is 39 (6 +
                    // 1 + 32), so the output is "lost writer <32-digit guid>"; a participant line
                    // keeps everything after its first space.
                    const auto first = t.find(' ');
                    const auto second = t.find(' ', first + 1);
                    emit(stdout, t.starts_with("participant ")
                                     ? "lost " + t.substr(first + 1)
                                     : "lost " + t.substr(0, second));
                    // Erasing lets the same handle print again if it becomes alive anew.
                    seen_.erase(it);
                }
            }
            dds_return_loan(reader, samples, n);
        }
    }

    dds_entity_t participant_;
    std::array<std::uint8_t, 12> prefix_{};
    // Entity handles of 0 mean "not created"; poll_discovery relies on that for the endpoint
    // readers.
    dds_entity_t topic_ = 0;
    dds_entity_t writer_ = 0;
    dds_entity_t reader_ = 0;
    dds_entity_t waitset_ = 0;
    dds_entity_t participants_ = 0;
    dds_entity_t publications_ = 0;
    dds_entity_t subscriptions_ = 0;
    bool keyed_ = false;
    std::map<dds_instance_handle_t, std::string> seen_;  // what each alive instance printed
    // Every "instance … state" line already printed, so repeats stay silent.
    std::set<std::string> instance_lines_;
};

}  // namespace
}  // namespace halvora::interop

// Bad options end the process with 1 before any DDS entity exists.
int main(int argc, char** argv) {
    using namespace halvora::interop;
    const auto options = parse_options(argc, argv);
    if (!options) return 1;
    install_stop_handlers();
    // Keep Cyclone on lo unless the caller brought its own configuration.
    ::setenv("CYCLONEDDS_URI", "file://" HALVORA_CYCLONE_LO_CONFIG, 0);
    const dds_entity_t participant =
        dds_create_participant(static_cast<dds_domainid_t>(options->domain), nullptr, nullptr);
    // A negative participant handle is an error code and ends the process with 1.
    if (participant < 0) {
        emit(stderr, std::string("error: dds_create_participant: ") + dds_strretcode(participant));
        return 1;
    }
    // The stack takes over the participant; run_peer then drives whichever role the options name,
    // and its result is the exit status.
    CycloneStack stack(participant);
    return run_peer(stack, *options);
}
