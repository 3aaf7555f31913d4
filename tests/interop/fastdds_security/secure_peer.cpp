// A Fast DDS participant with the builtin PKI-DH authentication plugin, for the interop tests:
// it joins a domain over UDPv4 on 127.0.0.1 only (no shared memory, no other interface), waits
// until it has authenticated `peers` other participants, lingers a moment so that its last
// handshake message is not cut off, and exits 0; 1 on timeout or set-up failure, 2 when a peer
// failed authentication.
//
//   fastdds_secure_peer <domain> <ca.pem> <cert.pem> <key.pem> [peers=1] [timeout_s=20]
//
// Built only when Fast DDS is found. Only Fast DDS's public API is used.

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::ParticipantAuthenticationInfo;

namespace {

class Listener : public DomainParticipantListener {
  public:
    void onParticipantAuthentication(DomainParticipant*,
                                     ParticipantAuthenticationInfo&& info) override {
        if (info.status == ParticipantAuthenticationInfo::AUTHORIZED_PARTICIPANT) {
            std::printf("authenticated\n");
            ++authorized;
        } else {
            std::printf("unauthorized\n");
            ++unauthorized;
        }
        std::fflush(stdout);
    }

    std::atomic<int> authorized{0};
    std::atomic<int> unauthorized{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s <domain> <ca.pem> <cert.pem> <key.pem> [peers] [timeout_s]\n",
                     argv[0]);
        return 1;
    }
    const int domain = std::atoi(argv[1]);
    const int peers = argc > 5 ? std::atoi(argv[5]) : 1;
    const int timeout_s = argc > 6 ? std::atoi(argv[6]) : 20;
    auto file = [](const char* path) { return std::string("file://") + path; };

    DomainParticipantQos qos = PARTICIPANT_QOS_DEFAULT;
    auto& props = qos.properties().properties();
    props.emplace_back("dds.sec.auth.plugin", "builtin.PKI-DH");
    props.emplace_back("dds.sec.auth.builtin.PKI-DH.identity_ca", file(argv[2]));
    props.emplace_back("dds.sec.auth.builtin.PKI-DH.identity_certificate", file(argv[3]));
    props.emplace_back("dds.sec.auth.builtin.PKI-DH.private_key", file(argv[4]));

    // Loopback only, and no shared-memory transport: the handshake must travel over UDP where
    // the test can capture it.
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.push_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
    qos.transport().use_builtin_transports = false;

    Listener listener;
    DomainParticipant* participant = DomainParticipantFactory::get_instance()->create_participant(
        domain, qos, &listener, StatusMask::none());
    if (participant == nullptr) {
        std::fprintf(stderr, "create_participant failed\n");
        return 1;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        if (listener.unauthorized > 0) {
            status = 2;
            break;
        }
        if (listener.authorized >= peers) {
            status = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The side that sends the final message learns of success first; give it time to reach
    // the other side, which keeps resending its reply until it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    DomainParticipantFactory::get_instance()->delete_participant(participant);
    if (status == 1) std::fprintf(stderr, "timed out waiting for authentication\n");
    return status;
}
