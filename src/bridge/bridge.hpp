#pragma once
// The bridge between DDS and MQTT: its DDS participant, the broker link, the configured and
// automatic routes both ways and the DDS graph on MQTT. Bridge::start brings it up from a
// configuration; the process around it (daemon/) serves what it shows.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "dcps/runtime.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::bridge {

// What the process hears of the automatic routes the bridge makes and retires while it runs
// (called on the automatic routes' thread; either may be empty).
struct BridgeHooks {
    // A route made for a DDS topic discovery found, with the topic, type and MQTT topic it
    // bridges and its direction ("out" or "in").
    std::function<void(const config::TopicConfig& route)> route_added;
    // The automatic route of `dds_name` in `direction` ("out" or "in") was retired.
    std::function<void(std::string_view dds_name, std::string_view direction)> route_removed;
};

// A running bridge. Not copyable; destroying it stops the bridge.
class Bridge {
  public:
    struct State;

    // Starts the bridge for `config`: its DDS participant, the routes' endpoints, the broker
    // connection and subscriptions, then its threads. Fails with the BridgeError whose kind
    // gives the exit code; nothing is left running then.
    [[nodiscard]] static Result<Bridge, BridgeError> start(const config::DaemonConfig& config,
                                                           BridgeHooks hooks = {});

    explicit Bridge(std::unique_ptr<State> state);
    Bridge(Bridge&&) noexcept;
    Bridge& operator=(Bridge&&) noexcept;
    ~Bridge();

    // Stops forwarding, lets what is in flight reach the broker (bounded), reports the samples
    // routes gave up, tells the DDS peers that we leave and waits for every thread. Idempotent.
    void shutdown();

    // Raised by shutdown, or by whoever stops the process (the signal watcher).
    std::shared_ptr<std::atomic<bool>> stop_flag() const;
    // False while the broker connection is down, and once stopping.
    std::shared_ptr<std::atomic<bool>> health() const;
    // The bridge's metrics (and the per-route series when switched on).
    std::shared_ptr<telemetry::Registry> registry() const;
    // The bridge's DDS participant.
    std::shared_ptr<dcps::DcpsRuntime> runtime() const;

    // Whether the session thread made progress lately (reading from the broker, or waiting
    // for it and reconnecting): what a service manager's watchdog should hear about.
    bool working() const;
    // Why the broker connection is down (empty while it is up).
    std::string broker_trouble() const;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace halvora::bridge
