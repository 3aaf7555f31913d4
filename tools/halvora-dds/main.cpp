// halvora-dds: one DDS participant of our own on the command line, for people who run DDS next
// to the bridge (and for the tests): what is out there, and samples in and out as hex lines.
//
//   halvora-dds participants [--domain N] [--seconds S]
//   halvora-dds endpoints [--domain N] [--seconds S]
//   halvora-dds pub --topic T --type TYPE [--domain N] [--best-effort] [--transient-local]
//                   [--depth N] [--wait-readers N] [--linger S]
//   halvora-dds sub --topic T --type TYPE [--domain N] [--best-effort] [--transient-local]
//                   [--count N] [--seconds S]

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/parse.hpp"
#include "dcps/runtime.hpp"

using namespace halvora;

namespace {

constexpr const char* USAGE =
    "usage: halvora-dds participants|endpoints [--domain N] [--seconds S]\n"
    "       halvora-dds pub --topic T --type TYPE [--domain N] [--best-effort] "
    "[--transient-local] [--depth N] [--wait-readers N] [--linger S]\n"
    "       halvora-dds sub --topic T --type TYPE [--domain N] [--best-effort] "
    "[--transient-local] [--count N] [--seconds S]\n";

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
    return std::string(role) + " " + rtps::to_hex(r.endpoint_guid) + " topic " + r.topic_name +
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
    std::optional<std::uint32_t> count;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.command = argv[1];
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

int run_pub(dcps::DcpsRuntime& rt, const Options& o) {
    dcps::UserWriterConfig c;
    c.topic_name = o.topic;
    c.type_name = o.type;
    c.reliable = !o.best_effort;
    c.durability_kind = o.transient_local ? rtps::DurabilityKind::TransientLocal
                                          : rtps::DurabilityKind::Volatile;
    c.history_depth = o.depth;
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
    dcps::DiscoveryListener listener = [&](const dcps::DiscoveryEvent& e) {
        using K = dcps::DiscoveryEvent::Kind;
        switch (e.kind) {
            case K::ParticipantDiscovered:
                print("participant " + rtps::to_hex(e.participant) + " vendor " +
                      vendor_text(e.vendor));
                break;
            case K::ParticipantLost:
                print("lost " + rtps::to_hex(e.participant));
                break;
            case K::PublicationDiscovered:
                if (endpoints) print(endpoint_line("writer", *e.publication));
                break;
            case K::SubscriptionDiscovered:
                if (endpoints) print(endpoint_line("reader", *e.subscription));
                break;
            case K::PublicationRemoved:
                if (endpoints) print("lost writer " + rtps::to_hex(e.endpoint));
                break;
            case K::SubscriptionRemoved:
                if (endpoints) print("lost reader " + rtps::to_hex(e.endpoint));
                break;
        }
    };
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // The data commands keep standard output for samples.
    auto runtime = dcps::DcpsRuntime::start(o.domain, dcps::make_guid_prefix(),
                                            dcps::RuntimeConfig::defaults(),
                                            o.command == "pub" || o.command == "sub"
                                                ? dcps::DiscoveryListener{}
                                                : listener);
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
    } else {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds.value_or(3));
        while (!interrupted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    (*runtime)->shutdown();
    return status;
}
