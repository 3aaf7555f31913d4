// A black-box DDS peer on eProsima Fast DDS (Debian's libfastrtps-dev, C++ DDS API). See
// peer_options.hpp for the command line, shared with cyclone_peer.

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <cstring>
#include <memory>
#include <string>

#include "benchPubSubTypes.h"
#include "peer_options.hpp"

namespace halvora::interop {
namespace {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

// Hex of the 12-byte GUID prefix, the same bytes the Cyclone peer cuts from its GUID.
std::string prefix_hex(const rtps::GuidPrefix_t& p) { return to_hex(p.value, sizeof p.value); }

// Prefix followed by the 4-byte entity id, 16 bytes in all like Cyclone's GUID, so writer and
// reader lines have one shape across both stacks.
std::string guid_hex(const rtps::GUID_t& g) {
    return prefix_hex(g.guidPrefix) + to_hex(g.entityId.value, sizeof g.entityId.value);
}

// Same words as the Cyclone peer, so both observers print identical lines for one remote writer.
const char* durability_text(dds::DurabilityQosPolicyKind k) {
    switch (k) {
        case dds::VOLATILE_DURABILITY_QOS: return "volatile";
        case dds::TRANSIENT_LOCAL_DURABILITY_QOS: return "transient-local";
        case dds::TRANSIENT_DURABILITY_QOS: return "transient";
        case dds::PERSISTENT_DURABILITY_QOS: return "persistent";
    }
    return "unknown";
}

// Works on the discovered writer's or reader's QoS alike, through their m_reliability and
// m_durability members; the reliability word ends in a space for the durability word that follows.
template <typename Qos>
std::string qos_text(const Qos& q) {
    return std::string(q.m_reliability.kind == dds::RELIABLE_RELIABILITY_QOS ? "reliable "
                                                                              : "best-effort ") +
           durability_text(q.m_durability.kind);
}

// One object serves as listener for both the writer and the reader, printing the same matched
// lines as the Cyclone peer.
class MatchListener final : public dds::DataWriterListener, public dds::DataReaderListener {
  public:
    void on_publication_matched(dds::DataWriter*, const dds::PublicationMatchedStatus& st) override {
        if (st.current_count_change != 0) emit(stderr, "matched " + std::to_string(st.current_count));
    }
    void on_subscription_matched(dds::DataReader*,
                                 const dds::SubscriptionMatchedStatus& st) override {
        if (st.current_count_change != 0) emit(stderr, "matched " + std::to_string(st.current_count));
    }
    void on_liveliness_changed(dds::DataReader*, const dds::LivelinessChangedStatus& st) override {
        emit_liveliness(st.alive_count, st.not_alive_count);
    }
};

// Prints remote participants and endpoints once watching starts. Fast DDS reports only remote
// entities here, from its own threads.
class DiscoveryListener final : public dds::DomainParticipantListener {
  public:
    // Atomic because Fast DDS reads them from its own threads.
    std::atomic<bool> participants{false};
    std::atomic<bool> endpoints{false};

    // A removed participant, reported when its dispose arrives, and a dropped one, reported when
    // its lease runs out, both print "lost"; other statuses print nothing.
    void on_participant_discovery(dds::DomainParticipant*,
                                  rtps::ParticipantDiscoveryInfo&& info) override {
        if (!participants) return;
        const std::string prefix = prefix_hex(info.info.m_guid.guidPrefix);
        switch (info.status) {
            case rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
                emit(stdout, "participant " + prefix);
                break;
            case rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
            case rtps::ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
                emit(stdout, "lost " + prefix);
                break;
            default: break;
        }
    }

    // Only discovery and removal print; any other writer status is ignored. The text follows the
    // Cyclone peer's "writer <guid> topic … type … <qos>" and "lost writer <guid>" forms.
    void on_publisher_discovery(dds::DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override {
        if (!endpoints) return;
        const auto& d = info.info;
        if (info.status == rtps::WriterDiscoveryInfo::DISCOVERED_WRITER)
            emit(stdout, "writer " + guid_hex(d.guid()) + " topic " + d.topicName().c_str() +
                             " type " + d.typeName().c_str() + " " + qos_text(d.m_qos));
        else if (info.status == rtps::WriterDiscoveryInfo::REMOVED_WRITER)
            emit(stdout, "lost writer " + guid_hex(d.guid()));
    }

    // Readers get the same treatment as writers, with "reader" in place of "writer".
    void on_subscriber_discovery(dds::DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override {
        if (!endpoints) return;
        const auto& d = info.info;
        if (info.status == rtps::ReaderDiscoveryInfo::DISCOVERED_READER)
            emit(stdout, "reader " + guid_hex(d.guid()) + " topic " + d.topicName().c_str() +
                             " type " + d.typeName().c_str() + " " + qos_text(d.m_qos));
        else if (info.status == rtps::ReaderDiscoveryInfo::REMOVED_READER)
            emit(stdout, "lost reader " + guid_hex(d.guid()));
    }
};

class FastddsStack final : public PeerStack {
  public:
    // The participant role prints participants only; the endpoints role prints participants and
    // endpoints.
    explicit FastddsStack(const Options& o) {
        // Printing is on from the start: Fast DDS reports each discovery once, and a peer that
        // is found while the participant is being created would otherwise go unprinted.
        discovery_.participants = o.role == Role::participant || o.role == Role::endpoints;
        discovery_.endpoints = o.role == Role::endpoints;
        dds::DomainParticipantQos pq = dds::PARTICIPANT_QOS_DEFAULT;
        // UDP on 127.0.0.1 only. Without this, two Fast DDS processes on one host would carry
        // user data over shared memory, which is invisible to any other stack and to captures.
        pq.transport().use_builtin_transports = false;
        auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
        udp->interfaceWhiteList.emplace_back("127.0.0.1");
        pq.transport().user_transports.push_back(udp);
        // Discovery callbacks arrive whatever the mask; no other status goes to this listener.
        participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
            static_cast<dds::DomainId_t>(o.domain), pq, &discovery_, dds::StatusMask::none());
    }
    // Contained entities go first; Fast DDS refuses to delete a participant that still has
    // children. A failed creation leaves nothing to delete.
    ~FastddsStack() override {
        if (participant_ == nullptr) return;
        participant_->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
    FastddsStack(const FastddsStack&) = delete;
    FastddsStack& operator=(const FastddsStack&) = delete;

    // main checks this before run_peer, since every other member dereferences participant_.
    bool ok() const { return participant_ != nullptr; }

    std::array<std::uint8_t, 12> guid_prefix() override {
        std::array<std::uint8_t, 12> out{};
        std::memcpy(out.data(), participant_->guid().guidPrefix.value, out.size());
        return out;
    }

    // Each call makes its own publisher. Data sharing is switched off so that samples go over the
    // UDP transport chosen in the constructor.
    bool create_writer(const Options& o) override {
        if (!create_topic(o)) return false;
        dds::Publisher* pub = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        if (pub == nullptr) return fail("create_publisher");
        dds::DataWriterQos q = dds::DATAWRITER_QOS_DEFAULT;
        apply(o, q);
        q.data_sharing().off();
        writer_ = pub->create_datawriter(topic_, q, &match_);
        // fail prints and returns false, so this yields false exactly when the writer is null.
        return writer_ != nullptr || fail("create_datawriter");
    }

    // 0 when the status cannot be read.
    int matched_readers() override {
        dds::PublicationMatchedStatus st;
        if (writer_->get_publication_matched_status(st) != ReturnCode::RETCODE_OK) return 0;
        return st.current_count;
    }

    // The payload bytes are copied into the message object; the sample type follows keyed_, which
    // create_topic set.
    bool write(std::uint32_t id, const std::vector<std::uint8_t>& payload) override {
        if (keyed_) {
            bench::KeyedMsg m;
            m.id(id);
            m.payload(payload);
            return writer_->write(&m);
        }
        bench::Msg m;
        m.payload(payload);
        return writer_->write(&m);
    }

    // Milliseconds become whole seconds plus nanoseconds: 2500 ms gives 2 s and 500000000 ns.
    bool wait_for_acks(std::chrono::milliseconds timeout) override {
        const auto ms = timeout.count();
        const eprosima::fastrtps::Duration_t d(static_cast<std::int32_t>(ms / 1000),
                                               static_cast<std::uint32_t>(ms % 1000) * 1000000u);
        return writer_->wait_for_acknowledgments(d) == ReturnCode::RETCODE_OK;
    }

    bool assert_liveliness() override {
        return participant_->assert_liveliness() == ReturnCode::RETCODE_OK;
    }

    bool create_reader(const Options& o) override {
        if (!create_topic(o)) return false;
        dds::Subscriber* sub = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        if (sub == nullptr) return fail("create_subscriber");
        dds::DataReaderQos q = dds::DATAREADER_QOS_DEFAULT;
        apply(o, q);
        q.data_sharing().off();
        reader_ = sub->create_datareader(topic_, q, &match_);
        return reader_ != nullptr || fail("create_datareader");
    }

    // Waits up to timeout for unread data, then takes one sample at a time into reused message
    // objects until no sample is left. Samples without valid data are skipped, and unlike the
    // Cyclone peer no instance-state lines are printed here.
    void take(std::chrono::milliseconds timeout,
              std::vector<std::vector<std::uint8_t>>& out) override {
        const auto ms = timeout.count();
        reader_->wait_for_unread_message(eprosima::fastrtps::Duration_t(
            static_cast<std::int32_t>(ms / 1000), static_cast<std::uint32_t>(ms % 1000) * 1000000u));
        dds::SampleInfo info;
        bench::Msg m;
        bench::KeyedMsg km;
        for (;;) {
            void* sample = keyed_ ? static_cast<void*>(&km) : static_cast<void*>(&m);
            if (reader_->take_next_sample(sample, &info) != ReturnCode::RETCODE_OK) return;
            if (!info.valid_data) continue;
            out.push_back(keyed_ ? km.payload() : m.payload());
        }
    }

    // The listener flags were already set in the constructor, so there is nothing to start.
    bool watch_discovery(bool) override { return true; }  // printing is on since creation

    // Discovery lines come from DiscoveryListener on Fast DDS's threads, so polling only waits out
    // the timeout.
    void poll_discovery(std::chrono::milliseconds timeout) override {
        sleep_until(std::chrono::steady_clock::now() + timeout);
    }

  private:
    using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

    // Always false, which lets callers write `ptr != nullptr || fail(...)`.
    static bool fail(const char* what) {
        emit(stderr, std::string("error: ") + what + " failed");
        return false;
    }

    // TypeSupport takes over the heap-allocated type object. The type must be registered under the
    // participant before a topic can name it.
    bool create_topic(const Options& o) {
        keyed_ = o.keyed;
        dds::TypeSupport type(o.keyed ? static_cast<dds::TopicDataType*>(new bench::KeyedMsgPubSubType())
                                      : static_cast<dds::TopicDataType*>(new bench::MsgPubSubType()));
        if (type.register_type(participant_) != ReturnCode::RETCODE_OK) return fail("register_type");
        topic_ = participant_->create_topic(o.topic, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        return topic_ != nullptr || fail("create_topic");
    }

    // One template for writer and reader QoS, mirroring the Cyclone peer's endpoint_qos.
    template <typename Qos>
    static void apply(const Options& o, Qos& q) {
        q.reliability().kind =
            o.reliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
        q.durability().kind =
            o.transient_local ? dds::TRANSIENT_LOCAL_DURABILITY_QOS : dds::VOLATILE_DURABILITY_QOS;
        if (o.lease_ms > 0 || o.manual_liveliness) {
            q.liveliness().kind = o.manual_liveliness ? dds::MANUAL_BY_PARTICIPANT_LIVELINESS_QOS
                                                      : dds::AUTOMATIC_LIVELINESS_QOS;
            // Without a lease the default lease duration stays, also under manual liveliness.
            if (o.lease_ms > 0) {
                q.liveliness().lease_duration = eprosima::fastrtps::Duration_t(
                    static_cast<std::int32_t>(o.lease_ms / 1000),
                    static_cast<std::uint32_t>(o.lease_ms % 1000) * 1000000u);
                // Fast DDS asserts at this period; it must stay below the lease.
                q.liveliness().announcement_period = eprosima::fastrtps::Duration_t(
                    static_cast<std::int32_t>(o.lease_ms / 4000),
                    static_cast<std::uint32_t>(o.lease_ms / 4 % 1000) * 1000000u);
            }
        }
        // Keep-all leaves the default depth untouched.
        if (o.depth > 0) {
            q.history().kind = dds::KEEP_LAST_HISTORY_QOS;
            q.history().depth = o.depth;
        } else {
            q.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        }
    }

    // The listeners are members, so they are still alive while the destructor body deletes the
    // participant that calls them.
    DiscoveryListener discovery_;
    MatchListener match_;
    dds::DomainParticipant* participant_ = nullptr;
    dds::Topic* topic_ = nullptr;
    dds::DataWriter* writer_ = nullptr;
    dds::DataReader* reader_ = nullptr;
    bool keyed_ = false;
};

}  // namespace
}  // namespace halvora::interop

// Option errors and a failed participant both end with 1; otherwise run_peer's result is the exit
// status.
int main(int argc, char** argv) {
    using namespace halvora::interop;
    const auto options = parse_options(argc, argv);
    if (!options) return 1;
    install_stop_handlers();
    FastddsStack stack(*options);
    if (!stack.ok()) {
        emit(stderr, "error: create_participant failed");
        return 1;
    }
    return run_peer(stack, *options);
}
