// Instance life cycle and endpoint removal of our runtime, as the peers see them: for a Cyclone
// DDS reader a dispose makes its instance NOT_ALIVE_DISPOSED and an unregister of the only
// writer NOT_ALIVE_NO_WRITERS; Cyclone DDS and Fast DDS endpoints unmatch a removed writer or
// reader of ours at once (its SEDP record is disposed), long before any lease could run out.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dcps/runtime.hpp"
#include "interop_programs.hpp"
#include "peer_process.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;

using interop::peer;

// bench::KeyedMsg { @key unsigned long id; sequence<octet> payload; }, little-endian.
std::string keyed_body(std::uint32_t id, const std::string& payload) {
    std::string out;
    for (std::uint32_t v : {id, static_cast<std::uint32_t>(payload.size())})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    return out + payload;
}

// Its key hash: the key serialized big-endian, zero padded to 16 bytes (the key fits).
rtps::KeyHash key_hash(std::uint32_t id) {
    rtps::KeyHash k{};
    for (int i = 0; i < 4; ++i)
        k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    return k;
}

std::shared_ptr<dcps::DcpsRuntime> start(std::uint32_t domain) {
    dcps::RuntimeConfig c = dcps::RuntimeConfig::defaults();
    c.initial_announce_period = 50ms;
    auto rt = dcps::DcpsRuntime::start(domain, dcps::make_guid_prefix(), c);
    return rt ? *rt : nullptr;
}

dcps::UserWriterConfig keyed_writer(const std::string& topic) {
    dcps::UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = "bench::KeyedMsg";
    return c;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(LifecycleInterop, CycloneReaderSeesOurDisposeAndUnregister) {
    auto rt = start(190);
    ASSERT_TRUE(rt);
    auto w = rt->register_user_writer_kind(keyed_writer("life/cyclone"), true);
    ASSERT_TRUE(w);
    auto reader = PeerProcess::start({peer("cyclone"), "--role", "sub", "--topic", "life/cyclone",
                                      "--domain", "190", "--keyed", "--reliable", "--hex",
                                      "--count", "3", "--seconds", "30"});
    ASSERT_TRUE(reader);
    ASSERT_TRUE(wait_until([&] { return rt->writer_status(*w).heard_from == 1; }, 10000ms))
        << reader->all_text();

    ASSERT_TRUE(rt->write_user_sample_keyed(*w, common::as_bytes(keyed_body(7, "seven")), key_hash(7)));
    ASSERT_TRUE(rt->dispose_user_instance(*w, key_hash(7)));
    ASSERT_TRUE(rt->write_user_sample_keyed(*w, common::as_bytes(keyed_body(8, "eight")), key_hash(8)));
    ASSERT_TRUE(rt->unregister_user_instance(*w, key_hash(8)));
    EXPECT_TRUE(reader->wait_line(Stream::err, "instance 7 disposed", 5000ms)) << reader->all_text();
    EXPECT_TRUE(reader->wait_line(Stream::err, "instance 8 no-writers", 5000ms)) << reader->all_text();
    // The data came as written ("seven", "eight" in hex).
    EXPECT_TRUE(reader->wait_line(Stream::out, "736576656e", 1000ms)) << reader->all_text();
    EXPECT_TRUE(reader->wait_line(Stream::out, "6569676874", 1000ms)) << reader->all_text();
    for (const std::string& line : reader->lines(Stream::err)) {
        EXPECT_NE(line, "instance 8 disposed") << reader->all_text();
        EXPECT_NE(line, "instance 7 no-writers") << reader->all_text();
    }
    reader->stop(5000ms);
}

// The peer's reader (subscription matched) and writer (publication matched) count our removed
// writer and reader out at once: our SEDP dispose, not a lease, ends the match.
TEST(LifecycleInterop, PeersUnmatchOurRemovedWriterAndReaderAtOnce) {
    struct Stack {
        const char* name;
        std::uint32_t domain;
    };
    for (const Stack& s : {Stack{"cyclone", 191}, Stack{"fastdds", 192}}) {
        SCOPED_TRACE(s.name);
        const std::string d = std::to_string(s.domain);
        auto rt = start(s.domain);
        ASSERT_TRUE(rt);
        auto w = rt->register_user_writer_kind(keyed_writer("life/writer"), true);
        dcps::UserReaderConfig rc;
        rc.topic_name = "life/reader";
        rc.type_name = "bench::KeyedMsg";
        auto r = rt->register_user_reader_kind(rc, true);
        ASSERT_TRUE(w && r);
        auto their_reader = PeerProcess::start({peer(s.name), "--role", "sub", "--topic",
                                                "life/writer", "--domain", d, "--keyed", "--hex",
                                                "--reliable", "--count", "2", "--seconds", "20"});
        auto their_writer = PeerProcess::start({peer(s.name), "--role", "pub", "--topic",
                                                "life/reader", "--domain", d, "--keyed",
                                                "--reliable", "--count", "0", "--seconds", "20"});
        ASSERT_TRUE(their_reader && their_writer);
        ASSERT_TRUE(their_reader->wait_line(Stream::err, "matched 1", 10000ms))
            << their_reader->all_text();
        ASSERT_TRUE(their_writer->wait_line(Stream::err, "matched 1", 10000ms))
            << their_writer->all_text();
        ASSERT_TRUE(wait_until([&] { return rt->reader_status(r->first).matched == 1; }, 5000ms));
        // A keyed sample with its key hash inline is taken like any other.
        ASSERT_TRUE(wait_until([&] { return rt->writer_status(*w).heard_from == 1; }, 5000ms));
        ASSERT_TRUE(rt->write_user_sample_keyed(*w, common::as_bytes(keyed_body(3, "three")),
                                                key_hash(3)));
        EXPECT_TRUE(their_reader->wait_line(Stream::out, "7468726565", 5000ms))
            << their_reader->all_text();

        ASSERT_TRUE(rt->remove_user_writer(*w));
        EXPECT_TRUE(their_reader->wait_line(Stream::err, "matched 0", 3000ms))
            << their_reader->all_text();
        ASSERT_TRUE(rt->remove_user_reader(r->first));
        EXPECT_TRUE(their_writer->wait_line(Stream::err, "matched 0", 3000ms))
            << their_writer->all_text();
        their_reader->stop(5000ms);
        their_writer->stop(5000ms);
    }
}

}  // namespace
}  // namespace halvora
