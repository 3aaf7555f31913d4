// The DDS endpoints of the routes: every reader and writer a route uses is registered here, with
// the QoS its route sets.

#include "bridge/bridge_internal.hpp"

namespace halvora::bridge {

bool acl_allows(const BridgeState& s, std::uint8_t operation, const std::string& topic) {
    return bridge_allows(s.acl, s.subject, operation, topic);
}

common::Bytes group_marker(const std::string& group) {
    const std::string text = std::string(GROUP_PROPERTY) + ":" + group;
    return common::Bytes(text.begin(), text.end());
}

void apply_route(const BridgeState& s, const config::TopicConfig& t, dcps::UserReaderConfig& rc) {
    if (t.history_kind == "keep_last") rc.history_kind = rtps::HistoryKind::KeepLast;
    rc.max_queued_samples = t.queue_max_messages != 0 ? t.queue_max_messages : s.queue_max_messages;
    rc.max_queued_bytes =
        static_cast<std::size_t>(t.queue_max_bytes != 0 ? t.queue_max_bytes : s.queue_max_bytes);
}

// A reliable route keeps all unless it says keep_last: a message the broker handed over at QoS 1
// must not be pushed out of the writer's history before a reliable reader has it; the writer
// waits for the reader instead, and the broker holds the rest.
void apply_route(const BridgeState& s, const config::TopicConfig& t, dcps::UserWriterConfig& wc) {
    if (t.history_depth > 0) wc.history_depth = static_cast<std::size_t>(t.history_depth);
    if (t.history_kind == "keep_all" || (t.history_kind.empty() && wc.reliable)) {
        wc.history_kind = rtps::HistoryKind::KeepAll;
    }
    if (!s.share_group.empty()) wc.group_data = group_marker(s.share_group);
}

void RouteIntake::offer(dcps::UserSample&& u) {
    if (u.writer.prefix == own_) return;
    if (auto* channel = channel_.load(std::memory_order_acquire)) {
        channel->push(std::move(u));
        return;
    }
    std::lock_guard lock(mu_);
    // open() may have run meanwhile: what it moved is in the channel, ahead of this one.
    if (auto* channel = channel_.load(std::memory_order_acquire)) {
        channel->push(std::move(u));
        return;
    }
    early_.push_back(std::move(u));
}

void RouteIntake::open(const std::shared_ptr<dcps::SampleChannel>& channel) {
    std::lock_guard lock(mu_);
    if (!early_.empty()) channel->push_all(early_);
    channel_.store(channel.get(), std::memory_order_release);
}

Result<std::shared_ptr<OutboundRoute>, dcps::DdsError> open_outbound(
    const std::shared_ptr<BridgeState>& s, const config::TopicConfig& t, const RoutePlan& plan,
    dcps::UserReaderConfig rc, std::string mqtt_topic) {
    auto route = std::make_shared<OutboundRoute>(s->runtime->participant().participant_guid.prefix);
    route->dds_name = rc.topic_name;
    route->mqtt_topic = std::move(mqtt_topic);
    route->qos = plan.mqtt_qos;
    route->retain = plan.retain;
    route->config = t;
    route->properties = wants_properties(t, s->share_group);
    route->clear_retained = t.clear_retained;
    route->metrics =
        RouteMetrics::create(s->route_registry, rc.topic_name, "out",
                             {"queue_full", "acl_denied", "rejected", "stopped", "expired"});
    // The listener runs on the DDS receive threads and only queues (see RouteIntake).
    rc.listener = [weak = std::weak_ptr<OutboundRoute>(route)](dcps::UserSample&& u) {
        if (auto r = weak.lock()) r->intake.offer(std::move(u));
    };
    auto reader = s->runtime->register_user_reader_kind(std::move(rc), true);
    if (!reader) return unexpected(reader.error());
    route->reader = reader->first;
    route->channel = reader->second;
    route->intake.open(route->channel);
    return route;
}

Result<rtps::EntityId, dcps::DdsError> open_route_writer(BridgeState& s,
                                                         const dcps::UserWriterConfig& wc) {
    return s.runtime->register_user_writer_kind(wc, true);
}

}  // namespace halvora::bridge
