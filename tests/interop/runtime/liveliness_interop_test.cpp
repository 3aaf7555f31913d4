// Writer liveliness between our runtime (halvora-dds) and the Cyclone DDS and Fast DDS peers:
// we record their pulses of both kinds, and their readers with a finite lease keep seeing our
// writer alive while it writes nothing at all.

#include <gtest/gtest.h>

#include <string>

#include "interop_programs.hpp"
#include "peer_process.hpp"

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
    const char* domain;
};

TEST(LivelinessInterop, PeerPulsesOfBothKindsAreRecorded) {
    for (const Stack& s : {Stack{"cyclone", "74"}, Stack{"fastdds", "75"}}) {
        SCOPED_TRACE(s.name);
        auto ours = PeerProcess::start({dds_tool(), "participants", "--domain", s.domain,
                                        "--seconds", "12"});
        ASSERT_TRUE(ours);
        ASSERT_EQ(guid_of(*ours).size(), 24u);
        // Fast DDS pulses only for writers with a finite lease; manual ones when asserted.
        auto automatic = PeerProcess::start({peer(s.name), "--role", "pub", "--topic", "lv/auto",
                                             "--domain", s.domain, "--count", "0", "--lease-ms",
                                             "1000", "--seconds", "4"});
        auto manual = PeerProcess::start({peer(s.name), "--role", "pub", "--topic", "lv/manual",
                                          "--domain", s.domain, "--count", "0", "--lease-ms",
                                          "1000", "--manual-liveliness", "--seconds", "4"});
        ASSERT_TRUE(automatic && manual);
        const std::string a = guid_of(*automatic);
        const std::string m = guid_of(*manual);
        ASSERT_EQ(a.size(), 24u);
        ASSERT_EQ(m.size(), 24u);
        EXPECT_TRUE(ours->wait_line(Stream::out, "liveliness " + a + " automatic", 6000ms))
            << ours->all_text();
        EXPECT_TRUE(ours->wait_line(Stream::out, "liveliness " + m + " manual-by-participant",
                                    6000ms))
            << ours->all_text();
        automatic->wait_exit(10000ms);
        manual->wait_exit(10000ms);
        // Their entries go with them.
        EXPECT_TRUE(ours->wait_line(Stream::out, "lost " + a, 3000ms)) << ours->all_text();
        ours->stop(5000ms);
    }
}

TEST(LivelinessInterop, PeerReaderSeesOurSilentWriterAliveThroughoutItsLease) {
    for (const Stack& s : {Stack{"cyclone", "76"}, Stack{"fastdds", "77"}}) {
        SCOPED_TRACE(s.name);
        // A writer with a 1 s automatic lease that writes nothing for 6 s: only our pulses can
        // keep it alive (Fast DDS declares it lost after a second without them).
        auto ours = PeerProcess::start({dds_tool(), "pub", "--topic", "lv/ours", "--type",
                                        "bench::Msg", "--domain", s.domain, "--lease-ms", "1000",
                                        "--linger", "6"});
        auto reader = PeerProcess::start({peer(s.name), "--role", "sub", "--topic", "lv/ours",
                                          "--domain", s.domain, "--lease-ms", "1000",
                                          "--seconds", "5"});
        ASSERT_TRUE(ours && reader);
        EXPECT_TRUE(reader->wait_line(Stream::err, "liveliness alive 1 not-alive 0", 5000ms))
            << reader->all_text();
        reader->wait_exit(10000ms);
        for (const std::string& line : reader->lines(Stream::err)) {
            EXPECT_EQ(line.find("not-alive 1"), std::string::npos) << reader->all_text();
        }
        ours->stop(5000ms);
    }
}

}  // namespace
}  // namespace halvora
