/*
 * Turns a peer's command line into Options, reads or generates the payloads a publisher writes,
 * and runs the chosen role against a PeerStack until its count, deadline or a stop signal ends it.
 * parse_options fills Options, and run_peer then sends each role to run_pub, run_sub or
 * run_discovery, which all measure their deadlines from one start time taken in run_peer. The only
 * shared state is the atomic stop flag, which the signal handlers set and sleep_until and the role
 * loops poll, plus the mutex inside emit that keeps output lines whole across threads.
 * install_stop_handlers must run before the roles for a signal to end them early instead of
 * killing the process.
 */
#include "peer_options.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace halvora::interop {
namespace {

// Set only by on_stop_signal and read by stop_requested; an atomic store is one of the few things
// a signal handler may do.
std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) { g_stop.store(true); }

// Accepts text only if strtol consumes all of it and the value lies in [min, max]. For example
// "12x" fails the end check, "-1" with min 0 fails the range, and an out-of-range value sets
// errno. The copy into a std::string gives strtol the terminating NUL that a string_view does not
// promise.
std::optional<long> parse_number(std::string_view text, long min, long max) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const std::string s(text);
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size() || v < min || v > max) return std::nullopt;
    return v;
}

// Returns -1 for any character that is not a hex digit, which from_hex treats as a malformed line.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string usage(std::string_view program) {
    std::string u = "usage: ";
    u += program;
    u += R"( --role pub|sub|participant|endpoints [options]
  --topic T          topic name (default halvora_interop); type bench::Msg
  --keyed            type bench::KeyedMsg instead, key id = sample number
  --domain N         DDS domain id, 0..232 (default 0)
  --reliable         reliable endpoints (default)
  --best-effort      best-effort endpoints
  --transient-local  TRANSIENT_LOCAL durability (default VOLATILE)
  --depth N          history KEEP_LAST N (default KEEP_ALL)
  --count N          pub: samples to write (default 10); sub: exit 0 once N arrived
  --size B           pub: payload bytes per sample (default 64)
  --hex              pub: payloads are hex lines on stdin; sub: print each payload as hex
  --wait-match N     pub: wait for N matched readers before writing
  --settle-ms M      pub: pause after the match before writing (default 300)
  --lease-ms N       liveliness lease of the writer or reader (default infinite)
  --manual-liveliness  MANUAL_BY_PARTICIPANT liveliness (default AUTOMATIC); pub asserts the
                     participant every quarter lease while it stays up
  --seconds S        pub: stay up S s from start after writing (late joiners);
                     sub: give up after S s, exit 1 if --count was not reached (default 10);
                     participant/endpoints: run S s (default 3)
stdout: sub: one lower-case hex line per sample with --hex;
        participant: "participant <prefix>", "lost <prefix>";
        endpoints: those, and "writer|reader <guid> topic T type Y reliable|best-effort
        volatile|transient-local|transient|persistent", "lost writer|reader <guid>"
stderr: "guid <prefix>", "matched <n>", "written <n>", "acked", "received <n>",
        "liveliness alive <a> not-alive <n>" (sub: on each liveliness change)
)";
    return u;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    bool have_role = false;
    // Prints the reason and then the full usage to stderr; every error path returns its empty
    // result.
    auto fail = [&](const std::string& why) -> std::optional<Options> {
        std::cerr << argv[0] << ": " << why << "\n" << usage(argv[0]);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value it returns, so the value is not read again as an option. It
        // returns nothing when the option is the last argument.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        auto number = [&](long min, long max) -> std::optional<long> {
            const auto v = value();
            return v ? parse_number(*v, min, max) : std::nullopt;
        };
        if (arg == "--role") {
            const auto v = value();
            if (!v) return fail("--role needs a value");
            if (*v == "pub") o.role = Role::pub;
            else if (*v == "sub") o.role = Role::sub;
            else if (*v == "participant") o.role = Role::participant;
            else if (*v == "endpoints") o.role = Role::endpoints;
            else return fail("unknown role " + std::string(*v));
            // Options may repeat and the last one wins, but a role must appear at least once.
            have_role = true;
        } else if (arg == "--topic") {
            const auto v = value();
            if (!v || v->empty()) return fail("--topic needs a name");
            o.topic = *v;
        } else if (arg == "--domain") {
            const auto v = number(0, 232);
            if (!v) return fail("--domain needs 0..232");
            o.domain = static_cast<int>(*v);
        } else if (arg == "--reliable") {
            o.reliable = true;
        } else if (arg == "--best-effort") {
            o.reliable = false;
        } else if (arg == "--transient-local") {
            o.transient_local = true;
        } else if (arg == "--keyed") {
            o.keyed = true;
        } else if (arg == "--hex") {
            o.hex = true;
        } else if (arg == "--count") {
            const auto v = number(0, 1L << 40);
            if (!v) return fail("--count needs a number >= 0");
            o.count = *v;
        } else if (arg == "--size") {
            // 64L << 20 is 67108864, the limit named in the message.
            const auto v = number(0, 64L << 20);
            if (!v) return fail("--size needs 0..67108864");
            o.size = *v;
        } else if (arg == "--lease-ms") {
            const auto v = number(1, 1L << 30);
            if (!v) return fail("--lease-ms needs a number >= 1");
            o.lease_ms = *v;
        } else if (arg == "--manual-liveliness") {
            o.manual_liveliness = true;
        } else if (arg == "--depth") {
            const auto v = number(1, 1 << 20);
            if (!v) return fail("--depth needs a number >= 1");
            o.depth = static_cast<int>(*v);
        } else if (arg == "--wait-match") {
            const auto v = number(0, 1000);
            if (!v) return fail("--wait-match needs 0..1000");
            o.wait_match = static_cast<int>(*v);
        } else if (arg == "--settle-ms") {
            const auto v = number(0, 600000);
            if (!v) return fail("--settle-ms needs 0..600000");
            o.settle_ms = static_cast<int>(*v);
        } else if (arg == "--seconds") {
            // A missing value becomes the empty string, which is rejected. !(d >= 0) also rejects
            // NaN, because every comparison with NaN is false. Fractions such as "1.5" are kept.
            const auto v = value();
            char* end = nullptr;
            const std::string s = v ? std::string(*v) : std::string();
            const double d = std::strtod(s.c_str(), &end);
            if (s.empty() || end != s.c_str() + s.size() || !(d >= 0) || d > 86400)
                return fail("--seconds needs 0..86400");
            o.seconds = d;
        } else if (arg == "--help" || arg == "-h") {
            // Exits at once with status 0, even when --role has not been given yet.
            std::cout << usage(argv[0]);
            std::exit(0);
        } else {
            return fail("unknown option " + std::string(arg));
        }
    }
    if (!have_role) return fail("--role is required");
    return o;
}

// Writes the high nibble first, so the byte 0xA7 becomes "a7". Size 0 gives the empty string.
std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

// Strips trailing CR, space and tab, and leading space and tab, so " 0aFf\r" parses to {0x0a,
// 0xff}. An empty line gives an empty payload, and an odd length is rejected before any digit is
// read.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(line.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(line[2 * i]);
        const int lo = hex_digit(line[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::vector<std::vector<std::uint8_t>>> payloads_to_write(const Options& o) {
    std::vector<std::vector<std::uint8_t>> out;
    // In hex mode each stdin line is one payload, read until EOF or until count payloads have been
    // collected. A negative count reads to EOF.
    if (o.hex) {
        std::string line;
        long number = 0;
        while (std::getline(std::cin, line)) {
            ++number;
            auto bytes = from_hex(line);
            if (!bytes) {
                // Lines are counted from 1, and the first bad line aborts the whole read.
                emit(stderr, "error: stdin line " + std::to_string(number) + " is not hex");
                return std::nullopt;
            }
            out.push_back(std::move(*bytes));
            if (o.count >= 0 && static_cast<long>(out.size()) == o.count) break;
        }
        return out;
    }
    // Without --hex, count -1 means 10 samples. Byte j of sample i is (i + j) & 0xff, so byte 254
    // of sample 3 is 1.
    const long count = o.count >= 0 ? o.count : 10;
    out.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        std::vector<std::uint8_t> p(static_cast<std::size_t>(o.size));
        for (std::size_t j = 0; j < p.size(); ++j)
            p[j] = static_cast<std::uint8_t>((static_cast<std::size_t>(i) + j) & 0xff);
        out.push_back(std::move(p));
    }
    return out;
}

// One function-local mutex covers both streams. Flushing inside the lock means a pipe reader sees
// each line whole and at once.
void emit(std::FILE* stream, const std::string& line) {
    static std::mutex mutex;  // guards both streams, so that stderr and stdout lines stay whole
    const std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void emit_liveliness(long alive, long not_alive) {
    emit(stderr, "liveliness alive " + std::to_string(alive) + " not-alive " +
                     std::to_string(not_alive));
}

void emit_guid_prefix(const std::array<std::uint8_t, 12>& prefix) {
    emit(stderr, "guid " + to_hex(prefix.data(), prefix.size()));
}

// sa is zero-initialised, so sa_flags lacks SA_RESTART and interrupted blocking calls may return
// EINTR rather than resume.
void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed stdout (head, a test that stopped reading) must end the peer cleanly, not kill it
    // before it has disposed of its participant.
    ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop.load(); }

// Sleeps at most 20 ms at a time, so a stop is noticed within about that long. It returns true at
// the deadline (at once if the deadline has passed) and false on a stop.
bool sleep_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 20ms));
    }
    return false;
}

}  // namespace halvora::interop

namespace halvora::interop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Converts fractional seconds to the clock's tick, for example 1.5 to 1500 ms after start.
Clock::time_point after(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(seconds));
}

// Reads the payloads before creating the writer, so bad stdin fails without announcing a writer.
// It then optionally waits for matches, writes the samples with ids 0, 1, 2 and so on, waits for
// acknowledgement when reliable, and stays up until start + seconds.
int run_pub(PeerStack& stack, const Options& o, Clock::time_point start) {
    const auto payloads = payloads_to_write(o);
    if (!payloads) return 1;
    if (!stack.create_writer(o)) return 1;
    if (o.wait_match > 0) {
        // seconds defaults to -1, so the match wait then ends 30 s after start.
        const auto deadline = after(start, o.seconds > 0 ? o.seconds : 30.0);
        while (stack.matched_readers() < o.wait_match) {
            if (Clock::now() >= deadline) {
                emit(stderr, "error: timed out waiting for " + std::to_string(o.wait_match) +
                                 " matched readers");
                return 1;
            }
            // Polls every 5 ms. A stop during the wait ends the peer with status 1.
            if (!sleep_until(Clock::now() + milliseconds(5))) return 1;
        }
        // A reader may match this writer before it has learnt of the writer itself, and
        // drops as old history what arrives meanwhile on a volatile route.
        if (!sleep_until(Clock::now() + milliseconds(o.settle_ms))) return 1;
    }
    std::uint32_t id = 0;
    for (const auto& p : *payloads) {
        if (!stack.write(id++, p)) {
            emit(stderr, "error: write failed");
            return 1;
        }
    }
    emit(stderr, "written " + std::to_string(payloads->size()));
    if (o.reliable) {
        // Waits for acknowledgement only for reliable writers, and reports the result without
        // changing the exit status.
        emit(stderr, stack.wait_for_acks(milliseconds(10000)) ? "acked" : "not acked");
    }
    if (o.seconds > 0) {
        const auto until = after(start, o.seconds);
        if (o.manual_liveliness && o.lease_ms > 0) {
            // Alive only as long as we say so.
            while (Clock::now() < until) {
                stack.assert_liveliness();
                // Asserts every lease/4 + 1 ms, so a 1000 ms lease gives 251 ms. lease_ms 0
                // (infinite) skips this loop.
                if (!sleep_until(std::min(until, Clock::now() + milliseconds(o.lease_ms / 4 + 1)))) {
                    break;
                }
            }
        } else {
            // The result is ignored: a stop here still exits 0 because everything was written.
            sleep_until(until);
        }
    }
    return 0;
}

// Runs until count samples have arrived, the deadline passes, or a stop is requested. The deadline
// counts from run_peer's start, including reader creation, and defaults to 10 s.
int run_sub(PeerStack& stack, const Options& o, Clock::time_point start) {
    if (!stack.create_reader(o)) return 1;
    const auto deadline = after(start, o.seconds >= 0 ? o.seconds : 10.0);
    long received = 0;
    std::vector<std::vector<std::uint8_t>> batch;
    while (!stop_requested() && (o.count < 0 || received < o.count)) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Truncated to whole milliseconds, so under 1 ms left gives a zero timeout to take.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        batch.clear();
        stack.take(std::min(left, milliseconds(100)), batch);
        for (const auto& p : batch) {
            // Every sample is counted, but payloads are printed only with --hex.
            if (o.hex) emit(stdout, to_hex(p.data(), p.size()));
            ++received;
        }
    }
    emit(stderr, "received " + std::to_string(received));
    // For example, count 5 with 3 received exits 1, and without --count the exit is always 0.
    return o.count < 0 || received >= o.count ? 0 : 1;
}

int run_discovery(PeerStack& stack, const Options& o, Clock::time_point start) {
    // The endpoints role also prints writers and readers, while participant prints participants
    // only.
    if (!stack.watch_discovery(o.role == Role::endpoints)) return 1;
    const auto deadline = after(start, o.seconds >= 0 ? o.seconds : 3.0);
    while (!stop_requested()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        // Polls in slices of at most 100 ms so that a stop or the deadline is seen promptly. The
        // default run is 3 s.
        stack.poll_discovery(std::min(left, milliseconds(100)));
    }
    return 0;
}

}  // namespace

int run_peer(PeerStack& stack, const Options& o) {
    // Taken before the guid line, so every role deadline covers the whole run after stack setup.
    const auto start = Clock::now();
    emit_guid_prefix(stack.guid_prefix());
    switch (o.role) {
        case Role::pub: return run_pub(stack, o, start);
        case Role::sub: return run_sub(stack, o, start);
        case Role::participant:
        case Role::endpoints: return run_discovery(stack, o, start);
    }
    // Reached only if role holds a value outside the enumerators.
    return 1;
}

}  // namespace halvora::interop
