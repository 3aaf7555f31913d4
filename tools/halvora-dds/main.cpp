// halvora-dds: one DDS participant of our own on the command line, for people who run DDS next
// to the bridge (and for the tests): what is out there, and samples in and out as hex lines.
//
//   halvora-dds participants [--domain N] [--seconds S]
//   halvora-dds endpoints [--domain N] [--seconds S]
//   halvora-dds pub --topic T --type TYPE [--domain N] [--best-effort] [--transient-local]
//                   [--depth N] [--keep-last] [--wait-readers N] [--linger S] [--lease-ms N]
//                   [--keyed]
//   halvora-dds sub --topic T --type TYPE [--domain N] [--best-effort] [--transient-local]
//                   [--count N] [--seconds S] [--lifecycle] [--keyed]
//   halvora-dds perf pub --size B [--seconds S] [--best-effort] [--domain N] [--window N]
//   halvora-dds perf sub [--seconds S] [--best-effort] [--domain N]
//   halvora-dds perf ping --size B [--count N] [--seconds S] [--best-effort] [--domain N]
//                         [--listener]
//   halvora-dds perf pong [--seconds S] [--best-effort] [--domain N]
//   halvora-dds types --topic T [--domain N] [--seconds S]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "common/parse.hpp"
#include "dcps/runtime.hpp"
#include "rtps/participant_message_data.hpp"
#include "rtps/wire_time.hpp"
#include "telemetry/protocol_metrics.hpp"
#include "xtypes/idl.hpp"

using namespace halvora;

namespace {

constexpr const char* USAGE =
    "usage: halvora-dds participants|endpoints [--domain N] [--seconds S]\n"
    "       halvora-dds pub --topic T --type TYPE [--domain N] [--best-effort] "
    "[--transient-local] [--depth N] [--keep-last] [--wait-readers N] [--linger S] [--lease-ms N] "
    "[--keyed]\n"
    "       halvora-dds sub --topic T --type TYPE [--domain N] [--best-effort] "
    "[--transient-local] [--count N] [--seconds S] [--rate N] [--queue N] [--lifecycle] [--keyed]\n"
    "       halvora-dds perf pub --size B [--seconds S] [--best-effort] [--domain N] "
    "[--window N] [--wait-readers N]\n"
    "       halvora-dds perf sub [--seconds S] [--best-effort] [--domain N]\n"
    "       halvora-dds perf ping --size B [--count N] [--seconds S] [--best-effort] "
    "[--domain N] [--listener]\n"
    "       halvora-dds perf pong [--seconds S] [--best-effort] [--domain N]\n"
    "       halvora-dds types --topic T [--domain N] [--seconds S]\n";

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_signal(int) { interrupted = 1; }

std::string vendor_text(const rtps::VendorId& v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x.%02x", v.bytes[0], v.bytes[1]);
    return buf;
}

const char* durability_text(rtps::DurabilityKind d) {
    switch (d) {
        case rtps::DurabilityKind::Volatile: return "volatile";
        case rtps::DurabilityKind::TransientLocal: return "transient-local";
        case rtps::DurabilityKind::Transient: return "transient";
        case rtps::DurabilityKind::Persistent: return "persistent";
    }
    return "volatile";
}

const char* reliability_text(rtps::ReliabilityKind r) {
    return r == rtps::ReliabilityKind::Reliable ? "reliable" : "best-effort";
}

template <class Record>
std::string endpoint_line(const char* role, const Record& r) {
    return std::string(role) + " " + rtps::to_hex(r.key) + " topic " + r.topic_name +
           " type " + r.type_name + " " + reliability_text(r.reliability) + " " +
           durability_text(r.durability);
}

struct Options {
    std::string command;
    std::uint32_t domain = 0;
    std::optional<std::uint32_t> seconds;
    std::string topic;
    std::string type;
    bool best_effort = false;
    bool transient_local = false;
    bool keep_last = false;
    bool keyed = false;      // pub, sub: a keyed endpoint; pub's lines may name instances
    bool lifecycle = false;  // sub: disposes and unregisters are printed too
    std::uint32_t depth = 32;
    std::uint32_t wait_readers = 0;
    std::uint32_t linger = 1;
    // pub: automatic liveliness with this lease instead of an infinite one.
    std::optional<std::uint32_t> lease_ms;
    std::optional<std::uint32_t> count;
    // sub: take at most this many samples a second (a slow consumer), and queue at most this
    // many before the reader holds back.
    std::optional<std::uint32_t> rate;
    std::optional<std::uint32_t> queue;
    // perf
    std::string mode;
    std::optional<std::uint32_t> size;
    std::uint32_t window = 0;
    // ping: answer each echo on the receive thread rather than on the application's.
    bool listener = false;
};

// The payload of every perf sample starts with a sequence number (8 bytes, little-endian): the
// subscriber counts the gaps, ping matches each echo to its send time.
constexpr std::uint32_t PERF_MIN_SIZE = 8;
constexpr const char* PERF_TYPE = "halvora::PerfSample";
constexpr const char* PERF_TOPIC = "halvora_perf";
constexpr const char* PERF_PING_TOPIC = "halvora_perf_ping";
constexpr const char* PERF_PONG_TOPIC = "halvora_perf_pong";

bool parse_perf(int argc, char** argv, Options& o) {
    if (argc < 3) return false;
    o.mode = argv[2];
    o.wait_readers = 1;
    const bool pub = o.mode == "pub", sub = o.mode == "sub", ping = o.mode == "ping",
               pong = o.mode == "pong";
    if (!pub && !sub && !ping && !pong) return false;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--best-effort") {
            o.best_effort = true;
            continue;
        }
        if (ping && arg == "--listener") {
            o.listener = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        auto v = common::parse_u32(argv[++i]);
        if (!v) return false;
        if (arg == "--domain") {
            o.domain = *v;
        } else if (arg == "--seconds") {
            o.seconds = *v;
        } else if ((pub || ping) && arg == "--size") {
            if (*v < PERF_MIN_SIZE || *v > (1u << 24)) return false;
            o.size = *v;
        } else if (ping && arg == "--count") {
            if (*v == 0) return false;
            o.count = *v;
        } else if (pub && arg == "--window") {
            if (*v == 0) return false;
            o.window = *v;
        } else if (pub && arg == "--wait-readers") {
            o.wait_readers = *v;
        } else {
            return false;
        }
    }
    return !(pub || ping) || o.size.has_value();
}

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.command = argv[1];
    if (o.command == "perf") return parse_perf(argc, argv, o);
    const bool discovery = o.command == "participants" || o.command == "endpoints" ||
                           o.command == "types";
    const bool data = o.command == "pub" || o.command == "sub";
    if (!discovery && !data) return false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (data && arg == "--best-effort") {
            o.best_effort = true;
            continue;
        }
        if (data && arg == "--transient-local") {
            o.transient_local = true;
            continue;
        }
        if (o.command == "pub" && arg == "--keep-last") {
            o.keep_last = true;
            continue;
        }
        if ((o.command == "pub" || o.command == "sub") && arg == "--keyed") {
            o.keyed = true;
            continue;
        }
        if (o.command == "sub" && arg == "--lifecycle") {
            o.lifecycle = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string_view value = argv[++i];
        auto number = [&](std::uint32_t& out) {
            auto v = common::parse_u32(value);
            if (v) out = *v;
            return v.has_value();
        };
        std::uint32_t n = 0;
        if (arg == "--domain") {
            if (!number(o.domain)) return false;
        } else if (arg == "--seconds" && o.command != "pub") {
            if (!number(n)) return false;
            o.seconds = n;
        } else if ((data || o.command == "types") && arg == "--topic") {
            o.topic = value;
        } else if (data && arg == "--type") {
            o.type = value;
        } else if (o.command == "pub" && arg == "--depth") {
            if (!number(o.depth) || o.depth == 0) return false;
        } else if (o.command == "pub" && arg == "--wait-readers") {
            if (!number(o.wait_readers)) return false;
        } else if (o.command == "pub" && arg == "--linger") {
            if (!number(o.linger)) return false;
        } else if (o.command == "pub" && arg == "--lease-ms") {
            if (!number(n) || n == 0) return false;
            o.lease_ms = n;
        } else if (o.command == "sub" && arg == "--count") {
            if (!number(n)) return false;
            o.count = n;
        } else if (o.command == "sub" && arg == "--rate") {
            if (!number(n) || n == 0) return false;
            o.rate = n;
        } else if (o.command == "sub" && arg == "--queue") {
            if (!number(n) || n == 0) return false;
            o.queue = n;
        } else {
            return false;
        }
    }
    if (o.command == "types") return !o.topic.empty();
    return !data || (!o.topic.empty() && !o.type.empty());
}

// A line of hexadecimal digits; trailing blanks and a carriage return are allowed.
std::optional<common::Bytes> from_hex(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return common::from_hex(text);
}

std::string to_hex(common::ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// Prints "matched <n>" on standard error whenever the number of matched endpoints changes.
void report_matches(std::size_t now, std::size_t& shown) {
    if (now == shown) return;
    shown = now;
    std::fprintf(stderr, "matched %zu\n", now);
    std::fflush(stderr);
}

const char* liveliness_kind_text(std::uint32_t kind) {
    return kind == rtps::PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT ? "manual-by-participant"
                                                                      : "automatic";
}

// Prints what the builtin topics report until the run ends: participants (with the vendor the
// participant query gives), with `endpoints` their writers and readers, what went, and the
// first liveliness pulse of each kind from each participant.
void watch_builtin_topics(dcps::DcpsRuntime& rt, bool endpoints,
                          std::chrono::steady_clock::time_point until,
                          const std::function<void(const std::string&)>& print) {
    const auto sinks = rt.builtin_sinks_snapshot();
    std::set<std::pair<rtps::GuidPrefix, std::uint32_t>> pulsed;
    auto key_guid = [](const dcps::UserSample& s) {
        return rtps::Guid::from_bytes(s.key_hash.value_or(dcps::BuiltinKey{}));
    };
    for (;;) {
        const bool last = interrupted || std::chrono::steady_clock::now() >= until;
        std::vector<std::string> gone;
        for (const dcps::UserSample& s : sinks->participant.take()) {
            const rtps::Guid g = key_guid(s);
            if (s.kind == dcps::UserSample::Kind::Lifecycle) {
                gone.push_back("lost " + rtps::to_hex(g.prefix));
                std::erase_if(pulsed, [&](const auto& p) { return p.first == g.prefix; });
                continue;
            }
            if (!dcps::ParticipantBuiltinTopicData::decode(s.body())) continue;
            std::string vendor = "??.??";
            for (const auto& d : rt.participants()) {
                if (d.guid_prefix == g.prefix) vendor = vendor_text(d.vendor_id);
            }
            print("participant " + rtps::to_hex(g.prefix) + " vendor " + vendor);
        }
        if (endpoints) {
            for (const char* role : {"writer", "reader"}) {
                const bool writers = role[0] == 'w';
                for (const dcps::UserSample& s :
                     (writers ? sinks->publication : sinks->subscription).take()) {
                    if (s.kind == dcps::UserSample::Kind::Lifecycle) {
                        print(std::string("lost ") + role + " " + rtps::to_hex(key_guid(s)));
                    } else if (writers) {
                        if (auto d = dcps::PublicationBuiltinTopicData::decode(s.body())) {
                            print(endpoint_line(role, *d));
                        }
                    } else if (auto d = dcps::SubscriptionBuiltinTopicData::decode(s.body())) {
                        print(endpoint_line(role, *d));
                    }
                }
            }
        }
        // A participant's endpoints are printed gone before the participant itself.
        for (const std::string& line : gone)
            print(line);
        for (const auto& [prefix, r] : rt.remote_liveliness()) {
            for (auto [at, kind] : {std::pair{r.automatic_at, rtps::PARTICIPANT_MESSAGE_KIND_AUTOMATIC},
                                    std::pair{r.manual_at,
                                              rtps::PARTICIPANT_MESSAGE_KIND_MANUAL_BY_PARTICIPANT}}) {
                if (at && pulsed.emplace(prefix, kind).second) {
                    print("liveliness " + rtps::to_hex(prefix) + " " + liveliness_kind_text(kind));
                }
            }
        }
        if (last) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run_pub(dcps::DcpsRuntime& rt, const Options& o) {
    dcps::UserWriterConfig c;
    c.topic_name = o.topic;
    c.type_name = o.type;
    c.reliable = !o.best_effort;
    c.durability_kind = o.transient_local ? rtps::DurabilityKind::TransientLocal
                                          : rtps::DurabilityKind::Volatile;
    c.history_depth = o.depth;
    // Nothing a reliable reader misses is pushed out of the history: a write waits for the
    // readers instead, like mosquitto_pub waiting for the broker.
    if (!o.keep_last) {
        c.history_kind = rtps::HistoryKind::KeepAll;
        c.max_blocking_time = std::chrono::seconds(10);
    }
    if (o.lease_ms) {
        c.liveliness_lease = rtps::duration_from_nanos(std::chrono::milliseconds(*o.lease_ms));
    }
    auto id = rt.register_user_writer_kind(c, o.keyed);
    if (!id) {
        std::fprintf(stderr, "halvora-dds: %s\n", id.error().debug().c_str());
        return 3;
    }
    std::size_t shown = 0;
    while (!interrupted && rt.writer_status(*id).matched < o.wait_readers) {
        report_matches(rt.writer_status(*id).matched, shown);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report_matches(rt.writer_status(*id).matched, shown);
    if (o.wait_readers > 0) {
        // We matched the readers; they must match us too, or a volatile reader passes over what
        // arrives before it knows the writer. A reliable reader shows it by answering our
        // HEARTBEAT (up to 5 s: its discovery of us may need repairs on a lossy link); a
        // best-effort one never answers, so it gets a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!interrupted && std::chrono::steady_clock::now() < until) {
            const auto st = rt.writer_status(*id);
            if (st.heard_from >= st.reliable_matched) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string line;
    std::uint64_t written = 0;
    int status = 0;
    char buf[1 << 16];
    while (!interrupted && std::fgets(buf, sizeof buf, stdin) != nullptr) {
        line += buf;
        if (line.empty() || line.back() != '\n') {
            if (!std::feof(stdin)) continue;
        } else {
            line.pop_back();
        }
        // A keyed writer also takes "KEY BODY" (a sample of the instance whose key hash is KEY,
        // 32 hex digits), "dispose KEY" and "unregister KEY".
        enum class Action { Write, Dispose, Unregister } action = Action::Write;
        std::optional<rtps::KeyHash> key;
        std::string_view text = line;
        bool bad_key = false;
        if (const auto space = text.find(' '); o.keyed && space != std::string_view::npos) {
            const std::string_view first = text.substr(0, space);
            const std::string_view rest = text.substr(space + 1);
            if (first == "dispose") action = Action::Dispose;
            if (first == "unregister") action = Action::Unregister;
            const auto bytes = from_hex(action == Action::Write ? first : rest);
            if (bytes && bytes->size() == rtps::KeyHash{}.size()) {
                key.emplace();
                std::copy(bytes->begin(), bytes->end(), key->begin());
            }
            bad_key = !key;
            text = action == Action::Write ? rest : std::string_view{};
        }
        auto body = from_hex(text);
        line.clear();
        if (!body || bad_key) {
            std::fputs(bad_key ? "halvora-dds: a key is 32 hex digits\n"
                               : "halvora-dds: input line is not hex\n",
                       stderr);
            status = 1;
            continue;
        }
        if (action != Action::Write) {
            auto done = action == Action::Dispose ? rt.dispose_user_instance(*id, *key)
                                                  : rt.unregister_user_instance(*id, *key);
            if (!done) {
                std::fprintf(stderr, "halvora-dds: %s\n", done.error().debug().c_str());
                status = 1;
            }
            continue;
        }
        if (auto w = rt.write_user_sample_keyed(*id, *body, key); !w) {
            std::fprintf(stderr, "halvora-dds: %s\n", w.error().debug().c_str());
            status = 1;
            continue;
        }
        ++written;
    }
    std::fprintf(stderr, "written %llu\n", static_cast<unsigned long long>(written));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.linger);
    while (!interrupted && std::chrono::steady_clock::now() < until) {
        report_matches(rt.writer_status(*id).matched, shown);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaving with samples a reliable reader still misses loses them: say so.
    if (const auto left = rt.writer_status(*id).outstanding; left > 0) {
        std::fprintf(stderr, "unacknowledged %llu\n", static_cast<unsigned long long>(left));
    }
    return status;
}

int run_sub(dcps::DcpsRuntime& rt, const Options& o) {
    dcps::UserReaderConfig c;
    c.topic_name = o.topic;
    c.type_name = o.type;
    c.reliable = !o.best_effort;
    c.durability_kind = o.transient_local ? rtps::DurabilityKind::TransientLocal
                                          : rtps::DurabilityKind::Volatile;
    if (o.queue) c.max_queued_samples = *o.queue;
    auto reader = rt.register_user_reader_kind(c, o.keyed);
    if (!reader) {
        std::fprintf(stderr, "halvora-dds: %s\n", reader.error().debug().c_str());
        return 3;
    }
    const auto& [id, channel] = *reader;
    const auto spacing = o.rate ? std::chrono::nanoseconds(1'000'000'000 / *o.rate)
                                : std::chrono::nanoseconds(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds.value_or(10));
    std::uint64_t received = 0;
    std::size_t shown = 0;
    while (!interrupted && (!o.count || received < *o.count)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        report_matches(rt.reader_status(id).matched, shown);
        auto s = channel->pop(std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(20)));
        if (!s) continue;
        std::string line;
        if (s->kind == dcps::UserSample::Kind::Data) {
            line = to_hex(s->body()) + "\n";
        } else if (o.lifecycle) {
            const bool disposed = s->change_kind == rtps::ChangeKind::Disposed ||
                                  s->change_kind == rtps::ChangeKind::DisposedUnregistered;
            line = std::string(disposed ? "dispose " : "unregister ") +
                   (s->key_hash ? to_hex(*s->key_hash) : std::string("?")) + "\n";
        } else {
            continue;
        }
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        ++received;
        if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
    }
    std::fprintf(stderr, "received %llu\n", static_cast<unsigned long long>(received));
    return o.count && received < *o.count ? 1 : 0;
}

// ---- types: the types of a topic's remote endpoints, as IDL --------------------------------------

// One type seen on the topic: who announced it, and from whom to fetch it.
struct SeenType {
    std::string type_name;
    rtps::GuidPrefix from;
    xtypes::TypeInformation info;
    std::vector<std::string> endpoints;  // "writer <guid>", "reader <guid>"
    std::optional<std::string> idl;
};

int run_types(dcps::DcpsRuntime& rt, const Options& o) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(o.seconds.value_or(5));
    // Once every type seen is printable, wait this long for more endpoints before finishing.
    constexpr auto QUIET = std::chrono::milliseconds(500);
    std::vector<SeenType> seen;
    std::vector<std::string> untyped;
    auto last_new = start;
    auto note = [&](const char* role, const auto& record) {
        if (record.topic_name != o.topic) return;
        const std::string who = std::string(role) + " " + rtps::to_hex(record.endpoint_guid);
        std::optional<xtypes::TypeInformation> info;
        if (record.type_information) {
            if (auto i = xtypes::TypeInformation::from_bytes_le(*record.type_information)) info = *i;
        }
        if (!info || !std::holds_alternative<xtypes::ti::CompleteHash>(
                         info->complete.typeid_with_size.type_id.form)) {
            if (std::find(untyped.begin(), untyped.end(), who) == untyped.end()) {
                untyped.push_back(who);
                last_new = Clock::now();
            }
            return;
        }
        const auto& id = info->complete.typeid_with_size.type_id;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const SeenType& t) {
            return t.info.complete.typeid_with_size.type_id == id;
        });
        if (it == seen.end()) {
            seen.push_back({record.type_name, record.endpoint_guid.prefix, *info, {}, {}});
            it = std::prev(seen.end());
            rt.request_type(it->from, it->info);
        }
        if (std::find(it->endpoints.begin(), it->endpoints.end(), who) == it->endpoints.end()) {
            it->endpoints.push_back(who);
            last_new = Clock::now();
        }
    };
    while (!interrupted && Clock::now() < until) {
        for (const auto& p : rt.publications()) note("writer", p);
        for (const auto& s : rt.subscriptions()) note("reader", s);
        bool all = !seen.empty();
        if (std::any_of(seen.begin(), seen.end(), [](const SeenType& t) { return !t.idl; })) {
            const xtypes::TypeRegistry known = rt.known_types();
            for (auto& t : seen) {
                if (t.idl) continue;
                if (auto idl = xtypes::to_idl(t.info.complete.typeid_with_size.type_id, known))
                    t.idl = std::move(*idl);
                else
                    all = false;
            }
        }
        if (all && Clock::now() - last_new >= QUIET) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& who : untyped)
        std::fprintf(stderr, "%s: no type information\n", who.c_str());
    int status = seen.empty() ? 1 : 0;
    if (seen.empty())
        std::fprintf(stderr, "halvora-dds: no endpoint of topic %s announced its type\n",
                     o.topic.c_str());
    for (const auto& t : seen) {
        std::string text;
        for (const auto& who : t.endpoints) text += "// " + who + " type " + t.type_name + "\n";
        if (t.idl) {
            text += *t.idl;
        } else {
            std::fprintf(stderr, "halvora-dds: type %s could not be fetched\n", t.type_name.c_str());
            status = 1;
            continue;
        }
        std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
    return status;
}

// ---- perf: measurements between two processes -------------------------------------------------

using Clock = std::chrono::steady_clock;

void put_sequence(common::Bytes& body, std::uint64_t n) {
    for (std::size_t i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::optional<std::uint64_t> get_sequence(common::ByteView body) {
    if (body.size() < 8) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{body[i]} << (8 * i);
    return n;
}

Result<rtps::EntityId, dcps::DdsError> perf_writer(dcps::DcpsRuntime& rt, const char* topic,
                                                   const Options& o, std::size_t depth) {
    dcps::UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = PERF_TYPE;
    c.reliable = !o.best_effort;
    c.history_depth = depth;
    return rt.register_user_writer_kind(c, false);
}

Result<std::pair<rtps::EntityId, std::shared_ptr<dcps::SampleChannel>>, dcps::DdsError>
perf_reader(dcps::DcpsRuntime& rt, const char* topic, const Options& o,
            std::function<void(dcps::UserSample&&)> listener = {}) {
    dcps::UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = PERF_TYPE;
    c.reliable = !o.best_effort;
    // A burst from a fast writer must not push samples out of the channel before we count them.
    c.max_queued_samples = 1u << 16;
    c.max_queued_bytes = 256u << 20;
    c.listener = std::move(listener);
    return rt.register_user_reader_kind(c, false);
}

// A reliable writer keeps `window` samples (keep-last): more in flight than that and the oldest
// unacknowledged one would be overwritten, which a reliable reader sees as loss. So the publisher
// lets at most `window` samples go unacknowledged: every half window it waits until the slowest
// reader is within half a window, which keeps the pipe full while acknowledgements travel. On
// lo a window beyond a few thousand small samples overflows the reader's 1 MiB socket buffer,
// and repairs cost more than waiting would have. Samples are written batched, so that small
// ones share datagrams; the wait sends what is open.
// The default window is therefore counted in bytes: 256 KiB in flight, at most 2,048 samples.
constexpr std::uint64_t PERF_WINDOW_BYTES = 256 * 1024;
constexpr std::uint64_t PERF_MAX_WINDOW = 2048;

// Which way the user datagrams went: the same-host count shows rings in use.
void report_traffic(const dcps::DcpsRuntime& rt, const char* who) {
    const dcps::UserTraffic t = rt.user_traffic();
    std::fprintf(stderr, "%s: datagrams socket %llu in-process %llu same-host %llu "
                 "same-host-fallback %llu\n",
                 who, static_cast<unsigned long long>(t.socket),
                 static_cast<unsigned long long>(t.in_process),
                 static_cast<unsigned long long>(t.same_host),
                 static_cast<unsigned long long>(t.same_host_fallback));
}

int run_perf_pub(dcps::DcpsRuntime& rt, const Options& o) {
    const std::uint64_t by_bytes = PERF_WINDOW_BYTES / (*o.size + 64);
    const std::uint64_t window = std::max<std::uint64_t>(
        o.window != 0 ? o.window : std::min(by_bytes, PERF_MAX_WINDOW), 2);
    auto id = perf_writer(rt, PERF_TOPIC, o, o.best_effort ? 1 : window);
    if (!id) {
        std::fprintf(stderr, "halvora-dds: %s\n", id.error().debug().c_str());
        return 3;
    }
    const auto seconds = std::chrono::seconds(o.seconds.value_or(10));
    const auto match_deadline = Clock::now() + std::chrono::seconds(30);
    std::size_t shown = 0;
    while (!interrupted && rt.writer_status(*id).matched < o.wait_readers) {
        report_matches(rt.writer_status(*id).matched, shown);
        if (Clock::now() >= match_deadline) {
            std::fputs("halvora-dds: perf pub: no reader matched within 30 s\n", stderr);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report_matches(rt.writer_status(*id).matched, shown);
    // Let the readers match us too, or the first samples go to nobody.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    common::Bytes body(*o.size, 0);
    std::uint64_t written = 0;
    Clock::duration waited{};
    const auto start = Clock::now();
    const auto until = start + seconds;
    const std::uint64_t half = window / 2;
    while (!interrupted) {
        if ((written & 255) == 0 && Clock::now() >= until) break;
        if (!o.best_effort && written % half == 0 && written != 0) {
            const auto t = Clock::now();
            auto room = rt.wait_user_writer_outstanding(
                *id, half, std::chrono::duration_cast<common::Duration>(until - t));
            waited += Clock::now() - t;
            if (!room || !*room) break;  // time is up
        }
        put_sequence(body, written);
        if (auto w = rt.write_user_sample_keyed(*id, body, std::nullopt, std::nullopt,
                                                dcps::Batching::MoreFollows);
            !w) {
            std::fprintf(stderr, "halvora-dds: %s\n", w.error().debug().c_str());
            return 1;
        }
        ++written;
    }
    (void)rt.flush_user_writer(*id);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "perf pub: written %llu in %.2f s (%.0f samples/s), %.0f ms waiting for "
                 "acknowledgements\n",
                 static_cast<unsigned long long>(written), secs, secs > 0 ? written / secs : 0.0,
                 std::chrono::duration<double, std::milli>(waited).count());
    // Stay for the repairs of the last window.
    if (!o.best_effort) (void)rt.wait_user_writer_outstanding(*id, 0, std::chrono::seconds(2));
    // What reliability cost: a flood of repairs shows here first.
    const auto& m = telemetry::rtps_metrics();
    std::fprintf(stderr, "perf pub: heartbeats %llu acknacks %llu retransmits %llu\n",
                 static_cast<unsigned long long>(m.heartbeats_sent->get()),
                 static_cast<unsigned long long>(m.acknacks_received->get()),
                 static_cast<unsigned long long>(m.retransmits->get()));
    report_traffic(rt, "perf pub");
    return 0;
}

int run_perf_sub(dcps::DcpsRuntime& rt, const Options& o) {
    auto reader = perf_reader(rt, PERF_TOPIC, o);
    if (!reader) {
        std::fprintf(stderr, "halvora-dds: %s\n", reader.error().debug().c_str());
        return 3;
    }
    const auto& [id, channel] = *reader;
    const auto until = Clock::now() + std::chrono::seconds(o.seconds.value_or(10));
    // Once data flowed, a second of silence means the publisher is done.
    constexpr auto IDLE_END = std::chrono::seconds(1);
    std::vector<std::pair<rtps::Guid, std::uint64_t>> next;  // per writer: the expected sequence
    std::uint64_t count = 0, bytes = 0, lost = 0;
    Clock::time_point first{}, last{};
    std::size_t shown = 0;
    while (!interrupted) {
        const auto now = Clock::now();
        if (now >= until || (count > 0 && now - last >= IDLE_END)) break;
        if (count == 0) report_matches(rt.reader_status(id).matched, shown);
        auto s = channel->pop(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
        if (!s || s->kind != dcps::UserSample::Kind::Data) continue;
        last = Clock::now();
        if (count == 0) first = last;
        const common::ByteView b = s->body();
        ++count;
        bytes += b.size();
        const auto seq = get_sequence(b);
        if (!seq) continue;
        auto it = std::find_if(next.begin(), next.end(),
                               [&](const auto& e) { return e.first == s->writer; });
        if (it == next.end()) {
            next.emplace_back(s->writer, *seq + 1);
        } else if (*seq >= it->second) {
            lost += *seq - it->second;
            it->second = *seq + 1;
        }
    }
    // The rate runs from the first sample to the last, so start-up and the idle end do not
    // count; with fewer than two samples there is no rate.
    const double secs = std::chrono::duration<double>(last - first).count();
    const double rate = count > 1 && secs > 0 ? (count - 1) / secs : 0.0;
    const double mbps = count > 1 && secs > 0 ? bytes / secs / 1e6 : 0.0;
    std::fprintf(stderr, "received %llu, dropped from the channel %llu\n",
                 static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(channel->dropped()));
    std::printf("perf: %.0f samples/s %.2f MB/s lost %llu\n", rate, mbps,
                static_cast<unsigned long long>(lost));
    std::fflush(stdout);
    if (count == 0) return 1;
    return !o.best_effort && lost > 0 ? 1 : 0;
}

// Waits until the writer and the reader both matched, up to `deadline`.
bool perf_wait_matched(dcps::DcpsRuntime& rt, const rtps::EntityId& writer,
                       const rtps::EntityId& reader, Clock::time_point deadline) {
    std::size_t shown = 0;
    while (!interrupted && Clock::now() < deadline) {
        const std::size_t w = rt.writer_status(writer).matched, r = rt.reader_status(reader).matched;
        report_matches(std::min(w, r), shown);
        if (w > 0 && r > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double percentile_us(const std::vector<std::int64_t>& sorted_ns, double q) {
    // Nearest rank.
    const auto n = sorted_ns.size();
    std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
    rank = std::clamp<std::size_t>(rank, 1, n);
    return static_cast<double>(sorted_ns[rank - 1]) / 1000.0;
}

// The round trips of one ping run, shared by the thread that starts it and, with --listener,
// the receive thread that answers each echo.
struct PingRun {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t awaited = 0;  // the ping whose echo counts next
    std::uint64_t total = 0;    // warm-up and counted pings
    std::uint64_t warmup = 0;
    Clock::time_point sent{};   // when `awaited` went out
    Clock::time_point deadline{};
    std::vector<std::int64_t> rtt;
    std::uint64_t timeouts = 0;
    bool done = false;
    bool failed = false;
    common::Bytes body;

    // Under mu: sends ping `awaited`, or ends the run when there is none left.
    void send_next(dcps::DcpsRuntime& rt, const rtps::EntityId& writer) {
        if (awaited >= total || interrupted || Clock::now() >= deadline) {
            done = true;
            cv.notify_all();
            return;
        }
        put_sequence(body, awaited);
        sent = Clock::now();
        if (auto w = rt.write_user_sample_keyed(writer, body); !w) {
            std::fprintf(stderr, "halvora-dds: %s\n", w.error().debug().c_str());
            failed = done = true;
            cv.notify_all();
        }
    }
    // Under mu: the echo of `seq` came back at `at`; a late echo of an earlier ping is skipped.
    bool answer(std::uint64_t seq, Clock::time_point at) {
        if (done || seq != awaited) return false;
        if (seq >= warmup) {
            rtt.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at - sent).count());
        }
        ++awaited;
        return true;
    }
};

// Each ping goes out when the previous echo came back. By default the application thread waits
// for the echo on the reader's channel (a wake-up of that thread per round trip); with
// --listener the echo is answered on the receive thread that delivers it, as pong does.
int run_perf_ping(dcps::DcpsRuntime& rt, const Options& o) {
    auto writer = perf_writer(rt, PERF_PING_TOPIC, o, 32);
    if (!writer) {
        std::fprintf(stderr, "halvora-dds: %s\n", writer.error().debug().c_str());
        return 3;
    }
    auto run = std::make_shared<PingRun>();
    const std::uint32_t count = o.count.value_or(10000);
    run->total = std::uint64_t{count} + std::min<std::uint32_t>(100, count / 10);
    // The first round trips warm caches and the peer's paths; they are not counted.
    run->warmup = std::min<std::uint32_t>(100, count / 10);
    run->deadline = Clock::now() + std::chrono::seconds(o.seconds.value_or(30));
    run->body.assign(*o.size, 0);
    run->rtt.reserve(count);
    std::function<void(dcps::UserSample&&)> listener;
    if (o.listener) {
        listener = [&rt, run, w = *writer](dcps::UserSample&& s) {
            if (s.kind != dcps::UserSample::Kind::Data) return;
            const auto at = Clock::now();
            const auto seq = get_sequence(s.body());
            std::lock_guard lock(run->mu);
            // The application thread is told only of the end: waking it for every echo would
            // put a third thread on the way of each round trip.
            if (seq && run->answer(*seq, at)) run->send_next(rt, w);
        };
    }
    auto reader = perf_reader(rt, PERF_PONG_TOPIC, o, std::move(listener));
    if (!reader) {
        std::fprintf(stderr, "halvora-dds: %s\n", reader.error().debug().c_str());
        return 3;
    }
    const auto& [rid, channel] = *reader;
    if (!perf_wait_matched(rt, *writer, rid, run->deadline)) {
        std::fputs("halvora-dds: perf ping: no pong matched\n", stderr);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::unique_lock lock(run->mu);
        run->send_next(rt, *writer);
        while (!run->done) {
            // An echo that does not come within a second is counted and the next ping goes out.
            const std::uint64_t ping = run->awaited;
            const auto give_up = std::min(run->sent + std::chrono::seconds(1), run->deadline);
            if (o.listener) {
                // Woken at the end only; looks for a lost echo every 50 ms.
                run->cv.wait_until(lock, std::min(give_up, Clock::now() + std::chrono::milliseconds(50)),
                                   [&] { return run->done; });
                if (run->awaited != ping) continue;
            } else {
                lock.unlock();
                const auto left = std::max<Clock::duration>(give_up - Clock::now(), {});
                auto s = channel->pop(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
                const auto at = Clock::now();
                lock.lock();
                if (s && s->kind == dcps::UserSample::Kind::Data) {
                    const auto seq = get_sequence(s->body());
                    if (seq && run->answer(*seq, at)) run->send_next(rt, *writer);
                    continue;
                }
            }
            if (run->done || run->awaited != ping) continue;
            if (interrupted) break;
            if (Clock::now() >= give_up) {
                ++run->timeouts;
                ++run->awaited;
                run->send_next(rt, *writer);
            }
        }
        run->done = true;  // a late echo changes nothing any more
    }
    std::lock_guard lock(run->mu);
    std::vector<std::int64_t>& rtt = run->rtt;
    std::fprintf(stderr, "round trips %zu, timed out %llu\n", rtt.size(),
                 static_cast<unsigned long long>(run->timeouts));
    report_traffic(rt, "perf ping");
    if (run->failed || rtt.empty()) return 1;
    std::sort(rtt.begin(), rtt.end());
    std::printf("rtt: p50 %.1f p90 %.1f p99 %.1f\n", percentile_us(rtt, 0.50),
                percentile_us(rtt, 0.90), percentile_us(rtt, 0.99));
    std::fflush(stdout);
    return rtt.size() == count ? 0 : 1;
}

int run_perf_pong(dcps::DcpsRuntime& rt, const Options& o) {
    auto writer = perf_writer(rt, PERF_PONG_TOPIC, o, 32);
    if (!writer) {
        std::fprintf(stderr, "halvora-dds: %s\n", writer.error().debug().c_str());
        return 3;
    }
    // The echo leaves from the receive thread, as the ping arrives: no thread switch on the way.
    std::atomic<std::uint64_t> echoed{0};
    std::atomic<bool> failed{false};
    dcps::UserReaderConfig c;
    c.topic_name = PERF_PING_TOPIC;
    c.type_name = PERF_TYPE;
    c.reliable = !o.best_effort;
    c.listener = [&rt, &echoed, &failed, w = *writer](dcps::UserSample&& s) {
        if (s.kind != dcps::UserSample::Kind::Data) return;
        if (!rt.write_user_sample_keyed(w, s.body())) failed.store(true);
        echoed.fetch_add(1, std::memory_order_relaxed);
    };
    auto reader = rt.register_user_reader_kind(c, false);
    if (!reader) {
        std::fprintf(stderr, "halvora-dds: %s\n", reader.error().debug().c_str());
        return 3;
    }
    const rtps::EntityId rid = reader->first;
    const auto until = Clock::now() + std::chrono::seconds(o.seconds.value_or(30));
    std::size_t shown = 0;
    while (!interrupted && !failed.load() && Clock::now() < until) {
        if (echoed.load() == 0) report_matches(rt.reader_status(rid).matched, shown);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The listener refers to this frame: no more echoes once we return.
    rt.shutdown();
    if (failed.load()) {
        std::fputs("halvora-dds: perf pong: an echo could not be written\n", stderr);
        return 1;
    }
    std::fprintf(stderr, "echoed %llu\n", static_cast<unsigned long long>(echoed.load()));
    report_traffic(rt, "perf pong");
    return 0;
}

int run_perf(dcps::DcpsRuntime& rt, const Options& o) {
    if (o.mode == "pub") return run_perf_pub(rt, o);
    if (o.mode == "sub") return run_perf_sub(rt, o);
    if (o.mode == "ping") return run_perf_ping(rt, o);
    return run_perf_pong(rt, o);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    const bool endpoints = o.command == "endpoints";
    std::mutex out_mu;
    auto print = [&](const std::string& line) {
        std::lock_guard lock(out_mu);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // The data commands keep standard output for samples.
    auto runtime = dcps::DcpsRuntime::start(o.domain, dcps::make_guid_prefix(),
                                            dcps::RuntimeConfig::defaults());
    if (!runtime) {
        std::fprintf(stderr, "halvora-dds: %s\n", runtime.error().debug().c_str());
        return 3;
    }
    std::fprintf(stderr, "guid %s\n", rtps::to_hex((*runtime)->participant().participant_guid.prefix).c_str());
    int status = 0;
    if (o.command == "pub") {
        status = run_pub(**runtime, o);
    } else if (o.command == "sub") {
        status = run_sub(**runtime, o);
    } else if (o.command == "perf") {
        status = run_perf(**runtime, o);
    } else if (o.command == "types") {
        status = run_types(**runtime, o);
    } else {
        watch_builtin_topics(**runtime, endpoints,
                             std::chrono::steady_clock::now() +
                                 std::chrono::seconds(o.seconds.value_or(3)),
                             print);
    }
    (*runtime)->shutdown();
    return status;
}
