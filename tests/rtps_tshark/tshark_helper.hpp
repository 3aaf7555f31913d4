#pragma once
// Runs our encoded RTPS datagrams through tshark, an independent RTPS dissector: the datagrams
// are wrapped into a pcap of UDP frames with text2pcap, and tshark's verbose dissection, its
// expert findings and chosen fields are read back. For tests only; they carry the
// `integration` label because they run external programs.
//
//   auto capture = TsharkCapture::create({message_a, message_b});
//   ASSERT_TRUE(capture) << capture.error();
//   EXPECT_EQ(capture->findings(), "");  // no malformed packet, no expert warning or error
//   auto rows = capture->fields({"rtps.sm.wrEntityId", "rtps.sm.seqNumber"});
//   // rows->at(frame).at(field) == "0x000003c2" or "1,5" when a field occurs twice

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "support.hpp"

namespace halvora::rtps::testing {

using test_support::ProcessResult;
using test_support::run_process;

// True when both text2pcap and tshark can be run.
bool tshark_available();

class TsharkCapture {
  public:
    // Writes one UDP frame (127.0.0.1:src_port -> 127.0.0.1:dst_port) per datagram into a
    // pcap in a fresh temporary directory, removed again when the capture is destroyed.
    static Result<TsharkCapture, std::string> create(const std::vector<common::Bytes>& datagrams,
                                                     std::uint16_t src_port = 7410,
                                                     std::uint16_t dst_port = 7411);

    // `tshark -V`: the full dissection as text.
    Result<std::string, std::string> verbose() const;

    // Everything tshark flags at warning level or above (`-z expert,warn`), plus a note for
    // every frame whose dissection says "Malformed"; empty when the capture is clean.
    Result<std::string, std::string> findings() const;

    // `tshark -T fields`: one row per frame, one cell per requested field; a field that occurs
    // several times in a frame gives its values joined by commas, one that is absent "".
    Result<std::vector<std::vector<std::string>>, std::string> fields(
        const std::vector<std::string>& names) const;

    const std::filesystem::path& pcap() const { return pcap_; }

  private:
    explicit TsharkCapture(std::unique_ptr<test_support::TempDir> dir);
    Result<std::string, std::string> tshark(std::vector<std::string> args) const;

    std::unique_ptr<test_support::TempDir> dir_;
    std::filesystem::path pcap_;
};

}  // namespace halvora::rtps::testing
