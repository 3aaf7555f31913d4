// Two Fast DDS participants authenticate with the builtin PKI-DH plugin, using a CA and
// certificates made by openssl for this run; their traffic on loopback is captured with
// tshark. Every generic message on the stateless endpoint and every identity token in their
// SPDP records is decoded by our codecs and compared field for field with tshark's dissection,
// and checked against the limits our decoders enforce.
//
// Needs root and a network namespace holding only loopback (scripts/netns.sh); skips otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "dds_security/token.hpp"
#include "pgm_tshark.hpp"
#include "rtps/datagram.hpp"
#include "rtps/participant_data.hpp"
#include "security_test_util.hpp"
#include "support.hpp"

namespace halvora::dds_security {
namespace {

using namespace std::chrono_literals;
using test_support::run_process;
using test_support::TempDir;

// A program running beside the test, its output in files.
class Background {
  public:
    Background(const std::vector<std::string>& argv, const std::string& out, const std::string& err)
        : out_(out), err_(err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0) ::_exit(127);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // The exit code, or -1 when it did not exit within `limit` (it is then killed).
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }
    bool started() const { return pid_ > 0; }

  private:
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string out_;
    std::string err_;
};

bool only_loopback() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        if (e.path().filename() != "lo") return false;
    }
    return !ec;
}

bool ok(const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    if (!r || r->exit_code != 0) {
        ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
                      << " failed: " << (r ? r->err : r.error());
        return false;
    }
    return true;
}

// A test CA and one EC P-256 certificate per participant, as the PKI-DH plugin wants them.
bool make_certificates(const TempDir& dir) {
    const std::string d = dir.path() + "/";
    if (!ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "1", "-subj",
             "/C=XX/O=Test/CN=Test CA"})) {
        return false;
    }
    for (const std::string name : {"pub", "sub"}) {
        if (!ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", d + name + ".key", "-out", d + name + ".csr", "-subj",
                 "/C=XX/O=Test/CN=" + name}) ||
            !ok({"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem", "-CAkey",
                 d + "ca.key", "-CAcreateserial", "-out", d + name + ".pem", "-days", "1"})) {
            return false;
        }
    }
    return true;
}

TEST(FastDdsSecurityInterop, HandshakeOfTwoFastDdsPeersDecodesFieldForFieldAsTsharkShowsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
    if (!only_loopback())
        GTEST_SKIP() << "run inside the test network namespace (scripts/netns.sh)";
    for (const char* tool : {"tshark", "openssl"}) {
        auto r = run_process({"sh", "-c", std::string("command -v ") + tool});
        if (!r || r->exit_code != 0) GTEST_SKIP() << tool << " missing";
    }

    TempDir dir;
    ASSERT_TRUE(make_certificates(dir));
    const std::string d = dir.path() + "/";
    const std::string pcap = d + "handshake.pcapng";

    // Only domain 57's ports (7400 + 250 x 57 and the 250 after): tests running beside this one
    // exchange generic messages of their own in other domains.
    Background capture({"tshark", "-n", "-i", "lo", "-f", "udp portrange 21650-21899", "-w", pcap},
                       d + "tshark.out", d + "tshark.err");
    ASSERT_TRUE(capture.started());
    for (int i = 0; i < 200 && capture.err().find("Capturing on") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(capture.err().find("Capturing on"), std::string::npos) << capture.err();
    // tshark says so when its capture process starts, a moment before packets are taken in; on a
    // loaded machine the first handshake messages were missed.
    std::this_thread::sleep_for(500ms);

    // A domain of its own, so that no other test's participants join in.
    const std::string domain = "57";
    Background sub({HALVORA_FASTDDS_SECURE_PEER, domain, d + "ca.pem", d + "sub.pem", d + "sub.key",
                    "1", "30"},
                   d + "sub.out", d + "sub.err");
    Background pub({HALVORA_FASTDDS_SECURE_PEER, domain, d + "ca.pem", d + "pub.pem", d + "pub.key",
                    "1", "30"},
                   d + "pub.out", d + "pub.err");
    const int pub_exit = pub.wait(45s);
    const int sub_exit = sub.wait(45s);
    std::this_thread::sleep_for(500ms);
    capture.signal(SIGINT);
    ASSERT_EQ(capture.wait(20s), 0) << capture.err();
    ASSERT_EQ(pub_exit, 0) << pub.out() << pub.err();
    ASSERT_EQ(sub_exit, 0) << sub.out() << sub.err();

    // Every generic message on the stateless endpoint.
    auto frames = testing::tshark_frames(pcap, "rtps.pgm && rtps.sm.wrEntityId == 0x000201c3",
                                         testing::generic_message_fields());
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_FALSE(frames->empty());
    std::set<std::string> classes;
    std::vector<ParticipantGenericMessage> messages;
    std::size_t largest_payload = 0;
    std::size_t largest_binary = 0;
    std::string largest_binary_name;
    for (const auto& frame : *frames) {
        SCOPED_TRACE("frame " + frame.number);
        auto samples = testing::generic_messages_in(frame.udp_payload);
        ASSERT_EQ(samples.size(), 1u);
        for (const auto& diff : testing::compare_generic_message(frame, samples[0])) {
            ADD_FAILURE() << diff;
        }
        ASSERT_TRUE(samples[0].message);
        const ParticipantGenericMessage& m = *samples[0].message;
        auto encoded = encode_generic_message(m);
        ASSERT_TRUE(encoded) << encoded.error().message();
        largest_payload = std::max(largest_payload, encoded->size());
        for (const auto& h : m.message_data) {
            classes.insert(h.class_id);
            for (const auto& p : h.binary_properties) {
                if (p.value.size() > largest_binary) {
                    largest_binary = p.value.size();
                    largest_binary_name = p.name;
                }
            }
        }
        messages.push_back(m);
    }
    EXPECT_TRUE(classes.contains("DDS:Auth:PKI-DH:1.0+Req"));
    EXPECT_TRUE(classes.contains("DDS:Auth:PKI-DH:1.0+Reply"));
    EXPECT_TRUE(classes.contains("DDS:Auth:PKI-DH:1.0+Final"));
    // The messages chain: each reply names the request it answers, the final names the reply.
    auto find_class = [&](const std::string& cls) {
        return std::find_if(messages.begin(), messages.end(), [&](const auto& m) {
            return m.message_data.size() == 1 && m.message_data[0].class_id == cls;
        });
    };
    auto req = find_class("DDS:Auth:PKI-DH:1.0+Req");
    auto reply = find_class("DDS:Auth:PKI-DH:1.0+Reply");
    auto fin = find_class("DDS:Auth:PKI-DH:1.0+Final");
    ASSERT_TRUE(req != messages.end() && reply != messages.end() && fin != messages.end());
    EXPECT_EQ(reply->related_message_identity, req->message_identity);
    EXPECT_EQ(fin->related_message_identity, reply->message_identity);
    EXPECT_LE(largest_binary, DataHolder::MAX_BINARY_VALUE);
    EXPECT_LE(largest_payload, ParticipantGenericMessage::MAX_SIZE + 4);
    std::cout << "handshake: " << frames->size() << " generic messages, largest payload "
              << largest_payload << " bytes, largest binary property '" << largest_binary_name
              << "' " << largest_binary << " bytes\n";
    RecordProperty("largest_payload", static_cast<int>(largest_payload));
    RecordProperty("largest_binary_property", static_cast<int>(largest_binary));

    // The identity token of each participant's SPDP record.
    auto spdp = testing::tshark_frames(pcap, "rtps.param.id == 0x1001", {"rtps.parameter_data"});
    ASSERT_TRUE(spdp) << spdp.error();
    ASSERT_FALSE(spdp->empty());
    std::set<std::string> subjects;
    for (const auto& frame : *spdp) {
        SCOPED_TRACE("frame " + frame.number);
        auto parsed = rtps::decode_datagram(common::ByteView(frame.udp_payload));
        ASSERT_TRUE(parsed);
        for (const auto& sm : parsed->submessages) {
            const auto* data = std::get_if<rtps::DataSubmessage>(&sm);
            if (data == nullptr ||
                data->writer_id != rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER) {
                continue;
            }
            auto participant =
                rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(data->serialized_payload.view());
            ASSERT_TRUE(participant);
            ASSERT_TRUE(participant->identity_token);
            const auto& raw = frame.fields.at("rtps.parameter_data");
            EXPECT_NE(std::find(raw.begin(), raw.end(), testing::hex(*participant->identity_token)),
                      raw.end());
            auto token = token::decode(*participant->identity_token);
            ASSERT_TRUE(token) << token.error().message();
            EXPECT_EQ(token->class_id, "DDS:Auth:PKI-DH:1.0");
            auto again = token::encode(*token);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *participant->identity_token);
            ASSERT_NE(token->property("dds.cert.sn"), nullptr);
            ASSERT_NE(token->property("dds.ca.sn"), nullptr);
            EXPECT_NE(token->property("dds.ca.sn")->value.find("CN=Test CA"), std::string::npos);
            subjects.insert(token->property("dds.cert.sn")->value);
        }
    }
    ASSERT_EQ(subjects.size(), 2u);
    EXPECT_NE(subjects.begin()->find("CN=pub"), std::string::npos);
    EXPECT_NE(std::next(subjects.begin())->find("CN=sub"), std::string::npos);
}

}  // namespace
}  // namespace halvora::dds_security
