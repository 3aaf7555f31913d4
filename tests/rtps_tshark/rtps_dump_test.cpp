/*
 * Runs the rtps-dump tool over every fixture capture in the fixture index and checks its output
 * against the index, then checks how it reports a cut and a missing file. For each input the tool
 * prints one unindented line with the path, a status and the submessage kinds, then one line
 * indented by two spaces for each discovery record inside. The expected kinds come from each
 * fixture's submessage ids through kind_of, and the expected records come from its description
 * text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../rtps/wire_test_util.hpp"
#include "tshark_helper.hpp"

namespace halvora::rtps {
namespace {

namespace fs = std::filesystem;

// Names as the tool prints them in its kinds list; any other id is expected as "Unknown".
const char* kind_of(std::uint8_t id) {
    switch (id) {
        case 0x15:
            return "Data";
        case 0x16:
            return "DataFrag";
        case 0x07:
            return "Heartbeat";
        case 0x13:
            return "HeartbeatFrag";
        case 0x06:
            return "AckNack";
        case 0x12:
            return "NackFrag";
        case 0x08:
            return "Gap";
        case 0x0C:
            return "InfoSource";
        case 0x0F:
            return "InfoReply";
        case 0x09:
            return "InfoTimestamp";
        case 0x0E:
            return "InfoDestination";
        default:
            return "Unknown";  // vendor submessages; no capture has RTPS 2.5
    }
}

class RtpsDump : public ::testing::Test {
  protected:
    fs::path tool() const { return fs::path(HALVORA_BINARY_DIR) / "bin" / "rtps-dump"; }
    test_support::TempDir dir_;
};

TEST_F(RtpsDump, PrintsEveryCapturedDatagramAndTheDiscoveryRecordsInside) {
    auto rows = testing::load_fixture_index();
    // Guards against a short index, which would let the loops below pass on almost nothing.
    ASSERT_GT(rows.size(), 500u);
    std::vector<std::string> argv{tool().string()};
    for (const auto& r : rows)
        argv.push_back((testing::fixtures_dir() / r.file).string());
    auto run = testing::run_process(argv);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->err;

    // Lines of each file: its own line, then the indented record lines.
    std::map<std::string, std::vector<std::string>> by_file;
    std::istringstream lines(run->out);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (line.starts_with("  ")) {
            by_file[current].push_back(line);
        } else {
            // A header line holds the path before the first ": "; that path becomes the key under
            // which the following indented record lines are filed.
            current = line.substr(0, line.find(": "));
            by_file[current].push_back(line);
        }
    }
    // There must be one key per fixture, so a missing header line or two fixtures under one path
    // changes the count.
    ASSERT_EQ(by_file.size(), rows.size());
    int participants = 0, publications = 0, subscriptions = 0, disposes = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        const auto& out = by_file[(testing::fixtures_dir() / r.file).string()];
        ASSERT_FALSE(out.empty());
        std::string kinds;
        for (auto id : r.submessage_ids)
            kinds += std::string(kinds.empty() ? "" : ",") + kind_of(id);
        EXPECT_EQ(out[0], (testing::fixtures_dir() / r.file).string() + ": ok " +
                              std::to_string(r.submessage_ids.size()) + " submessages: " + kinds);
        // One record line per discovery DATA the capture names.
        std::vector<std::string> expected;
        std::istringstream parts(r.description);
        std::string part;
        while (std::getline(parts, part, ';')) {
            // A part with "[DU" expects the dispose form; e.g. one containing DATA(w) and [DU
            // expects "SEDP publication dispose", and parts without DATA(p), DATA(w) or DATA(r)
            // add nothing.
            const bool dispose = part.find("[DU") != std::string::npos;
            const char* label = part.find("DATA(p)") != std::string::npos   ? "SPDP participant"
                                : part.find("DATA(w)") != std::string::npos ? "SEDP publication"
                                : part.find("DATA(r)") != std::string::npos ? "SEDP subscription"
                                                                            : nullptr;
            if (label) expected.push_back(std::string(label) + (dispose ? " dispose" : ""));
        }
        // out[0] is the header, so the record lines must match the expected records in both number
        // and order.
        ASSERT_EQ(out.size() - 1, expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::string& got = out[i + 1];
            SCOPED_TRACE(got);
            const bool dispose = expected[i].ends_with(" dispose");
            EXPECT_TRUE(
                got.starts_with("  " + expected[i].substr(0, expected[i].find(" dispose"))));
            if (dispose) {
                EXPECT_TRUE(got.ends_with("disposed or unregistered"));
                EXPECT_EQ(got.find("(no key)"), std::string::npos);
                ++disposes;
            } else if (expected[i] == "SPDP participant") {
                // GUID prefix and vendor as the header says; at least one locator.
                EXPECT_NE(got.find(r.source_impl == "cyclone" ? " vendor 01.10 locators: "
                                                              : " vendor 01.0f locators: "),
                          std::string::npos);
                EXPECT_NE(got.find("udpv4:127.0.0.1:"), std::string::npos);
                ++participants;
            } else {
                // Every SEDP endpoint in the fixtures is expected on this topic and type.
                EXPECT_NE(got.find(" topic \"bench/Msg\" type \"bench::Msg\" reliability "),
                          std::string::npos);
                ++(expected[i] == "SEDP publication" ? publications : subscriptions);
            }
        }
    }
    // Minimum counts make sure each record kind actually occurred, not just that every file
    // matched.
    EXPECT_GT(participants, 100);
    EXPECT_GT(publications, 5);
    EXPECT_GT(subscriptions, 5);
    EXPECT_GT(disposes, 20);
}

TEST_F(RtpsDump, ReportsFilesThatDoNotDecodeAndExitsWithOne) {
    auto good = testing::fixtures_dir() / "cyclone-heartbeat-001.bin";
    auto bytes = testing::read_file(good);
    ASSERT_TRUE(bytes.has_value());
    // INFO_DST cut short
    const fs::path cut = dir_.write("cut.bin", common::as_text(common::ByteView(*bytes).first(30)));
    const fs::path missing = dir_.file("missing.bin");
    auto run =
        testing::run_process({tool().string(), good.string(), cut.string(), missing.string()});
    ASSERT_TRUE(run.has_value()) << run.error();
    // The exit code is 1 once any file fails, yet every file is still reported, in argument order.
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->out,
              good.string() + ": ok 4 submessages: InfoDestination,Heartbeat,Heartbeat,Heartbeat\n" +
                  cut.string() + ": error unexpected end of data: needed 12 bytes at offset 24\n" +
                  missing.string() + ": error cannot read the file\n");
}

}  // namespace
}  // namespace halvora::rtps
