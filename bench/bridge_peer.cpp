// Producers and consumers of the bridge benchmark, on both sides of a bridge: Cyclone DDS
// (Debian's cyclonedds-dev) for DDS, libmosquitto for MQTT. The same programs drive our daemon,
// the baseline bridge and the broker alone, so every figure is taken at the same place.
//
//   bench_bridge_peer dds-pub  --domain N --topic T --qos 0|1 --size B (--seconds S | --rate R --count N)
//                              [--match-seconds S]
//   bench_bridge_peer dds-sub  --domain N --topic T --qos 0|1 [--idle-ms M] [--max-seconds S]
//                              [--match-seconds S]
//   bench_bridge_peer mqtt-pub --port P --topic T --qos 0|1 --size B (--seconds S | --rate R --count N)
//                              [--window W]
//   bench_bridge_peer mqtt-sub --port P --topic T --qos 0|1 [--idle-ms M] [--max-seconds S]
//
// Every role takes --keyed: the messages are bench::KeyedMsg instead of the keyless bench::Msg
// (the layouts are in bridge_bench_support.hpp); the two sides of a path must agree.
// Producers send as fast as the other side takes it for --seconds, or --count messages paced at
// --rate per second, and print `sent <n>`. A Cyclone writer is held back by its readers (reliable,
// keep-all), a libmosquitto publisher by --window messages not yet handed to the socket (QoS 0)
// or acknowledged (QoS 1); without that window libmosquitto queues without bound.
// A DDS endpoint waits --match-seconds (default 30) for its first match, else says so on stderr
// and exits 1.
// Consumers print `ready` once subscribed (MQTT) or matched (DDS) and `receiving` at the first
// message, then count until nothing came for --idle-ms (default 2000) after the first message,
// --max-seconds (default 120) or SIGINT/SIGTERM, and print the `result` line of
// bridge_bench_support.hpp.

#include <dds/dds.h>
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bridge_bench_support.hpp"
#include "bridge_dds_take.hpp"

namespace {

using namespace halvora::bench::bridge;
using namespace std::chrono_literals;

struct Options {
    std::string role;
    int domain = 0;
    int port = 1883;
    std::string host = "127.0.0.1";
    std::string topic = "bench";
    int qos = 1;
    std::size_t size = 64;
    double seconds = 0;
    double rate = 0;
    long count = 0;
    long window = 1000;
    long idle_ms = 2000;
    double max_seconds = 120;
    double match_seconds = 30;
    Layout layout;
};

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) { stop_requested.store(true); }

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.role = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keyed") {
            o.layout.keyed = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--domain") o.domain = std::atoi(v);
        else if (a == "--port") o.port = std::atoi(v);
        else if (a == "--host") o.host = v;
        else if (a == "--topic") o.topic = v;
        else if (a == "--qos") o.qos = std::atoi(v) > 0 ? 1 : 0;
        else if (a == "--size") o.size = std::strtoul(v, nullptr, 10);
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--rate") o.rate = std::atof(v);
        else if (a == "--count") o.count = std::atol(v);
        else if (a == "--window") o.window = std::atol(v);
        else if (a == "--idle-ms") o.idle_ms = std::atol(v);
        else if (a == "--max-seconds") o.max_seconds = std::atof(v);
        else if (a == "--match-seconds") o.match_seconds = std::atof(v);
        else return false;
    }
    const bool producer = o.role == "dds-pub" || o.role == "mqtt-pub";
    if (producer &&
        (o.size < o.layout.min_size() || (o.seconds <= 0 && (o.rate <= 0 || o.count <= 0)))) {
        return false;
    }
    return producer || o.role == "dds-sub" || o.role == "mqtt-sub";
}

// Runs `send(seq)` for every message: as fast as it returns for `seconds`, or `count` times
// on a fixed schedule of `rate` per second (a late message does not move the later ones).
template <typename Send>
std::uint64_t produce(const Options& o, Send send) {
    std::uint64_t seq = 0;
    const auto start = std::chrono::steady_clock::now();
    if (o.rate > 0) {
        const auto period = std::chrono::duration<double>(1.0 / o.rate);
        for (; seq < static_cast<std::uint64_t>(o.count) && !stop_requested.load(); ++seq) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            period * static_cast<double>(seq)));
            if (!send(seq)) break;
        }
    } else {
        const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(o.seconds));
        while (!stop_requested.load() && std::chrono::steady_clock::now() < end) {
            if (!send(seq)) break;
            ++seq;
        }
    }
    return seq;
}

// Counts until idle, out of time or stopped, then prints the result line.
void consume_until_done(const Options& o, Tally& tally) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(o.max_seconds);
    bool receiving = false;
    while (!stop_requested.load() && std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(20ms);
        const std::int64_t last = tally.last_arrival();
        if (last != 0 && !receiving) {
            receiving = true;
            say("receiving");
        }
        if (last != 0 && now_ns() - last > o.idle_ms * 1'000'000) break;
    }
    say(tally.line());
}

// --- DDS side (Cyclone) ---

dds_qos_t* endpoint_qos(int qos) {
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, qos > 0 ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_SECS(10));
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 1);
    return q;
}

struct DdsSide {
    dds_entity_t participant = 0;
    dds_entity_t topic = 0;
    bool open(const Options& o) {
        participant = dds_create_participant(static_cast<dds_domainid_t>(o.domain), nullptr, nullptr);
        if (participant < 0) return false;
        topic = dds_create_topic(participant, topic_descriptor(o.layout), o.topic.c_str(), nullptr,
                                 nullptr);
        return topic >= 0;
    }
    ~DdsSide() {
        if (participant > 0) dds_delete(participant);
    }
};

template <typename Matched>
bool wait_matched(Matched matched, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stop_requested.load() && std::chrono::steady_clock::now() < end) {
        if (matched()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int dds_pub(const Options& o) {
    DdsSide dds;
    if (!dds.open(o)) return 3;
    dds_qos_t* q = endpoint_qos(o.qos);
    const dds_entity_t writer = dds_create_writer(dds.participant, dds.topic, q, nullptr);
    dds_delete_qos(q);
    if (writer < 0) return 3;
    const bool matched = wait_matched([&] {
        dds_publication_matched_status_t st{};
        return dds_get_publication_matched_status(writer, &st) == DDS_RETCODE_OK &&
               st.current_count > 0;
    }, o.match_seconds);
    if (!matched) {
        std::fputs("error: no reader matched\n", stderr);
        return 1;
    }
    // The reader matched us; give it the moment to learn of us as well.
    std::this_thread::sleep_for(300ms);
    std::vector<std::uint8_t> body = o.layout.make_body(o.size);
    std::uint8_t* const payload = body.data() + o.layout.header();
    const std::size_t length = o.size - o.layout.header();
    std::uint64_t failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t sent = produce(o, [&](std::uint64_t seq) {
        stamp(payload, seq);
        if (write_payload(writer, o.layout, 0, payload, length) != DDS_RETCODE_OK) ++failed;
        return true;
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Reliable: "acked 1" once every matched reader acknowledged everything (in 30 s), so a
    // loss counted at the consumer happened behind an acknowledgement.
    const bool acked = o.qos > 0 && dds_wait_for_acks(writer, DDS_SECS(30)) == DDS_RETCODE_OK;
    say("sent " + std::to_string(sent - failed) + " seconds " + std::to_string(secs) + " acked " +
        (acked ? "1" : "0"));
    return 0;
}

struct DdsConsumer {
    Layout layout;
    Tally tally;
};

extern "C" void dds_sub_on_data(dds_entity_t reader, void* arg) {
    auto* c = static_cast<DdsConsumer*>(arg);
    take_each(reader, c->layout, [&](std::uint32_t, const std::uint8_t* payload, std::size_t n) {
        c->tally.record(payload, n);
    });
}

int dds_sub(const Options& o) {
    DdsSide dds;
    if (!dds.open(o)) return 3;
    DdsConsumer consumer{o.layout, {}};
    dds_qos_t* q = endpoint_qos(o.qos);
    dds_listener_t* l = dds_create_listener(&consumer);
    dds_lset_data_available(l, dds_sub_on_data);
    const dds_entity_t reader = dds_create_reader(dds.participant, dds.topic, q, l);
    dds_delete_listener(l);
    dds_delete_qos(q);
    if (reader < 0) return 3;
    const bool matched = wait_matched([&] {
        dds_subscription_matched_status_t st{};
        return dds_get_subscription_matched_status(reader, &st) == DDS_RETCODE_OK &&
               st.current_count > 0;
    }, o.match_seconds);
    if (!matched) {
        std::fputs("error: no writer matched\n", stderr);
        return 1;
    }
    say("ready");
    consume_until_done(o, consumer.tally);
    // The listener runs on Cyclone's threads: stop them before the tally goes.
    dds_delete(dds.participant);
    dds.participant = 0;
    return 0;
}

// --- MQTT side (libmosquitto) ---

struct MqttSide {
    mosquitto* mosq = nullptr;
    std::atomic<std::uint64_t> handed{0};  // QoS 0 written to the socket, QoS 1 acknowledged
    std::atomic<bool> subscribed{false};
    Tally* tally = nullptr;
    Layout layout;

    bool open(const Options& o, const std::string& id) {
        mosquitto_lib_init();
        mosq = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_publish_callback_set(mosq, [](mosquitto*, void* self, int) {
            static_cast<MqttSide*>(self)->handed.fetch_add(1, std::memory_order_relaxed);
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<MqttSide*>(self)->subscribed.store(true);
        });
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* side = static_cast<MqttSide*>(self);
            if (side->tally) {
                side->tally->record_body(side->layout, static_cast<const std::uint8_t*>(m->payload),
                                         static_cast<std::size_t>(m->payloadlen));
            }
        });
        return mosquitto_connect(mosq, o.host.c_str(), o.port, 60) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(mosq) == MOSQ_ERR_SUCCESS;
    }
    ~MqttSide() {
        if (!mosq) return;
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
        mosquitto_lib_cleanup();
    }
};

int mqtt_pub(const Options& o) {
    MqttSide mqtt;
    if (!mqtt.open(o, "bench-producer")) {
        std::fputs("error: cannot connect to the broker\n", stderr);
        return 2;
    }
    std::vector<std::uint8_t> body = o.layout.make_body(o.size);
    std::uint64_t published = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t sent = produce(o, [&](std::uint64_t seq) {
        while (published - mqtt.handed.load(std::memory_order_relaxed) >=
                   static_cast<std::uint64_t>(o.window) &&
               !stop_requested.load()) {
            std::this_thread::sleep_for(20us);
        }
        stamp(body.data() + o.layout.header(), seq);
        if (mosquitto_publish(mqtt.mosq, nullptr, o.topic.c_str(), static_cast<int>(body.size()),
                              body.data(), o.qos, false) != MOSQ_ERR_SUCCESS) {
            std::fputs("error: mosquitto_publish failed\n", stderr);
            return false;
        }
        ++published;
        return true;
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (mqtt.handed.load() < published && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    say("sent " + std::to_string(sent) + " seconds " + std::to_string(secs));
    return 0;
}

int mqtt_sub(const Options& o) {
    Tally tally;
    MqttSide mqtt;
    mqtt.tally = &tally;
    mqtt.layout = o.layout;
    if (!mqtt.open(o, "bench-consumer")) {
        std::fputs("error: cannot connect to the broker\n", stderr);
        return 2;
    }
    mosquitto_subscribe(mqtt.mosq, nullptr, o.topic.c_str(), o.qos);
    if (!wait_matched([&] { return mqtt.subscribed.load(); }, 10)) {
        std::fputs("error: no SUBACK\n", stderr);
        return 2;
    }
    say("ready");
    consume_until_done(o, tally);
    mosquitto_disconnect(mqtt.mosq);
    mosquitto_loop_stop(mqtt.mosq, false);
    mqtt.tally = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs("usage: bench_bridge_peer dds-pub|dds-sub|mqtt-pub|mqtt-sub [--domain N] "
                   "[--port P] [--topic T] [--qos 0|1] [--size B] [--seconds S] [--rate R "
                   "--count N] [--window W] [--idle-ms M] [--max-seconds S] "
                   "[--match-seconds S] [--keyed]\n",
                   stderr);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (o.role == "dds-pub") return dds_pub(o);
    if (o.role == "dds-sub") return dds_sub(o);
    if (o.role == "mqtt-pub") return mqtt_pub(o);
    return mqtt_sub(o);
}
