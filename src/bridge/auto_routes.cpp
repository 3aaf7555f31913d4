// Automatic routes: the DDS topics discovery finds that fit a pattern are bridged, and retired
// when their last remote endpoint goes.

#include "bridge/bridge_internal.hpp"
#include "platform/thread.hpp"

namespace halvora::bridge {
namespace {

// The thread wakes for discovery's news; the stop wakes it too, this is only a bound.
constexpr auto DISCOVERY_WAIT = 1000ms;

// One DDS topic an automatic route bridges in one direction.
struct Bridged {
    std::size_t pattern = 0;
    std::string mqtt_topic;
    std::shared_ptr<OutboundRoute> route;         // towards MQTT
    std::optional<platform::NamedThread> thread;  // towards MQTT
    std::optional<rtps::EntityId> writer;         // towards DDS
    std::uint8_t qos = 0;
};

// The automatic routes' thread: bridges each DDS topic that remote writers (towards MQTT) or
// readers (towards DDS) offer and that fits a pattern, the first that fits, with the type they
// announce and QoS that matches them all: a reader asks for reliability and durability only
// when every writer offers them; a writer offers them when any reader asks. When the last
// remote endpoint of a topic goes, its route forwards what it holds and is removed. Topics a
// configured route bridges in that direction are left to it, and towards MQTT, topics this
// bridge does not own under scale-out are left to the others.
class AutoRoutes {
  public:
    AutoRoutes(std::shared_ptr<BridgeState> s, std::set<std::string> fixed_out,
               std::set<std::string> fixed_in)
        : s_(std::move(s)),
          own_(s_->runtime->participant().participant_guid.prefix),
          fixed_out_(std::move(fixed_out)),
          fixed_in_(std::move(fixed_in)),
          count_(s_->patterns.size(), 0) {}

    void run() {
        std::uint64_t seen = 0;
        while (!s_->stop->load()) {
            std::map<std::string, Seen> writers, readers;
            s_->discovery.topics(own_, writers, readers);
            for (auto it = bridged_.begin(); it != bridged_.end();) {
                const auto& [topic, out] = it->first;
                if ((out ? writers : readers).contains(topic)) {
                    ++it;
                    continue;
                }
                retire(topic, out, it->second);
                it = bridged_.erase(it);
            }
            for (const auto& [topic, found] : writers)
                open(topic, true, found);
            for (const auto& [topic, found] : readers)
                open(topic, false, found);
            // Until discovery tells something new (the stop wakes it too).
            seen = s_->discovery.wait_change(seen, DISCOVERY_WAIT);
        }
        // Like the configured routes, each forwards what it holds and ends.
        for (auto& [key, b] : bridged_)
            if (b.thread && b.thread->joinable()) b.thread->join();
    }

  private:
    void open(const std::string& topic, bool out, const Seen& seen) {
        if (bridged_.contains({topic, out}) || (out ? fixed_out_ : fixed_in_).contains(topic)) {
            return;
        }
        if (out && !owns_outbound(topic, s_->scale_instance, s_->scale_instances)) return;
        for (std::size_t i = 0; i < s_->patterns.size(); ++i) {
            const AutoPattern& p = s_->patterns[i];
            if (!(out ? p.out : p.in)) continue;
            auto mqtt_topic = outbound_topic(p.route, topic);
            if (!mqtt_topic) continue;
            Bridged& b = bridged_[{topic, out}];
            b.pattern = i;
            b.mqtt_topic = *mqtt_topic;
            if (count_[i] >= MAX_TARGETS_PER_ROUTE) {
                // Remembered, so that the limit is reported once per topic.
                s_->metrics.errors->inc();
                say("not bridging " + topic + ": its automatic route has " +
                    std::to_string(MAX_TARGETS_PER_ROUTE) + " topics");
                return;
            }
            if (out ? open_out(topic, seen, p, b) : open_in(topic, seen, p, b)) ++count_[i];
            return;
        }
    }

    // The route as the process shows it (the catalog).
    static config::TopicConfig made(const AutoPattern& p, const std::string& topic,
                                    const std::string& type, const Bridged& b, bool out) {
        config::TopicConfig t = p.route;
        t.dds_name = topic;
        t.dds_type = type;
        t.mqtt_topic = b.mqtt_topic;
        t.direction = out ? "out" : "in";
        return t;
    }

    // The type of the route's endpoint: the one set, else the one discovery reports. A
    // template of `topics` names its type only when it sets dds_type (which otherwise holds
    // the pattern).
    static std::string type_of(const AutoPattern& p, const Seen& seen) {
        const std::string& set = p.route.dds_type;
        return set.empty() || set == p.route.dds_name ? seen.type_name : set;
    }

    static std::vector<std::string> partitions_of(const AutoPattern& p, const Seen& seen) {
        if (!p.route.dds_partition.empty()) return {p.route.dds_partition};
        return seen.partitions;
    }

    bool open_out(const std::string& topic, const Seen& seen, const AutoPattern& p, Bridged& b) {
        const RoutePlan plan = plan_route(p.route);
        dcps::UserReaderConfig rc;
        rc.topic_name = topic;
        rc.type_name = type_of(p, seen);
        rc.partitions = partitions_of(p, seen);
        rc.reliable = seen.all_reliable;
        rc.durability_kind = seen.all_durable ? rtps::DurabilityKind::TransientLocal
                                              : rtps::DurabilityKind::Volatile;
        apply_route(*s_, p.route, rc);
        const config::TopicConfig t = made(p, topic, rc.type_name, b, true);
        auto route = open_outbound(s_, t, plan, rc, b.mqtt_topic);
        if (!route) {
            s_->metrics.errors->inc();
            say("reader for " + topic + ": " + route.error().debug());
            return false;
        }
        auto thread =
            platform::NamedThread::spawn("", [s = s_, r = *route] { outbound_loop(s, r); });
        if (!thread) {
            s_->metrics.errors->inc();
            (void)s_->runtime->remove_user_reader((*route)->reader);
            for (const auto& more : (*route)->more_readers)
                (void)s_->runtime->remove_user_reader(more);
            return false;
        }
        b.route = *route;
        b.thread = std::move(*thread);
        {
            std::lock_guard lock(s_->outbound_mu);
            s_->outbound.push_back(b.route);
        }
        if (s_->hooks.route_added) s_->hooks.route_added(t);
        say("bridging " + topic + " (" + rc.type_name + ") to " + b.mqtt_topic);
        return true;
    }

    bool open_in(const std::string& topic, const Seen& seen, const AutoPattern& p, Bridged& b) {
        const RoutePlan plan = plan_route(p.route);
        dcps::UserWriterConfig wc;
        wc.topic_name = topic;
        wc.type_name = type_of(p, seen);
        wc.partitions = partitions_of(p, seen);
        wc.reliable = seen.any_reliable;
        wc.durability_kind = seen.any_durable ? rtps::DurabilityKind::TransientLocal
                                              : rtps::DurabilityKind::Volatile;
        apply_route(*s_, p.route, wc);
        auto writer = open_route_writer(*s_, p.route, wc);
        if (!writer) {
            s_->metrics.errors->inc();
            say("writer for " + topic + ": " + writer.error().debug());
            return false;
        }
        b.writer = *writer;
        b.qos = plan.mqtt_qos;
        config::TopicConfig t = made(p, topic, wc.type_name, b, false);
        if (s_->hooks.route_added) s_->hooks.route_added(t);
        {
            std::lock_guard lock(s_->changes_mu);
            s_->changes.push_back({true, b.mqtt_topic, topic, b.qos, *writer, std::move(t)});
        }
        say("bridging " + b.mqtt_topic + " to " + topic + " (" + wc.type_name + ")");
        return true;
    }

    void retire(const std::string& topic, bool out, Bridged& b) {
        if (out && b.route) {
            b.route->retired.store(true);
            if (b.thread && b.thread->joinable()) b.thread->join();
            (void)s_->runtime->remove_user_reader(b.route->reader);
            for (const auto& more : b.route->more_readers)
                (void)s_->runtime->remove_user_reader(more);
            {
                std::lock_guard lock(s_->outbound_mu);
                std::erase(s_->outbound, b.route);
            }
            if (const std::uint64_t lost = b.route->lost.load()) {
                say("lost " + std::to_string(lost) + " sample(s) on route " + topic);
            }
        } else if (!out && b.writer) {
            // The session thread unsubscribes and then removes the writer.
            std::lock_guard lock(s_->changes_mu);
            s_->changes.push_back({false, b.mqtt_topic, topic, b.qos, *b.writer, {}});
        } else {
            return;  // never opened
        }
        --count_[b.pattern];
        if (s_->hooks.route_removed) s_->hooks.route_removed(topic, out ? "out" : "in");
        say("stopped bridging " + topic + (out ? " to " : " from ") + b.mqtt_topic +
            ": its last remote " + (out ? "writer" : "reader") + " went");
    }

    std::shared_ptr<BridgeState> s_;
    rtps::GuidPrefix own_;
    std::set<std::string> fixed_out_, fixed_in_;
    std::vector<std::size_t> count_;                           // topics bridged per pattern
    std::map<std::pair<std::string, bool>, Bridged> bridged_;  // (DDS topic, towards MQTT)
};

}  // namespace

void auto_routes_loop(const std::shared_ptr<BridgeState>& s, std::set<std::string> fixed_out,
                      std::set<std::string> fixed_in) {
    AutoRoutes(s, std::move(fixed_out), std::move(fixed_in)).run();
}

}  // namespace halvora::bridge
