// Types between our runtime and Cyclone DDS: `halvora-dds types` fetches a Cyclone type through
// Cyclone's type lookup service and prints its IDL; Cyclone matches a writer of ours that
// announces TYPE_INFORMATION of the same or an assignable type (fetching ours through our
// service) and refuses an unassignable one, as our side refuses Cyclone's reader.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "dcps/runtime.hpp"
#include "peer_process.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using Stream = PeerProcess::Stream;
using xtypes::PrimitiveKind;
using xtypes::TypeIdentifier;

std::string dds_tool() { return std::string(HALVORA_BINARY_DIR) + "/bin/halvora-dds"; }
std::string cyclone_peer() { return std::string(HALVORA_PEERS_DIR) + "/cyclone_peer"; }

bool has_line(PeerProcess& p, Stream s, const std::string& line) {
    for (const auto& l : p.lines(s))
        if (l == line) return true;
    return false;
}

TEST(TypesInterop, HalvoraDdsTypesPrintsTheIdlOfACycloneType) {
    auto peer = PeerProcess::start({HALVORA_TYPES_PEER, "--topic", "plant/Reading", "--domain",
                                    "74", "--seconds", "20"});
    ASSERT_NE(peer, nullptr);
    ASSERT_FALSE(peer->wait_prefix(Stream::err, "guid ", 5000ms).empty());
    auto tool = PeerProcess::start(
        {dds_tool(), "types", "--topic", "plant/Reading", "--domain", "74", "--seconds", "10"});
    ASSERT_NE(tool, nullptr);
    ASSERT_EQ(tool->wait_exit(20000ms), 0) << tool->all_text();
    const auto lines = tool->lines(Stream::out);
    std::string idl;
    std::size_t writers = 0, readers = 0;
    for (const auto& l : lines) {
        if (l.rfind("// writer ", 0) == 0) {
            ++writers;
            EXPECT_NE(l.find(" type plant::Reading"), std::string::npos) << l;
        } else if (l.rfind("// reader ", 0) == 0) {
            ++readers;
        } else {
            idl += l + "\n";
        }
    }
    // One writer and one reader of one type: the type is printed once.
    EXPECT_EQ(writers, 1u) << tool->all_text();
    EXPECT_EQ(readers, 1u) << tool->all_text();
    // The same text as our printer gives for idlc's type map of Sensor.idl (tests/xtypes).
    std::ifstream printed(std::string(HALVORA_FIXTURES_DIR) + "/xtypes/plant-Reading-printed.idl");
    ASSERT_TRUE(printed.good());
    EXPECT_EQ(idl, std::string(std::istreambuf_iterator<char>(printed), {}));
}

// @final struct bench::Msg { <payload> payload; } as idlc describes it.
xtypes::CompleteTypeObject bench_msg(TypeIdentifier payload) {
    xtypes::CompleteStructType s;
    s.struct_flags = xtypes::IS_FINAL;
    s.detail.type_name = "bench::Msg";
    s.member_seq.push_back({0, xtypes::TRY_CONSTRUCT1, std::move(payload), {"payload", {}, {}}});
    return s;
}

TypeIdentifier octets(std::uint8_t bound) {
    return xtypes::ti::PlainSequenceSmall{{0xF3, xtypes::TRY_CONSTRUCT1},
                                          bound,
                                          TypeIdentifier::primitive(PrimitiveKind::Byte)};
}

TEST(TypesInterop, CycloneMatchesOurWriterByItsAnnouncedTypeAndRefusesAnUnassignableOne) {
    struct Case {
        const char* name;
        const char* domain;
        xtypes::CompleteTypeObject type;
        bool matches;
    };
    const Case cases[] = {
        {"the same type", "75", bench_msg(octets(0)), true},
        // Cyclone does not know this type: it asks our type lookup service for it.
        {"an assignable type (a bounded sequence)", "76", bench_msg(octets(100)), true},
        {"an unassignable type (a long)", "77",
         bench_msg(TypeIdentifier::primitive(PrimitiveKind::Int32)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = dcps::DcpsRuntime::start(static_cast<std::uint32_t>(std::stoul(c.domain)),
                                           dcps::make_guid_prefix(),
                                           dcps::RuntimeConfig::defaults());
        ASSERT_TRUE(rt.has_value()) << rt.error().debug();
        auto info = (*rt)->register_type({c.type});
        ASSERT_TRUE(info.has_value()) << info.error().debug();
        if (std::string(c.name) == "the same type") {
            // Cyclone's own identifier for bench::Msg: our TypeObject is idlc's, byte for byte.
            auto expected = TypeIdentifier::complete(xtypes::EquivalenceHash{
                {0xb9, 0xbf, 0x61, 0x30, 0x2e, 0x53, 0x53, 0x78, 0x2c, 0x5e, 0x0d, 0x34, 0xb7,
                 0x6b}});
            EXPECT_EQ(info->complete.typeid_with_size.type_id, expected);
        }
        dcps::UserWriterConfig wc;
        wc.topic_name = "typed";
        wc.type_name = "bench::Msg";
        auto w = (*rt)->register_user_writer_kind(wc, false);
        ASSERT_TRUE(w.has_value());

        auto sub = PeerProcess::start({cyclone_peer(), "--role", "sub", "--topic", "typed",
                                       "--domain", c.domain, "--count", "3", "--seconds", "12",
                                       "--hex"});
        ASSERT_NE(sub, nullptr);
        if (c.matches) {
            ASSERT_TRUE(sub->wait_line(Stream::err, "matched 1", 10000ms)) << sub->all_text();
            for (int i = 0; i < 500 && (*rt)->writer_status(*w).matched == 0; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ((*rt)->writer_status(*w).matched, 1u);
            std::this_thread::sleep_for(300ms);
            // sequence<octet>: the length, then the bytes.
            const common::Bytes body{3, 0, 0, 0, 0xc0, 0xff, 0xee};
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE((*rt)->write_user_sample_keyed(*w, body).has_value());
            EXPECT_EQ(sub->wait_exit(10000ms), 0) << sub->all_text();
            EXPECT_EQ(sub->lines(Stream::out), std::vector<std::string>(3, "c0ffee"));
            EXPECT_EQ((*rt)->writer_status(*w).incompatible.total, 0);
        } else {
            // Both sides fetch the other's type and refuse: ours counts it, Cyclone never
            // reports a match. A lookup lost on a loaded machine is asked again after 5 s.
            for (int i = 0; i < 2000 && (*rt)->writer_status(*w).incompatible.total == 0; ++i)
                std::this_thread::sleep_for(10ms);
            const auto st = (*rt)->writer_status(*w);
            EXPECT_EQ(st.incompatible.total, 1);
            EXPECT_EQ(st.incompatible.last_policy, dcps::POLICY_TYPE);
            EXPECT_EQ(st.matched, 0u);
            EXPECT_EQ((*rt)->inconsistent_topics(), 1u);
            // Give Cyclone time to have fetched our type and decided.
            std::this_thread::sleep_for(3000ms);
            EXPECT_FALSE(has_line(*sub, Stream::err, "matched 1")) << sub->all_text();
            (void)sub->stop(5000ms);
        }
    }
}

}  // namespace
}  // namespace halvora
