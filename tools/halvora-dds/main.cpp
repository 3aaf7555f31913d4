// halvora-dds: one DDS participant of our own on the command line, for people who run DDS next
// to the bridge (and for the tests): what is out there, and samples in and out as hex lines.
//
//   halvora-dds participants [--domain N] [--seconds S]
//   halvora-dds endpoints [--domain N] [--seconds S]
//   halvora-dds pub --topic T --type TYPE [--domain N] [--best-effort] [--transient-local]
//                   [--depth N] [--wait-readers N] [--linger S] [--lease-ms N]
//   halvora-dds sub --topic T --type TYPE [--domain N] [--best-effort] [--transient-local]
//                   [--count N] [--seconds S]
//   halvora-dds perf pub --size B [--seconds S] [--best-effort] [--domain N] [--window N]
//   halvora-dds perf sub [--seconds S] [--best-effort] [--domain N]
//   halvora-dds perf ping --size B [--count N] [--seconds S] [--best-effort] [--domain N]
//   halvora-dds perf pong [--seconds S] [--best-effort] [--domain N]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/parse.hpp"
#include "dcps/runtime.hpp"
#include "rtps/participant_message_data.hpp"

using namespace halvora;

namespace {

constexpr const char* USAGE =
    "usage: halvora-dds participants|endpoints [--domain N] [--seconds S]\n"
    "       halvora-dds pub --topic T --type TYPE [--domain N] [--best-effort] "
    "[--transient-local] [--depth N] [--wait-readers N] [--linger S] [--lease-ms N]\n"
    "       halvora-dds sub --topic T --type TYPE [--domain N] [--best-effort] "
    "[--transient-local] [--count N] [--seconds S]\n"
    "       halvora-dds perf pub --size B [--seconds S] [--best-effort] [--domain N] "
    "[--window N] [--wait-readers N]\n"
    "       halvora-dds perf sub [--seconds S] [--best-effort] [--domain N]\n"
    "       halvora-dds perf ping --size B [--count N] [--seconds S] [--best-effort] "
    "[--domain N]\n"
    "       halvora-dds perf pong [--seconds S] [--best-effort] [--domain N]\n";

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
    std::uint32_t depth = 32;
    std::uint32_t wait_readers = 0;
    std::uint32_t linger = 1;
    // pub: automatic liveliness with this lease instead of an infinite one.
    std::optional<std::uint32_t> lease_ms;
    std::optional<std::uint32_t> count;
    // perf
    std::string mode;
    std::optional<std::uint32_t> size;
    std::uint32_t window = 0;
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
    const bool discovery = o.command == "participants" || o.command == "endpoints";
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
        } else if (data && arg == "--topic") {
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
        } else {
            return false;
        }
    }
    return !data || (!o.topic.empty() && !o.type.empty());
}

std::optional<common::Bytes> from_hex(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.size() % 2 != 0) return std::nullopt;
    common::Bytes out;
    out.reserve(text.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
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
            for (const auto& d : rt.discovered_participants()) {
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
    if (o.lease_ms) {
        c.liveliness_lease = rtps::Duration{static_cast<std::int32_t>(*o.lease_ms / 1000),
                                            static_cast<std::uint32_t>(
                                                (std::uint64_t{*o.lease_ms % 1000} << 32) / 1000)};
    }
    auto id = rt.register_user_writer_kind(c, false);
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
        // We matched the readers; give them a moment to match us too, or a volatile best-effort
        // reader drops what arrives before it knows the writer.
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
        auto body = from_hex(line);
        line.clear();
        if (!body) {
            std::fputs("halvora-dds: input line is not hex\n", stderr);
            status = 1;
            continue;
        }
        if (auto w = rt.write_user_sample_keyed(*id, *body); !w) {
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
    return status;
}

int run_sub(dcps::DcpsRuntime& rt, const Options& o) {
    dcps::UserReaderConfig c;
    c.topic_name = o.topic;
    c.type_name = o.type;
    c.reliable = !o.best_effort;
    c.durability_kind = o.transient_local ? rtps::DurabilityKind::TransientLocal
                                          : rtps::DurabilityKind::Volatile;
    auto reader = rt.register_user_reader_kind(c, false);
    if (!reader) {
        std::fprintf(stderr, "halvora-dds: %s\n", reader.error().debug().c_str());
        return 3;
    }
    const auto& [id, channel] = *reader;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds.value_or(10));
    std::uint64_t received = 0;
    std::size_t shown = 0;
    while (!interrupted && (!o.count || received < *o.count)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        report_matches(rt.reader_status(id).matched, shown);
        auto s = channel->pop(std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(20)));
        if (!s || s->kind != dcps::UserSample::Kind::Data) continue;
        const std::string line = to_hex(s->body()) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        ++received;
    }
    std::fprintf(stderr, "received %llu\n", static_cast<unsigned long long>(received));
    return o.count && received < *o.count ? 1 : 0;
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
perf_reader(dcps::DcpsRuntime& rt, const char* topic, const Options& o) {
    dcps::UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = PERF_TYPE;
    c.reliable = !o.best_effort;
    // A burst from a fast writer must not push samples out of the channel before we count them.
    c.max_queued_samples = 1u << 16;
    c.max_queued_bytes = 256u << 20;
    return rt.register_user_reader_kind(c, false);
}

// A reliable writer keeps `window` samples (keep-last): more in flight than that and the oldest
// unacknowledged one would be overwritten, which a reliable reader sees as loss. The writer only
// tells whether every reader acknowledged its latest sample, so the publisher counts what it
// wrote since it last saw that, and waits for the readers when the window is full. Readers
// acknowledge when the writer heartbeats (every 100 ms), and on lo a window beyond about 2,500
// small samples overflows the reader's 1 MiB socket buffer, so that repairs (again one round per
// heartbeat) take longer than waiting would have.
constexpr std::uint32_t PERF_DEFAULT_WINDOW = 2048;

int run_perf_pub(dcps::DcpsRuntime& rt, const Options& o) {
    const std::uint64_t window = o.window != 0 ? o.window : PERF_DEFAULT_WINDOW;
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
    std::uint64_t acked = 0;
    Clock::duration waited{};
    const auto start = Clock::now();
    const auto until = start + seconds;
    while (!interrupted) {
        if ((written & 255) == 0 && Clock::now() >= until) break;
        if (!o.best_effort) {
            if ((written & 255) == 0 && rt.writer_status(*id).unacknowledged == 0) acked = written;
            if (written - acked >= window) {
                const auto t = Clock::now();
                while (!interrupted && rt.writer_status(*id).unacknowledged != 0 &&
                       Clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                waited += Clock::now() - t;
                if (rt.writer_status(*id).unacknowledged != 0) break;  // time is up
                acked = written;
            }
        }
        put_sequence(body, written);
        if (auto w = rt.write_user_sample_keyed(*id, body); !w) {
            std::fprintf(stderr, "halvora-dds: %s\n", w.error().debug().c_str());
            return 1;
        }
        ++written;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "perf pub: written %llu in %.2f s (%.0f samples/s), %.0f ms waiting for "
                 "acknowledgements\n",
                 static_cast<unsigned long long>(written), secs, secs > 0 ? written / secs : 0.0,
                 std::chrono::duration<double, std::milli>(waited).count());
    // Stay for the repairs of the last window.
    const auto linger = Clock::now() + std::chrono::seconds(2);
    while (!interrupted && !o.best_effort && rt.writer_status(*id).unacknowledged != 0 &&
           Clock::now() < linger) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

int run_perf_ping(dcps::DcpsRuntime& rt, const Options& o) {
    auto writer = perf_writer(rt, PERF_PING_TOPIC, o, 32);
    auto reader = writer ? perf_reader(rt, PERF_PONG_TOPIC, o) : decltype(perf_reader(rt, "", o)){};
    if (!writer || !reader) {
        std::fprintf(stderr, "halvora-dds: %s\n",
                     (!writer ? writer.error() : reader.error()).debug().c_str());
        return 3;
    }
    const auto& [rid, channel] = *reader;
    const auto deadline = Clock::now() + std::chrono::seconds(o.seconds.value_or(30));
    if (!perf_wait_matched(rt, *writer, rid, deadline)) {
        std::fputs("halvora-dds: perf ping: no pong matched\n", stderr);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint32_t count = o.count.value_or(10000);
    // The first round trips warm caches and the peer's paths; they are not counted.
    const std::uint32_t warmup = std::min<std::uint32_t>(100, count / 10);
    std::vector<std::int64_t> rtt;
    rtt.reserve(count);
    std::uint64_t timeouts = 0;
    common::Bytes body(*o.size, 0);
    for (std::uint64_t i = 0; i < std::uint64_t{warmup} + count && !interrupted; ++i) {
        if (Clock::now() >= deadline) break;
        put_sequence(body, i);
        const auto t0 = Clock::now();
        if (auto w = rt.write_user_sample_keyed(*writer, body); !w) {
            std::fprintf(stderr, "halvora-dds: %s\n", w.error().debug().c_str());
            return 1;
        }
        // An echo that does not come within a second is counted and the next ping goes out.
        const auto give_up = std::min(t0 + std::chrono::seconds(1), deadline);
        bool answered = false;
        while (!interrupted && !answered) {
            const auto now = Clock::now();
            if (now >= give_up) break;
            auto s = channel->pop(give_up - now);
            if (!s || s->kind != dcps::UserSample::Kind::Data) continue;
            answered = get_sequence(s->body()) == i;  // a late echo of an earlier ping is skipped
        }
        if (!answered) {
            ++timeouts;
            continue;
        }
        if (i >= warmup) rtt.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           Clock::now() - t0).count());
    }
    std::fprintf(stderr, "round trips %zu, timed out %llu\n", rtt.size(),
                 static_cast<unsigned long long>(timeouts));
    if (rtt.empty()) return 1;
    std::sort(rtt.begin(), rtt.end());
    std::printf("rtt: p50 %.1f p90 %.1f p99 %.1f\n", percentile_us(rtt, 0.50),
                percentile_us(rtt, 0.90), percentile_us(rtt, 0.99));
    std::fflush(stdout);
    return rtt.size() == count ? 0 : 1;
}

int run_perf_pong(dcps::DcpsRuntime& rt, const Options& o) {
    auto writer = perf_writer(rt, PERF_PONG_TOPIC, o, 32);
    auto reader = writer ? perf_reader(rt, PERF_PING_TOPIC, o) : decltype(perf_reader(rt, "", o)){};
    if (!writer || !reader) {
        std::fprintf(stderr, "halvora-dds: %s\n",
                     (!writer ? writer.error() : reader.error()).debug().c_str());
        return 3;
    }
    const auto& [rid, channel] = *reader;
    const auto until = Clock::now() + std::chrono::seconds(o.seconds.value_or(30));
    std::uint64_t echoed = 0;
    std::size_t shown = 0;
    while (!interrupted) {
        const auto now = Clock::now();
        if (now >= until) break;
        if (echoed == 0) report_matches(rt.reader_status(rid).matched, shown);
        auto s = channel->pop(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
        if (!s || s->kind != dcps::UserSample::Kind::Data) continue;
        if (auto w = rt.write_user_sample_keyed(*writer, s->body()); !w) {
            std::fprintf(stderr, "halvora-dds: %s\n", w.error().debug().c_str());
            return 1;
        }
        ++echoed;
    }
    std::fprintf(stderr, "echoed %llu\n", static_cast<unsigned long long>(echoed));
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
    } else {
        watch_builtin_topics(**runtime, endpoints,
                             std::chrono::steady_clock::now() +
                                 std::chrono::seconds(o.seconds.value_or(3)),
                             print);
    }
    (*runtime)->shutdown();
    return status;
}
