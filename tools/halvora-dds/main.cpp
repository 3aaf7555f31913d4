// halvora-dds: runs one DDS participant of our own for a while and prints what it discovers.
//
//   halvora-dds participants [--domain N] [--seconds S]
//   halvora-dds endpoints [--domain N] [--seconds S]

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/parse.hpp"
#include "dcps/runtime.hpp"

using namespace halvora;

namespace {

constexpr const char* USAGE =
    "usage: halvora-dds participants|endpoints [--domain N] [--seconds S]\n";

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
    std::uint32_t seconds = 3;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.command = argv[1];
    if (o.command != "participants" && o.command != "endpoints") return false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string_view value = argv[++i];
        if (arg == "--domain") {
            auto v = common::parse_u32(value);
            if (!v) return false;
            o.domain = *v;
        } else if (arg == "--seconds") {
            auto v = common::parse_u32(value);
            if (!v) return false;
            o.seconds = *v;
        } else {
            return false;
        }
    }
    return true;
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

    auto runtime = dcps::DcpsRuntime::start(o.domain, dcps::make_guid_prefix(),
                                            dcps::RuntimeConfig::defaults(), listener);
    if (!runtime) {
        std::fprintf(stderr, "halvora-dds: %s\n", runtime.error().debug().c_str());
        return 3;
    }
    std::fprintf(stderr, "guid %s\n", rtps::to_hex((*runtime)->participant().participant_guid.prefix).c_str());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    while (!interrupted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*runtime)->shutdown();
    return 0;
}
