// Discovery between our runtime (halvora-dds) and the Cyclone DDS and Fast DDS peers: we list
// them and their endpoints, they list us and acknowledge our SEDP, they go when they leave, and
// Fast DDS does not flood us with ACKNACKs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "interop_programs.hpp"
#include "peer_process.hpp"
#include "support.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;

using interop::dds_tool;
using interop::peer;

using interop::guid_of;

struct Stack {
    const char* name;
    const char* vendor;
    const char* domain;
};

TEST(RuntimeInterop, WeListPeersAndTheirEndpointsTheyListUsAndLeavingIsSeen) {
    for (const Stack& s : {Stack{"cyclone", "01.10", "71"}, Stack{"fastdds", "01.0f", "72"}}) {
        SCOPED_TRACE(s.name);
        auto ours = PeerProcess::start(
            {dds_tool(), "endpoints", "--domain", s.domain, "--seconds", "20"});
        ASSERT_TRUE(ours);
        const std::string our_guid = guid_of(*ours);
        ASSERT_EQ(our_guid.size(), 24u);
        // A best-effort transient-local writer and a reliable volatile reader, so that no
        // default could pass for what they announce.
        auto writer = PeerProcess::start({peer(s.name), "--role", "pub", "--topic", "interop/w",
                                          "--domain", s.domain, "--best-effort",
                                          "--transient-local", "--count", "0", "--seconds", "4"});
        auto reader = PeerProcess::start({peer(s.name), "--role", "sub", "--topic", "interop/r",
                                          "--domain", s.domain, "--reliable", "--seconds", "4"});
        auto observer = PeerProcess::start(
            {peer(s.name), "--role", "participant", "--domain", s.domain, "--seconds", "4"});
        ASSERT_TRUE(writer && reader && observer);
        const std::string w = guid_of(*writer);
        const std::string r = guid_of(*reader);
        ASSERT_EQ(w.size(), 24u);
        ASSERT_EQ(r.size(), 24u);

        EXPECT_TRUE(ours->wait_line(Stream::out, "participant " + w + " vendor " + s.vendor, 5000ms))
            << ours->all_text();
        const std::string wline = ours->wait_prefix(Stream::out, "writer " + w, 5000ms);
        EXPECT_NE(wline.find(" topic interop/w type bench::Msg best-effort transient-local"),
                  std::string::npos)
            << wline;
        const std::string rline = ours->wait_prefix(Stream::out, "reader " + r, 5000ms);
        EXPECT_NE(rline.find(" topic interop/r type bench::Msg reliable volatile"),
                  std::string::npos)
            << rline;
        // The peer discovered our participant.
        EXPECT_TRUE(observer->wait_line(Stream::out, "participant " + our_guid, 5000ms))
            << observer->all_text();

        // The peers end after 4 s and delete their participants: we print them gone at once,
        // long before their leases (Cyclone 10 s, Fast DDS 20 s) could run out.
        for (auto* p : {&writer, &reader, &observer})
            (*p)->wait_exit(15000ms);
        EXPECT_TRUE(ours->wait_line(Stream::out, "lost " + w, 3000ms)) << ours->all_text();
        EXPECT_FALSE(ours->wait_prefix(Stream::out, "lost writer " + w, 1000ms).empty());
        EXPECT_TRUE(ours->wait_line(Stream::out, "lost " + r, 3000ms)) << ours->all_text();
        ours->stop(5000ms);
    }
}

// Captures `seconds` of loopback traffic while `body` runs and returns, per sender GUID prefix
// and writer entity id, how many ACKNACKs tshark saw.
std::map<std::pair<std::string, std::string>, int> count_acknacks(const std::function<void()>& body,
                                                                  int seconds) {
    test_support::TempDir dir;
    const std::string pcap = dir.file("cap.pcap");
    auto capture = PeerProcess::start({"/usr/bin/tshark", "-i", "lo", "-f", "udp", "-w", pcap,
                                       "-a", "duration:" + std::to_string(seconds)});
    EXPECT_TRUE(capture);
    capture->wait_prefix(Stream::err, "Capturing on", 10000ms);
    body();
    capture->wait_exit(std::chrono::milliseconds((seconds + 10) * 1000));
    auto fields = test_support::run_process(
        {"/usr/bin/tshark", "-r", pcap, "-Y", "rtps.sm.id == 0x06", "-T", "fields", "-e",
         "rtps.guidPrefix.src", "-e", "rtps.sm.wrEntityId", "-E", "occurrence=a"});
    std::map<std::pair<std::string, std::string>, int> counts;
    if (!fields) return counts;
    std::istringstream in(fields->out);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string prefix = line.substr(0, tab);
        std::erase(prefix, ':');
        std::istringstream ids(line.substr(tab + 1));
        std::string id;
        while (std::getline(ids, id, ','))
            ++counts[{prefix, id}];
    }
    return counts;
}

TEST(RuntimeInterop, FastDdsSendsNoAckNackStorm) {
    std::string ours_guid;
    std::string fast_guid;
    const auto counts = count_acknacks(
        [&] {
            auto ours = PeerProcess::start({dds_tool(), "endpoints", "--domain", "73", "--seconds", "11"});
            auto fast = PeerProcess::start({peer("fastdds"), "--role", "sub", "--topic", "storm",
                                            "--domain", "73", "--reliable", "--seconds", "10"});
            ASSERT_TRUE(ours && fast);
            ours_guid = guid_of(*ours);
            fast_guid = guid_of(*fast);
            ours->wait_exit(20000ms);
            fast->wait_exit(20000ms);
        },
        12);
    ASSERT_EQ(fast_guid.size(), 24u);
    int from_fast = 0;
    std::string seen;
    for (const auto& [key, n] : counts) {
        if (key.first == fast_guid) from_fast += n;
        seen += key.first + " " + key.second + " " + std::to_string(n) + "\n";
    }
    SCOPED_TRACE("ACKNACKs per sender and writer:\n" + seen + "ours " + ours_guid);
    // Fast DDS sends ~14 ACKNACKs a second to each announced writer that never heartbeats (our
    // participant-message writer did not, at first). Answered, it asks a few times at most.
    EXPECT_LT(from_fast, 30) << "ACKNACKs from Fast DDS in 10 s";
    RecordProperty("fastdds_acknacks_10s", from_fast);
}

}  // namespace
}  // namespace halvora
