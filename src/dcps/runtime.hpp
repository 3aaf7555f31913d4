#pragma once
// DcpsRuntime: this program's DDS domain participant. It owns the RTPS sockets, the discovery
// state and the threads that drive them: the SPDP multicast, metatraffic and user-data receive
// loops and the tick, timed by an event scheduler.
//
// The threads hold the runtime's shared state, never the DcpsRuntime handle itself: dropping the
// last handle (or calling shutdown) stops and joins every thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.hpp"
#include "common/result.hpp"
#include "dcps/builtin_topics.hpp"
#include "dcps/config.hpp"
#include "dcps/dds_security_hooks.hpp"
#include "dcps/error.hpp"
#include "dcps/ignore_filter.hpp"
#include "dcps/user_endpoints.hpp"
#include "discovery/spdp.hpp"
#include "discovery/wlp.hpp"
#include "rtps/participant_data.hpp"
#include "rtps/publication_data.hpp"
#include "rtps/subscription_data.hpp"
#include "rtps/types.hpp"
#include "transport/transport.hpp"
#include "xtypes/type_information.hpp"
#include "xtypes/type_registry.hpp"

namespace halvora::dcps {

// What discovery learnt; delivered on a runtime thread, in order, with no runtime lock held.
struct DiscoveryEvent {
    enum class Kind : std::uint8_t {
        ParticipantDiscovered,
        ParticipantLost,
        PublicationDiscovered,  // also when a known one is announced again with changes
        SubscriptionDiscovered,
        PublicationRemoved,
        SubscriptionRemoved,
    };
    Kind kind = Kind::ParticipantDiscovered;
    rtps::GuidPrefix participant;
    rtps::VendorId vendor;  // ParticipantDiscovered
    rtps::Guid endpoint;    // the four endpoint kinds
    std::optional<rtps::PublicationBuiltinTopicData> publication;
    std::optional<rtps::SubscriptionBuiltinTopicData> subscription;
};
using DiscoveryListener = std::function<void(const DiscoveryEvent&)>;

// Why a participant left our tables.
enum class ParticipantLossReason : std::uint8_t { Disposed, LeaseExpired };

struct RuntimeCore;

// What a user endpoint's matches and deliveries look like now.
struct EndpointStatus {
    std::size_t matched = 0;
    // Writers: matched readers that have not acknowledged the latest sample.
    std::size_t unacknowledged = 0;
    // Writers: samples the slowest reliable reader has not acknowledged.
    std::uint64_t outstanding = 0;
    // Writers: matched reliable readers, and those of them that have answered us at least once
    // (so they know this writer: what is written from now on reaches them).
    std::size_t reliable_matched = 0;
    std::size_t heard_from = 0;
    IncompatibleQosStatus incompatible;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    // Offered (writer) or requested (reader) deadline periods missed.
    std::uint64_t deadline_missed = 0;
    // Writer: lease periods without an assertion. Reader: times what it heard went silent for
    // a whole lease.
    std::uint64_t liveliness_lost = 0;
};

// User datagrams sent, by way: through the user transport, to a runtime of this process, or
// through a same-host ring; and those a full ring sent back to the network.
struct UserTraffic {
    std::uint64_t socket = 0;
    std::uint64_t in_process = 0;
    std::uint64_t same_host = 0;
    std::uint64_t same_host_fallback = 0;
};

// One same-host pair of a local and a remote endpoint (see dcps/same_host.hpp).
struct SameHostPair {
    rtps::Guid writer, reader;
    bool bound = false;        // its ring is open (else it failed: `reason`)
    bool reader_side = false;  // we read it (our reader) rather than write it
    bool attached = false;     // the reader side reads it: the writer uses it
    std::string reason;
};

class DcpsRuntime {
  public:
    // Binds the sockets, announces the participant and starts the threads. The participant
    // GUID is `guid_prefix` with entity id 00 00 01 C1. On failure nothing is left running or
    // bound. Errors (TransportError, BadParameter, PreconditionNotMet) carry fixed texts.
    [[nodiscard]] static Result<std::shared_ptr<DcpsRuntime>, DdsError> start(
        std::uint32_t domain_id, const rtps::GuidPrefix& guid_prefix, RuntimeConfig config,
        DiscoveryListener listener = {});

    DcpsRuntime(const DcpsRuntime&) = delete;
    DcpsRuntime& operator=(const DcpsRuntime&) = delete;
    ~DcpsRuntime();

    // Tells the other participants we are leaving, stops every thread and waits for them.
    // Idempotent.
    void shutdown();

    // Asks the tick to run now (coalesced: a burst of calls produces one extra tick).
    void raise_tick_wake();

    // A user writer (keyed: entity kind 02, else 03), announced and matched at once.
    [[nodiscard]] Result<rtps::EntityId, DdsError> register_user_writer_kind(
        UserWriterConfig config, bool keyed);
    // A user reader and the channel its samples arrive in.
    [[nodiscard]] Result<std::pair<rtps::EntityId, std::shared_ptr<SampleChannel>>, DdsError>
    register_user_reader_kind(UserReaderConfig config, bool keyed);
    // Writes one sample body (the serialized data without encapsulation header); a keyed
    // writer sends `key` inline as KEY_HASH (it must be the sample's key hash).
    // With Batching::MoreFollows the sample may wait for the next ones (see Batching).
    // Errors:
    //  - BadParameter "unknown writer entity id" (never registered, or removed meanwhile);
    //  - WireError "user writer encode";
    //  - Timeout "write: readers did not acknowledge within the blocking time": a KEEP_ALL
    //    writer's history is full of samples a reliable reader has not acknowledged, and none
    //    made room within the writer's max_blocking_time. Nothing was written and the call
    //    may be repeated (the bridge does, serving its broker link in between).
    [[nodiscard]] Result<void, DdsError> write_user_sample_keyed(
        const rtps::EntityId& writer, common::ByteView payload,
        const std::optional<rtps::KeyHash>& key = std::nullopt,
        const std::optional<rtps::Time>& timestamp = std::nullopt,
        Batching batching = Batching::SendNow);
    // Instance life cycle: a sample without payload that disposes (or unregisters) the
    // instance `key` names, carrying KEY_HASH and STATUS_INFO inline, numbered in the writer's
    // history like any sample (so reliable readers have it repaired). Readers of this runtime
    // and of others get a UserSample of kind Lifecycle with that key hash and change kind; a
    // durable writer stops keeping the instance for local readers that join later. A peer that
    // needs the key itself (Cyclone DDS, for keys longer than 16 bytes, whose key hash is an
    // MD5 digest) cannot tell the instance. The errors of write_user_sample_keyed, Timeout
    // included.
    [[nodiscard]] Result<void, DdsError> dispose_user_instance(
        const rtps::EntityId& writer, const rtps::KeyHash& key,
        const std::optional<rtps::Time>& timestamp = std::nullopt);
    [[nodiscard]] Result<void, DdsError> unregister_user_instance(
        const rtps::EntityId& writer, const rtps::KeyHash& key,
        const std::optional<rtps::Time>& timestamp = std::nullopt);
    // Removes a user endpoint: what its writes left open is sent, its record is disposed on
    // SEDP (remote peers unmatch it at once), its same-host pairs and local routes end, a
    // reader's channel is closed (what it holds can still be taken), and its id is unknown
    // from then on. Other endpoints may be used meanwhile. BadParameter "unknown writer entity
    // id" / "unknown reader entity id"; WireError when the dispose cannot be encoded (the
    // endpoint is gone all the same).
    [[nodiscard]] Result<void, DdsError> remove_user_writer(const rtps::EntityId& writer);
    [[nodiscard]] Result<void, DdsError> remove_user_reader(const rtps::EntityId& reader);
    // Sends what batched writes left waiting. BadParameter "unknown writer entity id".
    [[nodiscard]] Result<void, DdsError> flush_user_writer(const rtps::EntityId& writer);
    // Flow control for reliable writers: sends what is waiting, asks the readers that lag to
    // acknowledge, and waits until the slowest reliable reader has at most `max_outstanding`
    // samples unacknowledged, or `timeout` passes (false). BadParameter "unknown writer entity
    // id".
    [[nodiscard]] Result<bool, DdsError> wait_user_writer_outstanding(const rtps::EntityId& writer,
                                                                      std::size_t max_outstanding,
                                                                      common::Duration timeout);
    // Registers a type for the endpoints named after it: `objects` holds the complete
    // TypeObjects of the type and of everything it uses, each after what it uses, the type
    // itself last. Writers and readers of that type name registered afterwards announce its
    // TYPE_INFORMATION, match only remote endpoints whose announced type is assignable, and the
    // type lookup service answers for it. Returns the TypeInformation; BadParameter
    // "register_type: ..." when an object is missing or cannot be serialized.
    [[nodiscard]] Result<xtypes::TypeInformation, DdsError> register_type(
        const std::vector<xtypes::CompleteTypeObject>& objects);
    // Asks `participant` for the complete type `info` announces and everything it uses, until
    // known_types() holds them (the runtime retries while the participant is there).
    void request_type(const rtps::GuidPrefix& participant, const xtypes::TypeInformation& info);
    // A copy of every type this participant knows: its own and those it learnt.
    xtypes::TypeRegistry known_types() const;

    EndpointStatus writer_status(const rtps::EntityId& writer) const;
    EndpointStatus reader_status(const rtps::EntityId& reader) const;
    std::uint64_t inconsistent_topics() const;
    UserTraffic user_traffic() const;
    std::vector<SameHostPair> same_host_pairs() const;

    // Ignoring (DDS ignore_*; there is no way back): an ignored participant is forgotten and not
    // admitted again; ignored topics, publications and subscriptions are never matched, and
    // matches they had are removed. install_ignore_filter replaces the filter these add to.
    void install_ignore_filter(std::shared_ptr<IgnoreFilter> filter);
    void ignore_participant(const rtps::GuidPrefix& participant);
    void ignore_topic(const std::string& topic_name);
    void ignore_publication(const rtps::Guid& writer);
    void ignore_subscription(const rtps::Guid& reader);

    const rtps::ParticipantBuiltinTopicData& participant() const;
    std::uint32_t domain_id() const;
    // The discovered participants in GUID prefix order (never ourselves).
    std::vector<discovery::DiscoveredParticipant> participants() const;
    std::vector<rtps::PublicationBuiltinTopicData> publications() const;
    std::vector<rtps::SubscriptionBuiltinTopicData> subscriptions() const;
    // Our own participant in the same form.
    discovery::DiscoveredParticipant self_as_discovered_participant() const;
    // The builtin-topic sinks discovery pushes into (DCPSParticipant, DCPSTopic,
    // DCPSPublication, DCPSSubscription). They have one consumer: whoever takes their samples.
    std::shared_ptr<BuiltinSinks> builtin_sinks_snapshot() const;

    // Asserts our participant's MANUAL_BY_PARTICIPANT liveliness (a write on a writer of that
    // kind does it too): a pulse goes to the other participants.
    void assert_liveliness();
    // The latest liveliness pulse of each discovered participant that sent one.
    std::vector<std::pair<rtps::GuidPrefix, discovery::RemoteLiveliness>> remote_liveliness() const;
    std::uint64_t liveliness_pulses_sent() const;

    // Writes a generic message (a key exchange) on the volatile secure writer: it reaches, in
    // order and reliably, every peer whose volatile secure reader is matched. PreconditionNotMet
    // "no security stack installed"; WireError with the encoder's or the writer's text.
    [[nodiscard]] Result<void, DdsError> write_volatile_secure(
        const dds_security::ParticipantGenericMessage& message);
    SecurityStatus security_status() const;

    // What our SEDP writers hold for late joiners and repairs: one record per endpoint of ours,
    // and the removals not yet acknowledged by every matched participant.
    struct SedpHistory {
        std::size_t publications = 0;
        std::size_t subscriptions = 0;
        std::size_t removals = 0;
    };
    SedpHistory sedp_history() const;
    std::uint64_t spdp_announcements_sent() const;
    std::uint64_t tick_iterations() const;
    // Names of the runtime threads still running (for tests of the life cycle).
    std::size_t running_threads() const;

  private:
    explicit DcpsRuntime(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<RuntimeCore> core_;
};

// The locator to announce for a socket bound to `locator`: an unspecified IPv4 address becomes
// `interface_addr`, else the host's outbound address, else 127.0.0.1; an unspecified IPv6
// address becomes ::1.
rtps::Locator announce_locator(const rtps::Locator& locator, const Ipv4& interface_addr);

// The user-data transport of one kind. UDPv4 and UDPv6 are built here; the other kinds fail
// with TransportError until their transports exist.
[[nodiscard]] Result<std::shared_ptr<transport::Transport>, DdsError> select_user_transport(
    UserTransportKind kind, const rtps::GuidPrefix& guid_prefix, std::uint32_t domain_id,
    const Ipv4& interface_addr);

// SCHED_FIFO priority and CPU affinity for the calling thread; failures are reported on
// standard error ("hlvr[<label>]: ...") and ignored.
void apply_thread_tuning(const std::string& label, std::optional<std::int32_t> rt_priority,
                         const std::optional<std::vector<std::size_t>>& cpus);

// A GUID prefix unique per host and process start: vendor 01 F0, four bytes of host identity,
// the process id and a per-process sequence mixed with the start time.
rtps::GuidPrefix make_guid_prefix();

// Ports of the well-known mapping (PB 7400, DG 250, PG 2, d0 0, d1 10); nullopt past 65535.
std::optional<std::uint16_t> spdp_multicast_port(std::uint32_t domain_id);
std::optional<std::uint16_t> metatraffic_unicast_port(std::uint32_t domain_id,
                                                      std::uint32_t participant_index);

// The SPDP multicast port of `domain_id`, or the error start() fails with when the domain's
// ports do not fit: BadParameter "domain_id too large for SPDP port mapping".
[[nodiscard]] Result<std::uint16_t, DdsError> check_domain_id(std::uint32_t domain_id);

}  // namespace halvora::dcps
