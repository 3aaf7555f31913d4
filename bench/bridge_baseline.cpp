// The baseline the bridge benchmark measures ours against: the plain way to bridge DDS and MQTT
// with Debian's Cyclone DDS and libmosquitto. A DDS reader per outbound route whose
// data-available listener publishes each sample with mosquitto_publish, and a libmosquitto
// message callback that writes each message of an inbound route with dds_write. The body
// crosses as the serialized sample, like ours does: the keyless bench::Msg, or with --keyed the
// bench::KeyedMsg (bridge_bench_support.hpp), the type the benchmark's peers use in that run.
//
//   bench_bridge_baseline --domain N --port P [--host H] [--keyed]
//       --route out|in,<dds topic>,<mqtt topic>,<qos 0|1> ...
//
// QoS 0 is a best-effort DDS endpoint and MQTT QoS 0, QoS 1 a reliable one and MQTT QoS 1,
// the mapping our daemon makes for "best_effort" and "reliable" routes. Prints `running` once
// everything is subscribed; SIGINT/SIGTERM end it.

#include <dds/dds.h>
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bridge_bench_support.hpp"
#include "bridge_dds_take.hpp"

namespace {

using namespace halvora::bench::bridge;

struct Route {
    bool out = true;
    std::string dds_topic;
    std::string mqtt_topic;
    int qos = 1;
    dds_entity_t endpoint = 0;
};

struct Bridge {
    mosquitto* mosq = nullptr;
    Layout layout;
    std::vector<std::unique_ptr<Route>> routes;
    std::map<std::string, Route*> inbound;  // by MQTT topic
    std::atomic<int> subacks{0};
    std::atomic<std::uint64_t> publish_errors{0}, write_errors{0};
};

Bridge bridge;

dds_qos_t* endpoint_qos(int qos) {
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, qos > 0 ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_SECS(10));
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 1);
    return q;
}

// DDS → MQTT: each sample's serialized body, published as it is taken.
extern "C" void on_data_available(dds_entity_t reader, void* arg) {
    auto* r = static_cast<Route*>(arg);
    thread_local std::vector<std::uint8_t> body;
    const Layout& layout = bridge.layout;
    take_each(reader, layout, [&](std::uint32_t id, const std::uint8_t* payload, std::size_t n) {
        body.resize(layout.header() + n);
        layout.put_header(body.data(), id, n);
        if (n) std::memcpy(body.data() + layout.header(), payload, n);
        if (mosquitto_publish(bridge.mosq, nullptr, r->mqtt_topic.c_str(),
                              static_cast<int>(body.size()), body.data(), r->qos,
                              false) != MOSQ_ERR_SUCCESS) {
            bridge.publish_errors.fetch_add(1);
        }
    });
}

// MQTT → DDS: each message's body written as a sample.
extern "C" void on_message(mosquitto*, void*, const mosquitto_message* msg) {
    const auto it = bridge.inbound.find(msg->topic);
    if (it == bridge.inbound.end()) return;
    const auto v = bridge.layout.parse(static_cast<const std::uint8_t*>(msg->payload),
                                       static_cast<std::size_t>(msg->payloadlen));
    if (!v || write_payload(it->second->endpoint, bridge.layout, v->id, v->payload, v->length) !=
                  DDS_RETCODE_OK) {
        bridge.write_errors.fetch_add(1);
    }
}

extern "C" void on_subscribe(mosquitto*, void*, int, int, const int*) { bridge.subacks++; }

bool parse_route(const std::string& text, Route& r) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4 || (parts[0] != "out" && parts[0] != "in")) return false;
    r.out = parts[0] == "out";
    r.dds_topic = parts[1];
    r.mqtt_topic = parts[2];
    r.qos = std::atoi(parts[3].c_str()) > 0 ? 1 : 0;
    return true;
}

int usage() {
    std::fputs("usage: bench_bridge_baseline --domain N --port P [--host H] [--keyed] "
               "--route out|in,<dds topic>,<mqtt topic>,<qos> ...\n",
               stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int domain = 0, port = 1883;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keyed") {
            bridge.layout.keyed = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--domain") {
            domain = std::atoi(v.c_str());
        } else if (a == "--port") {
            port = std::atoi(v.c_str());
        } else if (a == "--host") {
            host = v;
        } else if (a == "--route") {
            auto r = std::make_unique<Route>();
            if (!parse_route(v, *r)) return usage();
            bridge.routes.push_back(std::move(r));
        } else {
            return usage();
        }
    }

    // The signals are taken by sigwait below, not by whichever thread they land on.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    mosquitto_lib_init();
    bridge.mosq = mosquitto_new("bench-baseline-bridge", true, nullptr);
    mosquitto_int_option(bridge.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(bridge.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(bridge.mosq, on_message);
    mosquitto_subscribe_callback_set(bridge.mosq, on_subscribe);

    const dds_entity_t participant = dds_create_participant(static_cast<dds_domainid_t>(domain),
                                                            nullptr, nullptr);
    if (participant < 0) {
        std::fprintf(stderr, "error: dds_create_participant: %s\n", dds_strretcode(participant));
        return 3;
    }
    std::map<std::string, dds_entity_t> topics;
    for (auto& r : bridge.routes) {
        dds_entity_t& topic = topics[r->dds_topic];
        if (topic == 0) {
            topic = dds_create_topic(participant, topic_descriptor(bridge.layout),
                                     r->dds_topic.c_str(), nullptr, nullptr);
        }
        dds_qos_t* q = endpoint_qos(r->qos);
        if (r->out) {
            dds_listener_t* l = dds_create_listener(r.get());
            dds_lset_data_available(l, on_data_available);
            r->endpoint = dds_create_reader(participant, topic, q, l);
            dds_delete_listener(l);
        } else {
            r->endpoint = dds_create_writer(participant, topic, q, nullptr);
            bridge.inbound[r->mqtt_topic] = r.get();
        }
        dds_delete_qos(q);
        if (topic < 0 || r->endpoint < 0) {
            std::fprintf(stderr, "error: route %s: %s\n", r->dds_topic.c_str(),
                         dds_strretcode(topic < 0 ? topic : r->endpoint));
            return 3;
        }
    }

    if (mosquitto_connect(bridge.mosq, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(bridge.mosq) != MOSQ_ERR_SUCCESS) {
        std::fputs("error: cannot connect to the broker\n", stderr);
        return 2;
    }
    int wanted = 0;
    for (auto& r : bridge.routes) {
        if (r->out) continue;
        mosquitto_subscribe(bridge.mosq, nullptr, r->mqtt_topic.c_str(), r->qos);
        ++wanted;
    }
    for (int i = 0; i < 1000 && bridge.subacks.load() < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (bridge.subacks.load() < wanted) {
        std::fputs("error: subscriptions not acknowledged\n", stderr);
        return 2;
    }
    say("running");

    int sig = 0;
    sigwait(&stop_signals, &sig);
    dds_delete(participant);
    mosquitto_disconnect(bridge.mosq);
    mosquitto_loop_stop(bridge.mosq, false);
    mosquitto_destroy(bridge.mosq);
    mosquitto_lib_cleanup();
    std::fprintf(stderr, "stopped: publish errors %llu, write errors %llu\n",
                 static_cast<unsigned long long>(bridge.publish_errors.load()),
                 static_cast<unsigned long long>(bridge.write_errors.load()));
    return 0;
}
