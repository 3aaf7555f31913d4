#pragma once
// What cyclone_peer and fastdds_peer share: one command line, hex lines in and out, a payload
// pattern, line-atomic output from listener threads, and the stop flag set by SIGINT/SIGTERM.
//
// Output convention of both peers: standard output carries what the role produces (received
// samples as hex, discovered participants and endpoints); standard error carries events
// (`guid`, `matched`, `written`, `received`, `acked`) and errors. Each line is written whole.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::interop {

enum class Role { pub, sub, participant, endpoints };

struct Options {
    Role role = Role::sub;
    std::string topic = "halvora_interop";
    int domain = 0;
    bool reliable = true;
    bool transient_local = false;
    bool keyed = false;       // bench::KeyedMsg, id = sample number, instead of bench::Msg
    long count = -1;          // pub: samples to write (default 10); sub: samples to wait for
    long size = 64;           // pub without --hex: payload bytes per sample
    double seconds = -1;      // see usage()
    int wait_match = 0;       // pub: readers to wait for before writing
    bool hex = false;
    int depth = 0;            // history KEEP_LAST depth; 0 means KEEP_ALL
    int settle_ms = 300;      // pub: pause between the match and the first write
    long lease_ms = 0;        // liveliness lease of writers and readers; 0 means infinite
    bool manual_liveliness = false;  // MANUAL_BY_PARTICIPANT instead of AUTOMATIC
};

// The usage text, for both peers; `program` is argv[0].
std::string usage(std::string_view program);

// Parses the command line; on error prints the reason and usage to stderr and returns nothing.
std::optional<Options> parse_options(int argc, char** argv);

// Lower-case hex of `bytes`; the empty payload is the empty line.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
// Parses one line of hex (either case, surrounding blanks ignored); nothing if malformed.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view line);

// The payloads a pub writes: the hex lines of standard input with --hex, otherwise `count`
// samples of `size` bytes whose byte j of sample i is (i + j) mod 256. Nothing on bad input.
std::optional<std::vector<std::vector<std::uint8_t>>> payloads_to_write(const Options& o);

// Writes one line to `stream` under a process-wide lock and flushes it, so lines from
// listener threads never interleave and a reader of the pipe sees each at once.
void emit(std::FILE* stream, const std::string& line);

// `liveliness alive <a> not-alive <n>` on stderr: a reader's liveliness-changed status.
void emit_liveliness(long alive, long not_alive);

// `guid <24 hex digits>` on stderr: the participant GUID prefix, for tests to look for.
void emit_guid_prefix(const std::array<std::uint8_t, 12>& prefix);

// Installs SIGINT/SIGTERM handlers that set stop_requested().
void install_stop_handlers();
bool stop_requested();

// Sleeps in short slices until `deadline` or a stop request; false when stopped.
bool sleep_until(std::chrono::steady_clock::time_point deadline);

// One DDS stack as the peer driver sees it. Each peer owns its participant and deletes it on
// destruction, which sends the participant's dispose. Listeners print `matched <n>` and the
// discovery lines themselves, from the stack's threads, through emit().
class PeerStack {
  public:
    virtual ~PeerStack() = default;
    virtual std::array<std::uint8_t, 12> guid_prefix() = 0;

    virtual bool create_writer(const Options& o) = 0;
    virtual int matched_readers() = 0;
    // `id` is the sample number: the key of bench::KeyedMsg, unused for bench::Msg.
    virtual bool write(std::uint32_t id, const std::vector<std::uint8_t>& payload) = 0;
    virtual bool wait_for_acks(std::chrono::milliseconds timeout) = 0;
    // Asserts the participant's liveliness (for MANUAL_BY_PARTICIPANT writers).
    virtual bool assert_liveliness() = 0;

    virtual bool create_reader(const Options& o) = 0;
    // Waits up to `timeout` for data and appends the payloads taken, in delivery order.
    virtual void take(std::chrono::milliseconds timeout,
                      std::vector<std::vector<std::uint8_t>>& out) = 0;

    // Starts printing remote participants (and, with `endpoints`, their writers and readers).
    virtual bool watch_discovery(bool endpoints) = 0;
    // Gives the stack up to `timeout` to print what it discovered since the last call.
    virtual void poll_discovery(std::chrono::milliseconds timeout) = 0;
};

// Runs the role of `o` on `stack`; returns the exit status.
int run_peer(PeerStack& stack, const Options& o);

}  // namespace halvora::interop
