// Endpoint types between two runtimes of one process: TYPE_INFORMATION in SEDP, the remote type
// fetched through type lookup, assignable types matched and unassignable ones refused and
// counted once, and a remote type printed as IDL.

#include <gtest/gtest.h>

#include <thread>

#include "dcps/runtime.hpp"
#include "xtypes/idl.hpp"

namespace halvora::dcps {
namespace {

using namespace std::chrono_literals;
using xtypes::PrimitiveKind;
using xtypes::TypeIdentifier;

// Default runtime settings with a 50 ms initial announce period, so the two runtimes of a test
// discover each other within the polling limits below.
RuntimeConfig quick() {
    RuntimeConfig c = RuntimeConfig::defaults();
    c.initial_announce_period = 50ms;
    return c;
}

// An appendable struct demo::Pose with the given members.
xtypes::CompleteTypeObject pose(std::vector<std::pair<std::string, PrimitiveKind>> members) {
    // Member ids are given from 0 in list order, each member a primitive type under the
    // TRY_CONSTRUCT1 flag: XYZ gets ids 0, 1, 2 for x, y, z, and XY gets ids 0, 1 for x, y.
    xtypes::CompleteStructType s;
    s.struct_flags = xtypes::IS_APPENDABLE;
    s.detail.type_name = "demo::Pose";
    std::uint32_t id = 0;
    for (auto& [name, kind] : members) {
        s.member_seq.push_back({id++, xtypes::TRY_CONSTRUCT1, TypeIdentifier::primitive(kind),
                                {name, {}, {}}});
    }
    return s;
}

// XY shares x and y with XYZ as Int32, and the first test expects that pair to match. X_DOUBLE_Y
// makes y Float64 against XYZ's Int32, and the second test expects that pair to be refused.
const auto XYZ = pose({{"x", PrimitiveKind::Int32}, {"y", PrimitiveKind::Int32},
                       {"z", PrimitiveKind::Int32}});
const auto XY = pose({{"x", PrimitiveKind::Int32}, {"y", PrimitiveKind::Int32}});
const auto X_DOUBLE_Y = pose({{"x", PrimitiveKind::Int32}, {"y", PrimitiveKind::Float64}});

// Polls every 10 ms until the limit, then checks once more after the deadline, so a condition that
// turns true during the last sleep still counts.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Writer and reader both name the type demo::Pose, so any match or refusal comes from the
// registered type objects rather than the type names.
UserWriterConfig writer_on(const std::string& topic) {
    UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = "demo::Pose";
    return c;
}

UserReaderConfig reader_on(const std::string& topic) {
    UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = "demo::Pose";
    return c;
}

TEST(EndpointTypes, AnAssignableRemoteTypeIsFetchedAndMatched) {
    auto a = DcpsRuntime::start(55, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(55, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto wt = (*a)->register_type({XYZ});
    auto rt = (*b)->register_type({XY});
    ASSERT_TRUE(wt.has_value() && rt.has_value()) << (wt ? rt.error() : wt.error()).debug();
    // The minimal type ids differ, so the match expected below cannot come from identical types,
    // only from assignability.
    ASSERT_NE(wt->minimal.typeid_with_size.type_id, rt->minimal.typeid_with_size.type_id);

    auto w = (*a)->register_user_writer_kind(writer_on("pose"), false);
    auto r = (*b)->register_user_reader_kind(reader_on("pose"), false);
    ASSERT_TRUE(w.has_value() && r.has_value());
    ASSERT_TRUE(eventually([&] {
        // r->first is the reader handle used for status queries; r->second is the queue that the
        // sample is popped from below.
        return (*a)->writer_status(*w).matched == 1 && (*b)->reader_status(r->first).matched == 1;
    }));
    // Each side learnt the other's type through type lookup to decide.
    EXPECT_TRUE((*b)->known_types().contains(wt->minimal.typeid_with_size.type_id));
    EXPECT_TRUE((*a)->known_types().contains(rt->minimal.typeid_with_size.type_id));
    // The announcement carries the TypeInformation.
    bool announced = false;
    // b's view of the remote writers: the pose writer's announced TypeInformation must decode to
    // exactly what a registered.
    for (const auto& p : (*b)->publications()) {
        if (p.topic_name != "pose" || !p.type_information) continue;
        auto info = xtypes::TypeInformation::from_bytes_le(*p.type_information);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(*info, *wt);
        announced = true;
    }
    EXPECT_TRUE(announced);

    // A sample sent end to end shows the match carries data, not just status.
    ASSERT_TRUE((*a)->write_user_sample_keyed(*w, common::as_bytes("pose")).has_value());
    auto s = r->second->pop(3000ms);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(std::string(s->body().begin(), s->body().end()), "pose");
    // A successful assignable match must leave both the incompatibility counter and the
    // inconsistent-topic counter at zero.
    EXPECT_EQ((*b)->reader_status(r->first).incompatible.total, 0);
    EXPECT_EQ((*a)->inconsistent_topics(), 0u);
}

TEST(EndpointTypes, AnUnassignableTypeIsRefusedCountedOnceAndPrintable) {
    auto a = DcpsRuntime::start(56, make_guid_prefix(), quick());
    auto b = DcpsRuntime::start(56, make_guid_prefix(), quick());
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_TRUE((*a)->register_type({XYZ}).has_value());
    auto rt = (*b)->register_type({X_DOUBLE_Y});
    ASSERT_TRUE(rt.has_value());
    auto w = (*a)->register_user_writer_kind(writer_on("pose"), false);
    auto r = (*b)->register_user_reader_kind(reader_on("pose"), false);
    ASSERT_TRUE(w.has_value() && r.has_value());
    ASSERT_TRUE(eventually([&] {
        return (*a)->writer_status(*w).incompatible.total > 0 &&
               (*b)->reader_status(r->first).incompatible.total > 0;
    }));
    // More discovery traffic does not count the same pair again.
    std::this_thread::sleep_for(500ms);
    for (const EndpointStatus& st : {(*a)->writer_status(*w), (*b)->reader_status(r->first)}) {
        EXPECT_EQ(st.matched, 0u);
        EXPECT_EQ(st.incompatible.total, 1);
        EXPECT_EQ(st.incompatible.last_policy, POLICY_TYPE);
    }
    // Each runtime counts the refused pair as one inconsistent topic, not one per side's endpoint
    // or per announcement.
    EXPECT_EQ((*a)->inconsistent_topics(), 1u);
    EXPECT_EQ((*b)->inconsistent_topics(), 1u);

    // What `halvora-dds types` does: the complete type of the remote reader, as IDL.
    std::optional<xtypes::TypeInformation> info;
    // a's view of b's reader supplies the TypeInformation whose complete type identifier is
    // requested next.
    for (const auto& s : (*a)->subscriptions()) {
        if (s.topic_name == "pose" && s.type_information)
            info = xtypes::TypeInformation::from_bytes_le(*s.type_information).value();
    }
    ASSERT_TRUE(info.has_value());
    (*a)->request_type((*b)->participant().participant_guid.prefix, *info);
    const TypeIdentifier complete = info->complete.typeid_with_size.type_id;
    ASSERT_TRUE(eventually([&] { return (*a)->known_types().contains(complete); }));
    // Rendering reads only known_types: the appendable flag becomes @appendable, Int32 prints as
    // long and Float64 as double.
    auto idl = xtypes::to_idl(complete, (*a)->known_types());
    ASSERT_TRUE(idl.has_value()) << idl.error().message();
    EXPECT_EQ(*idl,
              "module demo {\n"
              "    @appendable\n"
              "    struct Pose {\n"
              "        long x;\n"
              "        double y;\n"
              "    };\n"
              "};\n");
}

}  // namespace
}  // namespace halvora::dcps
