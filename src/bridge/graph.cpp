// The DDS graph on MQTT: the graph's thread publishes what the builtin topics tell.

#include <thread>

#include "bridge/bridge_internal.hpp"

namespace halvora::bridge {
namespace {
// How often the graph thread looks for news: a new writer shows on MQTT well within a second.
constexpr auto GRAPH_POLL = 100ms;

}  // namespace

void graph_loop(const std::shared_ptr<BridgeState>& s, DdsGraph graph) {
    const auto sinks = s->runtime->builtin_sinks_snapshot();
    auto send = [&](const GraphMessage& m) {
        Result<void, mqtt::ClientError> sent;
        {
            std::lock_guard lock(s->link.mu);
            sent = s->link.client->publish(m.topic, common::as_bytes(m.payload), 1, true);
        }
        if (!sent) s->metrics.errors->inc();
    };
    while (!s->stop->load()) {
        for (const auto& sample : sinks->participant.take())
            if (auto m = graph.on_participant(sample)) send(*m);
        for (const auto& sample : sinks->publication.take())
            if (auto m = graph.on_publication(sample)) send(*m);
        for (const auto& sample : sinks->subscription.take())
            if (auto m = graph.on_subscription(sample)) send(*m);
        std::this_thread::sleep_for(GRAPH_POLL);
    }
    // What we published would otherwise outlive us at the broker as a graph nobody updates.
    if (s->link.up.load()) {
        for (const GraphMessage& m : graph.clear_all())
            send(m);
    }
}

}  // namespace halvora::bridge
