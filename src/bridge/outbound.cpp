// DDS -> MQTT: a route's thread takes what its reader's channel holds and publishes it.

#include <thread>

#include "bridge/bridge_internal.hpp"
#include "platform/clock.hpp"
#include "rtps/wire_time.hpp"

namespace halvora::bridge {
namespace {

// How long a stopping outbound thread keeps forwarding what its channel already held. The
// samples there were acknowledged to their DDS writers, so dropping them at a stop loses them;
// the bound keeps the stop prompt when the broker is slow or a writer never pauses.
constexpr auto STOP_DRAIN_LIMIT = 300ms;
// At most this many samples are published per hold of the client, in one write.
constexpr std::size_t PUBLISH_BURST = 64;

std::optional<std::uint64_t> age_ns(const std::optional<rtps::Time>& stamp) {
    if (!stamp) return std::nullopt;
    const auto now_ns = static_cast<std::int64_t>(platform::wall_clock_unix_nanos());
    const std::int64_t then_ns = rtps::to_nanos(*stamp).count();
    // A writer whose clock runs ahead gives no meaningful figure.
    if (then_ns > now_ns) return std::nullopt;
    return static_cast<std::uint64_t>(now_ns - then_ns);
}

// The property block of one publish of `r`: empty when the route sets none, nullopt when the
// sample outlived its lifespan.
std::optional<common::Bytes> publish_properties(const BridgeState& s, const OutboundRoute& r,
                                                const dcps::UserSample& sample) {
    if (!r.properties) return common::Bytes{};
    SampleFacts facts{sample.writer, sample.sequence_number, sample.source_timestamp, std::nullopt,
                      sample.key_hash};
    const bool data = sample.kind == dcps::UserSample::Kind::Data;
    if (data && r.config.expiry_from_lifespan) {
        facts.lifespan = s.discovery.writer_facts(sample.writer).lifespan;
    }
    auto props = outbound_properties(
        r.config, facts,
        std::chrono::nanoseconds(static_cast<std::int64_t>(platform::wall_clock_unix_nanos())),
        s.share_group);
    if (!props) {
        if (data) return std::nullopt;
        props.emplace();  // an expired writer's dispose still clears what it left
    }
    auto block = mqtt::encode_publish_properties(*props);
    if (!block) return common::Bytes{};  // texts are bounded by the configuration
    return std::move(*block);
}

void lose(BridgeState& s, OutboundRoute& r, std::string_view reason, const std::string& text) {
    r.metrics.drop(reason);
    s.metrics.errors->inc();
    if (r.lost.fetch_add(1) == 0) {
        say("publish err on " + r.dds_name + ": " + text +
            " (further losses on this route are counted, not printed)");
    }
}

// Whether a sample of the route's reader goes to the broker (our own writers' samples never
// reach the channel, see RouteIntake). Those of the other bridges of our scale-out group came
// from the broker too.
bool worth_publishing(BridgeState& s, OutboundRoute& r, const dcps::UserSample& u) {
    // A dispose or unregister only matters to a route that clears its retained message.
    const bool lifecycle = u.kind != dcps::UserSample::Kind::Data;
    if (lifecycle && !r.clear_retained) return false;
    if (!s.share_group.empty() && s.discovery.writer_facts(u.writer).group) return false;
    if (!acl_allows(s, 0, r.dds_name)) {
        r.metrics.drop("acl_denied");
        s.metrics.errors->inc();
        return false;
    }
    return true;
}

// One sample on its way to the broker, its property block made before the link is held.
struct Ready {
    dcps::UserSample sample;
    common::Bytes properties;
};

enum class Published { Yes, Dropped, Again };

// Publishes one sample; the caller holds s.link.mu and nothing else. A dispose or unregister goes
// as an empty retained message: it clears the broker's retained copy (MQTT 5 3.3.1.3).
Published publish_one(BridgeState& s, OutboundRoute& r, const Ready& ready) {
    const dcps::UserSample& u = ready.sample;
    const bool lifecycle = u.kind != dcps::UserSample::Kind::Data;
    const common::ByteView body = lifecycle ? common::ByteView{} : u.body();
    auto sent =
        s.link.client->publish(r.mqtt_topic, body, r.qos, r.retain || lifecycle, ready.properties);
    if (sent) {
        s.metrics.frames_out->inc();
        s.metrics.bytes_out->add(body.size());
        s.metrics.dds_samples_out->inc();
        r.metrics.forwarded(body.size(),
                            r.metrics.latency ? age_ns(u.source_timestamp) : std::nullopt);
        return Published::Yes;
    }
    if (sent.error().kind == mqtt::ClientError::Kind::Codec) {
        // This message can never be sent (too large for the broker, say): drop it alone.
        lose(s, r, "rejected", sent.error().message());
        return Published::Dropped;
    }
    // The connection is failing or the broker's window stayed full: keep the sample and try
    // again, after a reconnect if it comes to that.
    s.metrics.errors->inc();
    return Published::Again;
}

}  // namespace

// The reader's channel is the route's store-and-forward queue: while the broker is away nothing
// is taken from it, and it fills to the route's bounds; then a KEEP_LAST route drops its oldest
// samples (counted), and a KEEP_ALL route holds back what arrives, so that the remote writers
// are slowed by DDS's own flow control and nothing is lost. This thread is the channel's one
// consumer: samples leave in the order they came.
void outbound_loop(const std::shared_ptr<BridgeState>& s, const std::shared_ptr<OutboundRoute>& r) {
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    std::uint64_t channel_drops = 0;
    // Taken from the channel, not yet with the broker (the front one was refused last time).
    std::vector<dcps::UserSample> pending;
    std::vector<Ready> burst;
    burst.reserve(PUBLISH_BURST);
    auto account = [&] {
        const std::uint64_t d = r->channel->dropped();
        if (d != channel_drops) {
            r->metrics.drop("queue_full", d - channel_drops);
            channel_drops = d;
        }
        r->metrics.depth(r->channel->size() + pending.size());
    };
    // Tops `pending` up to a burst with the samples worth publishing.
    auto take = [&] {
        while (pending.size() < PUBLISH_BURST) {
            auto u = r->channel->try_pop();
            if (!u) return;
            if (worth_publishing(*s, *r, *u)) pending.push_back(std::move(*u));
        }
    };
    for (std::uint64_t round = 0;; ++round) {
        if ((round & 63) == 0) account();
        follow_peers(*s, *r);
        const bool stopping = s->stop->load() || r->retired.load();
        if (stopping) {
            if (!s->link.up.load()) break;
            const auto now = std::chrono::steady_clock::now();
            if (!drain_until) drain_until = now + STOP_DRAIN_LIMIT;
            if (now >= *drain_until) break;
        } else if (!s->link.up.load()) {
            // The channel keeps what arrives meanwhile.
            account();
            s->link.wait_up(200ms);
            continue;
        }
        take();
        if (pending.empty()) {
            if (stopping) break;
            if (!r->channel->wait_for_data(200ms)) account();
            continue;
        }
        // Properties are made, and expired samples dropped, before the link is held.
        burst.clear();
        for (dcps::UserSample& u : pending) {
            auto props = publish_properties(*s, *r, u);
            if (!props) {
                r->metrics.drop("expired");
                continue;
            }
            burst.push_back(Ready{std::move(u), std::move(*props)});
        }
        pending.clear();
        std::size_t done = 0;
        bool gone = false;
        {
            std::lock_guard link(s->link.mu);
            // The burst leaves in one write.
            s->link.client->cork();
            for (; done < burst.size(); ++done)
                if (publish_one(*s, *r, burst[done]) == Published::Again) break;
            (void)s->link.client->uncork();
            gone = !s->link.client->connected();
        }
        // What the broker did not take goes first next time.
        for (std::size_t i = done; i < burst.size(); ++i)
            pending.push_back(std::move(burst[i].sample));
        // The session thread notices the loss and reconnects; until then there is nothing to
        // do but wait.
        if (gone) std::this_thread::sleep_for(10ms);
    }
    // What the drain could not forward is lost: say so in the count reported at the stop.
    account();
    const std::uint64_t left = r->channel->size() + pending.size();
    if (left > 0) {
        r->lost.fetch_add(left);
        r->metrics.drop("stopped", left);
    }
}

}  // namespace halvora::bridge
