// The captured Fast DDS handshake, read by tshark and by our codecs: every generic message and
// token agrees field for field.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "../dds_security/security_test_util.hpp"
#include "dds_security/token.hpp"
#include "pgm_tshark.hpp"
#include "rtps/participant_data.hpp"
#include "tshark_helper.hpp"

namespace halvora::dds_security {
namespace {

using testing::compare_generic_message;
using testing::generic_message_fields;
using testing::generic_messages_in;
using testing::tshark_frames;

// Reads the five captures in a fixed order. A missing file only records a failure and still pushes
// an empty entry, which then goes to the capture like the others.
std::vector<common::Bytes> fixture_datagrams() {
    std::vector<common::Bytes> out;
    for (const char* name : {"fastdds-spdp-identity-token.bin", "fastdds-handshake-request.bin",
                             "fastdds-handshake-reply.bin", "fastdds-handshake-final.bin",
                             "fastdds-secure-sedp-heartbeat.bin"}) {
        std::ifstream in(std::filesystem::path(HALVORA_FIXTURES_DIR) / "security" / name,
                         std::ios::binary);
        out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(out.back().empty()) << name;
    }
    return out;
}

// Every test in this fixture is skipped, not failed, when tshark or text2pcap is not installed.
class DdsSecurityTshark : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!rtps::testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap missing";
    }
};

// Only the three frames tshark marks as rtps.pgm are checked. Each must hold exactly one generic
// message from the two builtin writers, and every field mismatch becomes a separate failure, so
// one run lists them all.
TEST_F(DdsSecurityTshark, EveryCapturedGenericMessageAgreesFieldForField) {
    auto capture = rtps::testing::TsharkCapture::create(fixture_datagrams());
    ASSERT_TRUE(capture) << capture.error();
    auto frames = tshark_frames(capture->pcap(), "rtps.pgm", generic_message_fields());
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 3u) << "request, reply and final";
    for (const auto& frame : *frames) {
        SCOPED_TRACE("frame " + frame.number);
        auto samples = generic_messages_in(frame.udp_payload);
        ASSERT_EQ(samples.size(), 1u);
        for (const auto& diff : compare_generic_message(frame, samples[0]))
            ADD_FAILURE() << diff;
    }
}

TEST_F(DdsSecurityTshark, IdentityTokenOfTheSpdpRecordIsTheParameterTsharkShows) {
    auto capture = rtps::testing::TsharkCapture::create(fixture_datagrams());
    ASSERT_TRUE(capture) << capture.error();
    // Exactly one frame is expected to carry this parameter id: the SPDP record holding the
    // identity token.
    auto frames =
        tshark_frames(capture->pcap(), "rtps.param.id == 0x1001", {"rtps.parameter_data"});
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 1u);
    // tshark shows the bytes of the parameters it does not dissect: the identity token is one.
    const auto& raw_values = frames->at(0).fields.at("rtps.parameter_data");
    ASSERT_FALSE(raw_values.empty());

    auto payload = testing::first_data_payload(frames->at(0).udp_payload);
    ASSERT_TRUE(payload);
    auto participant = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(*payload);
    ASSERT_TRUE(participant);
    ASSERT_TRUE(participant->identity_token);
    // The token bytes found by our parameter-list parser must appear, in hex, among tshark's raw
    // parameter values. Re-encoding the decoded token must then give that same hex.
    const std::string token_hex = testing::hex(*participant->identity_token);
    EXPECT_NE(std::find(raw_values.begin(), raw_values.end(), token_hex), raw_values.end());
    auto token = token::decode(*participant->identity_token);
    ASSERT_TRUE(token) << token.error().message();
    auto again = token::encode(*token);
    ASSERT_TRUE(again);
    EXPECT_EQ(testing::hex(*again), token_hex);
}

}  // namespace
}  // namespace halvora::dds_security
