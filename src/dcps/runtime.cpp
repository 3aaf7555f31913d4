/*
 * Starts and stops a DDS domain participant, and holds the helpers its start needs: port mapping,
 * locator announcement, GUID prefix creation, thread tuning and user-transport selection. start()
 * fills a shared RuntimeCore in a fixed order: sockets, user transport legs, participant data,
 * security, discovery endpoints, then in-process registration. Only after that does it spawn the
 * receive and tick threads, each capturing a raw pointer to the core. A guard stops and joins
 * those threads when a later step fails. The DcpsRuntime handle only owns the core; its queries
 * copy state out under the core's mutexes or read its atomic counters, and shutdown or the
 * destructor sends the dispose and joins the threads.
 */
#include "dcps/runtime.hpp"

#include "dcps/phase_timing.hpp"
#include "dcps/runtime_core_internal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "common/fnv.hpp"
#include "dcps/registry.hpp"
#include "discovery/sedp.hpp"
#include "discovery/wlp.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/thread.hpp"
#include "rtps/datagram.hpp"
#include "transport/layered.hpp"
#include "transport/shm_user.hpp"
#include "transport/tcp.hpp"
#include "transport/udp.hpp"

namespace halvora::dcps {

// ---- helpers ----------------------------------------------------------------------------------

std::optional<std::uint16_t> spdp_multicast_port(std::uint32_t domain_id) {
    // The 64-bit arithmetic keeps a large domain id from wrapping before the range check. Domain 0
    // gives 7400 and domain 232 gives 65400; domain 233 gives 65650, which is rejected.
    const std::uint64_t port = 7400 + 250ull * domain_id;
    if (port >= 65536) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Turns the nullopt of spdp_multicast_port into the BadParameter error that start() returns
// unchanged.
Result<std::uint16_t, DdsError> check_domain_id(std::uint32_t domain_id) {
    const auto port = spdp_multicast_port(domain_id);
    if (!port)
        return unexpected(DdsError::bad_parameter("domain_id too large for SPDP port mapping"));
    return *port;
}

std::optional<std::uint16_t> metatraffic_unicast_port(std::uint32_t domain_id,
                                                      std::uint32_t participant_index) {
    // Two ports per participant index. Domain 0 gives 7410 for index 0 and 7412 for index 1;
    // domain 232 overflows at index 63 (7410 + 58000 + 126 = 65536).
    const std::uint64_t port = 7410 + 250ull * domain_id + 2ull * participant_index;
    if (port >= 65536) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

Locator announce_locator(const Locator& locator, const Ipv4& interface_addr) {
    // UDP and TCP IPv4 locators both keep their address in the last four of the sixteen address
    // bytes, as copied below.
    const bool v4 =
        locator.kind == rtps::LocatorKind::UdpV4 || locator.kind == rtps::LocatorKind::Tcpv4;
    const bool v6 =
        locator.kind == rtps::LocatorKind::UdpV6 || locator.kind == rtps::LocatorKind::Tcpv6;
    const std::array<std::uint8_t, 16> zero{};
    if (v4) {
        Ipv4 ip{};
        std::memcpy(ip.data(), locator.address.data() + 12, 4);
        if (ip != Ipv4{}) return locator;
        Ipv4 chosen = interface_addr;
        if (chosen == Ipv4{}) {
            // This value stays when neither the interface nor the probe yields an address.
            chosen = {127, 0, 0, 1};
            // The address the host would send from: connect a UDP socket (nothing is sent).
            platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in probe{};
            probe.sin_family = AF_INET;
            probe.sin_port = htons(7);
            ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
            // Connecting a datagram socket only makes the kernel pick a route and a source
            // address, which getsockname then reads. A failure at any step, or a zero result,
            // leaves 127.0.0.1.
            if (s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
                sockaddr_in local{};
                socklen_t len = sizeof local;
                if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                    local.sin_addr.s_addr != 0) {
                    std::memcpy(chosen.data(), &local.sin_addr, 4);
                }
            }
        }
        Locator out = locator;
        // Only the address bytes change; the kind and port stay those of the bound socket.
        std::memcpy(out.address.data() + 12, chosen.data(), 4);
        return out;
    }
    // An IPv6 locator with any nonzero address, and every other kind, is returned untouched.
    if (v6 && locator.address == zero) {
        Locator out = locator;
        // The all-zero address with its last byte set to 1 is ::1.
        out.address[15] = 1;
        return out;
    }
    return locator;
}

Result<std::shared_ptr<transport::Transport>, DdsError> select_user_transport(
    UserTransportKind kind, const GuidPrefix& guid_prefix, std::uint32_t domain_id,
    const Ipv4& interface_addr, const std::shared_ptr<telemetry::Registry>& metrics) {
    // Each case returns, so the code after the switch is reached only for a kind it does not
    // handle.
    switch (kind) {
        case UserTransportKind::UdpV4: {
            auto t = transport::UdpTransport::bind_v4(interface_addr, 0, metrics);
            if (!t) return unexpected(DdsError::transport("user unicast bind (UDPv4)"));
            // Every UDP leg gets RECV_TIMEOUT; if setting it fails, the whole selection fails
            // rather than returning a socket without it.
            if (!transport::UdpTransport::with_timeout(**t, RECV_TIMEOUT)) {
                return unexpected(DdsError::transport("user unicast set_timeout (UDPv4)"));
            }
            return std::shared_ptr<transport::Transport>(*t);
        }
        case UserTransportKind::UdpV6: {
            // UDPv6 reads its settings from the environment and binds the unspecified address, so
            // interface_addr plays no part here.
            auto udp_config = transport::UdpTransportConfig::from_env();
            udp_config.metrics = metrics;
            auto t = transport::UdpTransport::bind_v6_with_config({}, 0, udp_config);
            if (!t) return unexpected(DdsError::transport("user unicast bind (UDPv6)"));
            if (!transport::UdpTransport::with_timeout(**t, RECV_TIMEOUT)) {
                return unexpected(DdsError::transport("user unicast set_timeout (UDPv6)"));
            }
            return std::shared_ptr<transport::Transport>(*t);
        }
        case UserTransportKind::TcpV4:
        case UserTransportKind::TcpV6: {
            const bool v4 = kind == UserTransportKind::TcpV4;
            std::array<std::uint8_t, 16> any6{};
            transport::TcpLimits limits;
            limits.metrics = metrics;
            // TCPv4 binds interface_addr and TCPv6 binds the all-zero address; port 0 lets the
            // system choose in both cases.
            auto t = v4 ? transport::TcpTransport::bind_v4(interface_addr, 0, limits)
                        : transport::TcpTransport::bind_v6(any6, 0, limits);
            const char* label = v4 ? "TCPv4" : "TCPv6";
            if (!t)
                return unexpected(
                    DdsError::transport(std::string("user tcp bind (") + label + ")"));
            // The listener thread "hlvr-tcp-accept" belongs to the transport, which joins it when
            // it is closed or dropped.
            if (!(*t)->start_accepting()) {
                return unexpected(DdsError::transport("spawn hlvr-tcp-accept thread"));
            }
            return std::shared_ptr<transport::Transport>(*t);
        }
        case UserTransportKind::Shm: {
            // The shared-memory leg is named from the GUID prefix and the domain, so participants
            // with different prefixes get different identifiers.
            auto t = transport::ShmUserTransport::create(
                transport::ShmUserTransport::identifier(guid_prefix.bytes, domain_id),
                transport::ShmUserTransport::default_config());
            if (!t) return unexpected(DdsError::transport("user shm: " + t.error().message));
            return std::shared_ptr<transport::Transport>(*t);
        }
    }
    return unexpected(DdsError::unsupported(std::string("user transport ") +
                                            std::string(to_text(kind)) +
                                            " is not available in this build"));
}

void apply_thread_tuning(const std::string& label, std::optional<std::int32_t> rt_priority,
                         const std::optional<std::vector<std::size_t>>& cpus) {
    // A failure is only printed: the thread keeps its current policy and the caller goes on.
    if (rt_priority) {
        sched_param p{};
        p.sched_priority = *rt_priority;
        const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
        if (rc != 0) {
            std::fprintf(stderr,
                         "hlvr[%s]: pthread_setschedparam SCHED_FIFO %d failed (rc=%d). Need "
                         "CAP_SYS_NICE or RLIMIT_RTPRIO.\n",
                         label.c_str(), *rt_priority, rc);
        }
    }
    if (cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::string list = "[";
        for (std::size_t i = 0; i < cpus->size(); ++i) {
            // Ids of 1024 or more are left out of the set but still appear in the printed list.
            if ((*cpus)[i] < 1024) CPU_SET((*cpus)[i], &set);
            list += (i ? ", " : "") + std::to_string((*cpus)[i]);
        }
        list += "]";
        // A pid of 0 applies the mask to the calling thread only.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "hlvr[%s]: sched_setaffinity(%s) failed.\n", label.c_str(),
                         list.c_str());
        }
    }
}

GuidPrefix make_guid_prefix() {
    // The counter is shared by all calls in the process, so two consecutive calls with the same
    // clock reading still differ in their last two bytes.
    static std::atomic<std::uint32_t> sequence{0};
    GuidPrefix p;
    p.bytes[0] = VENDOR.bytes[0];
    p.bytes[1] = VENDOR.bytes[1];
    // Host identity: the machine id where there is one, else the host name.
    std::string host;
    // The host string is the first line of /etc/machine-id when it can be read, followed by the
    // host name; either part may be missing.
    if (std::ifstream id("/etc/machine-id"); id) std::getline(id, host);
    char name[256] = {};
    // Passing one byte less than the buffer keeps the name NUL-terminated even when it is
    // truncated.
    if (::gethostname(name, sizeof name - 1) == 0) host += name;
    const std::uint64_t h = common::fnv1a64(common::as_bytes(host));
    // Bytes 2 to 5 take the hash's four low bytes, lowest first.
    for (int i = 0; i < 4; ++i)
        p.bytes[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(h >> (8 * i));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Bytes 6 to 9 hold the pid, most significant byte first.
    for (int i = 0; i < 4; ++i)
        p.bytes[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(pid >> (8 * (3 - i)));
    // A restarted process may get the same pid: the start time tells the two apart, so peers
    // never mistake the new participant's samples for the old one's.
    const std::uint64_t t = platform::wall_clock_unix_nanos();
    // Folds the 64-bit time into 32 bits and adds in the per-process sequence; only the low 16
    // bits of the result are kept below.
    const std::uint32_t mix =
        static_cast<std::uint32_t>(t ^ (t >> 32)) * 2654435761u + sequence.fetch_add(1) * 40503u;
    p.bytes[10] = static_cast<std::uint8_t>(mix >> 8);
    p.bytes[11] = static_cast<std::uint8_t>(mix);
    return p;
}

// ---- start and stop ---------------------------------------------------------------------------

Result<std::shared_ptr<DcpsRuntime>, DdsError> DcpsRuntime::start(std::uint32_t domain_id,
                                                                  const GuidPrefix& guid_prefix,
                                                                  RuntimeConfig config,
                                                                  DiscoveryListener listener) {
    // The core is built step by step below. Until the guard further down, an early return just
    // drops it, since no thread has been started yet.
    auto core = std::make_shared<RuntimeCore>();
    // Peers named in HALVORA_PEERS are appended after those of the configuration, parsed with the
    // limit that max_peer_participants_from_env returns.
    if (auto peers = platform::env_var("HALVORA_PEERS")) {
        for (const Locator& l : parse_peers(*peers, domain_id, max_peer_participants_from_env()))
            config.initial_peers.push_back(l);
    }
    const auto mc_port = check_domain_id(domain_id);
    if (!mc_port) return unexpected(mc_port.error());
    // An empty allowlist allows any group; a non-empty one must contain the SPDP group.
    if (!config.multicast_allowlist.empty() &&
        std::find(config.multicast_allowlist.begin(), config.multicast_allowlist.end(),
                  config.spdp_multicast_group) == config.multicast_allowlist.end()) {
        return unexpected(
            DdsError::bad_parameter("spdp_multicast_group is not in multicast_allowlist"));
    }

    if (!config.no_multicast) {
        auto mc = transport::UdpTransport::bind_multicast_v4(config.spdp_multicast_group, *mc_port,
                                                             config.interface_addr, config.metrics);
        if (!mc) return unexpected(DdsError::transport("spdp multicast bind"));
        if (!transport::UdpTransport::with_timeout(**mc, RECV_TIMEOUT)) {
            return unexpected(DdsError::transport("spdp multicast set_timeout"));
        }
        core->spdp_mc = *mc;
    }

    // Takes the first well-known metatraffic port that binds, trying participant indices 0 to 119.
    // An index whose port would pass 65535 ends the search.
    for (std::uint32_t p = 0; p < 120 && !core->meta; ++p) {
        const auto port = metatraffic_unicast_port(domain_id, p);
        if (!port) break;
        auto m = transport::UdpTransport::bind_v4(config.interface_addr, *port, config.metrics);
        if (m) core->meta = *m;
    }
    if (!core->meta) {
        // When no well-known port could be bound, a system-chosen port is used instead; it still
        // reaches peers through the announced metatraffic locator below.
        auto m = transport::UdpTransport::bind_v4(config.interface_addr, 0, config.metrics);
        if (!m) return unexpected(DdsError::transport("spdp unicast bind"));
        core->meta = *m;
    }
    if (!transport::UdpTransport::with_timeout(*core->meta, RECV_TIMEOUT)) {
        return unexpected(DdsError::transport("spdp unicast set_timeout"));
    }

    // The configuration's legs, else its one kind, else what the environment names (one kind,
    // or a list of them for a layered transport), else UDPv4.
    std::vector<UserTransportKind> kinds = config.user_transports;
    // The lambda runs only when the configuration names no kinds at all. It may fill kinds from
    // HALVORA_USER_TRANSPORT, and it makes the transport layered only for a list of two or more.
    // For example, a list of UDPv4 and Shm gives two legs wrapped in a LayeredUserTransport, while
    // a single kind there is used bare.
    const bool layered = !kinds.empty() || (!config.user_transport && [&] {
        auto v = platform::env_var("HALVORA_USER_TRANSPORT");
        auto list = v ? parse_user_transport_list(*v) : std::nullopt;
        if (list) kinds = *list;
        return kinds.size() > 1;
    }());
    // A single configured kind overrides the environment and is never layered.
    if (config.user_transport && config.user_transports.empty()) kinds = {*config.user_transport};
    if (kinds.empty()) kinds = {UserTransportKind::UdpV4};
    std::vector<std::shared_ptr<transport::Transport>> legs;
    for (UserTransportKind kind : kinds) {
        auto leg = select_user_transport(kind, guid_prefix, domain_id, config.interface_addr,
                                         config.metrics);
        if (!leg) return unexpected(leg.error());
        legs.push_back(*leg);
        // Records whether any leg is shared memory, which decides below whether the host identity
        // is announced.
        core->serves_shm = core->serves_shm || kind == UserTransportKind::Shm;
    }
    if (layered) {
        auto t = transport::LayeredUserTransport::create(std::move(legs));
        if (!t) return unexpected(DdsError::precondition(t.error()));
        core->user = *t;
    } else {
        // Not layered means exactly one kind, so legs holds exactly one transport.
        core->user = legs.front();
    }
    // Transports with receive threads of their own (shared memory) feed the runtime from them:
    // no hand-over to the user receive thread. Their threads end before the core goes
    // (stop_and_join closes the transport's receive side).
    (void)core->user->deliver_directly([c = core.get()](transport::ReceivedDatagram&& d) {
        c->handle_user_datagram(d.data, c->now());
    });
    // Every local locator of the user transport is kept for announcement, with unspecified
    // addresses replaced as for the default unicast locator.
    for (const Locator& l : core->user->local_locators())
        core->user_locators.push_back(announce_locator(l, config.interface_addr));

    // This socket is bound even when no_multicast is set, and a failed bind fails start.
    auto tx = transport::UdpTransport::bind_v4(config.interface_addr, 0, config.metrics);
    if (!tx) return unexpected(DdsError::transport("spdp mc-tx bind"));
    core->mc_tx = *tx;

    core->domain_id = domain_id;
    core->prefix = guid_prefix;
    // The SPDP destination is set even when multicast is off; it is announced as the metatraffic
    // multicast locator only when multicast is on.
    core->spdp_destination = Locator::udpv4(config.spdp_multicast_group, *mc_port);

    rtps::ParticipantBuiltinTopicData& pd = core->participant;
    pd.participant_guid = rtps::Guid{guid_prefix, rtps::ENTITYID_PARTICIPANT};
    pd.protocol_version = rtps::PROTOCOL_VERSION_2_5;
    pd.vendor_id = VENDOR;
    pd.domain_id = domain_id;
    pd.user_data = config.user_data;
    pd.lease_duration = discovery::to_wire_duration(config.lease_duration);
    // Everything the runtime creates counts in its registry.
    telemetry::Registry& registry =
        config.metrics ? *config.metrics : telemetry::DEFAULT_REGISTRY();
    const auto discovery_metrics = telemetry::make_discovery_metrics(registry);
    const auto writer_metrics = telemetry::make_rtps_metrics(registry);
    core->writer_metrics = writer_metrics;
    if (config.security) {
        auto secure = SecureEndpoints::create(config.security, pd.participant_guid, writer_metrics);
        if (!secure) return unexpected(secure.error());
        core->secure = std::move(*secure);
        pd.identity_token = config.security->identity_token;
    }
    // The announced builtin endpoint set includes the secure endpoints only when a security stack
    // was created above.
    pd.builtin_endpoint_set =
        dds_security::announced_builtin_endpoints(BUILTIN_ENDPOINTS, core->secure != nullptr);
    pd.default_unicast_locator =
        announce_locator(core->user->local_locator(), config.interface_addr);
    pd.metatraffic_unicast_locator =
        announce_locator(core->meta->local_locator(), config.interface_addr);
    if (!config.no_multicast) pd.metatraffic_multicast_locator = core->spdp_destination;
    // Who we are on this host, for peers of ours deciding whether to pair with us or to use our
    // Shm locator.
    core->host_identity = local_host_identity();
    // Same-host pairing needs both a known host identity and the setting that enables it.
    core->pairing = core->host_identity.has_value() && same_host_pairing_enabled();
    // The host identity is announced when pairing is possible or when a Shm leg serves user data.
    if (core->host_identity && (core->pairing || core->serves_shm)) {
        pd.shm_locator = encode_host_identity(*core->host_identity);
    }
    // Rings of our earlier runs that were killed: nobody holds them any more.
    if (core->pairing)
        (void)transport::sweep_dead_segments(shm_config_for_pair(*core->host_identity).link_dir);

    core->beacon.emplace(pd, VENDOR, 1, discovery_metrics);
    auto sedp =
        discovery::SedpStack::create(guid_prefix, VENDOR, discovery_metrics, writer_metrics);
    // SEDP, WLP and type lookup creation errors are all reported as WireError carrying the
    // creator's message.
    if (!sedp) return unexpected(DdsError{DdsError::Kind::WireError, sedp.error().message()});
    core->sedp.emplace(std::move(*sedp));
    auto wlp = discovery::WlpEndpoint::create(guid_prefix, VENDOR,
                                              RuntimeCore::wlp_period_for(config), writer_metrics);
    if (!wlp) return unexpected(DdsError{DdsError::Kind::WireError, wlp.error().message()});
    core->wlp.emplace(std::move(*wlp));
    auto lookup = discovery::TypeLookupService::create(guid_prefix, VENDOR, {}, writer_metrics);
    if (!lookup) return unexpected(DdsError{DdsError::Kind::WireError, lookup.error().message()});
    core->types.lookup.emplace(std::move(*lookup));
    // Caps the cache at config.max_participants. This runs before config is moved into the core.
    core->participants =
        discovery::DiscoveredParticipantsCache(config.max_participants, discovery_metrics);
    core->listener = std::move(listener);
    // From here on config has been moved from, so later steps read core->config.
    core->config = std::move(config);

    // The core is registered under its domain and multicast group before any thread starts.
    InProcessRegistry::instance().add(core, domain_id, ipv4_key(core->config.spdp_multicast_group));

    // From here on a failure tells the threads already running to stop, then joins them,
    // before the error is returned: a thread blocked in a receive or waiting for the tick is
    // woken by the stop, so the failed start returns at once and leaves nothing running.
    RuntimeCore* c = core.get();
    // The destructor runs on every return below. Only setting started just before the successful
    // return keeps stop_and_join from running.
    struct StopOnFailure {
        RuntimeCore* core;
        bool started = false;
        ~StopOnFailure() {
            if (!started) core->stop_and_join();
        }
    } guard{c};
    // The multicast receive thread exists only when the multicast socket was bound.
    if (c->spdp_mc) {
        if (auto r = c->spawn("hlvr-recv-spdp-mc", [c] { c->spdp_multicast_loop(); }); !r) {
            return unexpected(r.error());
        }
    }
    if (auto r = c->spawn("hlvr-inproc", [c] { c->inproc_loop(); }); !r) {
        return unexpected(r.error());
    }
    if (auto r = c->spawn("hlvr-recv-meta", [c] { c->metatraffic_loop(); }); !r) {
        return unexpected(r.error());
    }
    // The lambda copies the user transport's shared pointer, so the thread shares ownership of it
    // besides holding the core pointer.
    if (auto r = c->spawn("hlvr-recv-user", [c, t = c->user] { c->user_loop(t); }); !r) {
        return unexpected(r.error());
    }
    const std::uint32_t user_port = c->user->local_locator().port;
    for (std::size_t i = 1; i <= c->config.extra_recv_threads; ++i) {
        auto extra = transport::UdpTransport::bind_v4_reuse(
            {0, 0, 0, 0}, user_port <= 65535 ? static_cast<std::uint16_t>(user_port) : 0,
            c->config.metrics);
        // A failed bind ends the loop without an error, so start succeeds with fewer extra threads
        // than configured.
        if (!extra) break;
        if (!transport::UdpTransport::with_timeout(**extra, RECV_TIMEOUT)) {
            return unexpected(DdsError::transport("extra-recv set_timeout failed"));
        }
        c->extra_user.push_back(*extra);
        const std::string name = "hlvr-recv-user-" + std::to_string(i);
        if (auto r = c->spawn(name, [c, t = *extra] { c->user_loop(t); }); !r) {
            return unexpected(r.error());
        }
    }
    // With external_tick set, no tick thread is started; otherwise scheduler_tick picks
    // scheduler_loop over fixed_tick_loop.
    if (!c->config.external_tick) {
        if (c->config.scheduler_tick) {
            if (auto r = c->spawn("hlvr-tick-sched", [c] { c->scheduler_loop(); }); !r) {
                return unexpected(r.error());
            }
        } else if (auto r = c->spawn("hlvr-tick", [c] { c->fixed_tick_loop(); }); !r) {
            return unexpected(r.error());
        }
    }
    guard.started = true;
    // The constructor is private, so the handle is built with new rather than make_shared.
    return std::shared_ptr<DcpsRuntime>(new DcpsRuntime(core));
}

DcpsRuntime::~DcpsRuntime() {
    // phase_dump_if_asked runs first, before any thread is stopped.
    phase_dump_if_asked();
    shutdown();
}

void DcpsRuntime::shutdown() {
    // The stop flag makes a second call return at once, including the destructor's call after an
    // explicit shutdown.
    if (core_->stop.load()) return;
    // The dispose goes out while the threads and sockets are still running, before stop_and_join.
    core_->send_dispose();
    core_->stop_and_join();
}

void DcpsRuntime::raise_tick_wake() {
    core_->raise_tick_wake();
}

const rtps::ParticipantBuiltinTopicData& DcpsRuntime::participant() const {
    return core_->participant;
}

std::uint32_t DcpsRuntime::domain_id() const {
    return core_->domain_id;
}

std::vector<DiscoveredParticipant> DcpsRuntime::participants() const {
    // Copies the entries under participants_mu, so the caller gets a snapshot and holds no lock.
    std::vector<DiscoveredParticipant> out;
    std::lock_guard lock(core_->participants_mu);
    for (const auto& [p, known] : core_->participants.entries())
        out.push_back(known.participant);
    return out;
}

std::vector<rtps::PublicationBuiltinTopicData> DcpsRuntime::publications() const {
    // Copies the cached publication data under sedp_mu; the result is a snapshot that later
    // discovery does not change.
    std::vector<rtps::PublicationBuiltinTopicData> out;
    std::lock_guard lock(core_->sedp_mu);
    for (const auto& [g, p] : core_->sedp->cache().publications())
        out.push_back(p.data);
    return out;
}

std::vector<rtps::SubscriptionBuiltinTopicData> DcpsRuntime::subscriptions() const {
    // Works like publications(), for the cached subscriptions.
    std::vector<rtps::SubscriptionBuiltinTopicData> out;
    std::lock_guard lock(core_->sedp_mu);
    for (const auto& [g, s] : core_->sedp->cache().subscriptions())
        out.push_back(s.data);
    return out;
}

DcpsRuntime::SedpHistory DcpsRuntime::sedp_history() const {
    // Reads the three SEDP history sizes under one lock, so they describe the same moment.
    std::lock_guard lock(core_->sedp_mu);
    const discovery::SedpHistorySize s = core_->sedp->history_size();
    return SedpHistory{s.publications, s.subscriptions, s.removals};
}

std::uint64_t DcpsRuntime::spdp_announcements_sent() const {
    // These counters are read with atomic loads, without taking any lock.
    return core_->spdp_sent.load();
}
std::uint64_t DcpsRuntime::tick_iterations() const {
    return core_->ticks.load();
}
std::size_t DcpsRuntime::running_threads() const {
    // Returns a count of running threads, not their names.
    return core_->running.load();
}

}  // namespace halvora::dcps
