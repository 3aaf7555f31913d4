/*
 * Starts the bridge for a configuration plus the services around it, and returns a DaemonHandle
 * that owns them through one heap-allocated State. start builds a live catalog kept current by the
 * bridge's route hooks, starts the bridge, then the optional admin endpoint, the signal watcher
 * and the OTLP flush loop. Only a bridge failure fails the start; the rest are logged and skipped.
 * shutdown raises the shared stop flag, wakes the admin accept loop, stops the bridge and joins
 * the threads.
 */
#include "daemon/server.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "common/hex.hpp"
#include "daemon/admin.hpp"
#include "daemon/catalog.hpp"
#include "daemon/signals.hpp"
#include "daemon/status_page.hpp"
#include "otlp/exporter.hpp"
#include "platform/connect.hpp"
#include "platform/thread.hpp"

namespace halvora::daemon {
namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
    const std::string text = "[halvora-mqtt-bridged] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// What the status page may read of the running bridge: the broker URL, the participants the
// runtime knows and why the bridge is down, nothing else.
std::shared_ptr<StatusView> status_view(const config::DaemonConfig& config,
                                        std::shared_ptr<dcps::DcpsRuntime> runtime,
                                        std::weak_ptr<std::atomic<bool>> stop,
                                        std::function<std::string()> trouble) {
    auto view = std::make_shared<StatusView>();
    view->broker_url = config.broker_url;
    // The closure owns a share of the runtime, so the participant list stays readable as long as
    // the view lives.
    view->participants = [runtime = std::move(runtime)] {
        std::vector<ParticipantSeen> seen;
        for (const auto& d : runtime->participants()) {
            char vendor[8];
            // Two bytes as two hex digits each, joined by a dot: bytes 1 and 15 give "01.0f", six
            // characters with the terminator, which fit in eight.
            std::snprintf(vendor, sizeof vendor, "%02x.%02x", d.vendor_id.bytes[0],
                          d.vendor_id.bytes[1]);
            seen.push_back({common::to_hex(d.guid_prefix.bytes), vendor});
        }
        return seen;
    };
    // The stop flag is held weakly: once it is gone the reason is empty, a raised flag reads
    // "stopping", and otherwise it is the broker trouble, empty while connected.
    view->down_reason = [stop = std::move(stop), trouble = std::move(trouble)]() -> std::string {
        auto flag = stop.lock();
        if (!flag) return {};
        if (flag->load()) return "stopping";
        return trouble();
    };
    return view;
}

}  // namespace

// Kept behind a pointer so its address stays fixed when the handle moves; the status view's
// trouble callback holds a raw pointer to the bridge stored in here.
struct DaemonHandle::State {
    std::optional<bridge::Bridge> bridge;
    std::shared_ptr<LiveCatalog> catalog;
    std::optional<AdminEndpoint> admin;
    std::optional<platform::NamedThread> otlp;
    bool stopped = false;
};

DaemonHandle::DaemonHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&&) noexcept = default;
// A moved-from handle has no state, and one already shut down has stopped set, so the destructor
// then does nothing.
DaemonHandle::~DaemonHandle() {
    shutdown();
}

std::shared_ptr<std::atomic<bool>> DaemonHandle::stop_flag() const {
    return state_ ? state_->bridge->stop_flag() : nullptr;
}

bool DaemonHandle::working() const {
    return state_ && state_->bridge->working();
}

std::string DaemonHandle::broker_trouble() const {
    return state_ ? state_->bridge->broker_trouble() : std::string();
}

void DaemonHandle::shutdown() {
    if (!state_ || state_->stopped) return;
    state_->stopped = true;
    // Raised before the joins below; the admin endpoint and the OTLP loop were started with this
    // same flag.
    state_->bridge->stop_flag()->store(true);
    state_->bridge->health()->store(false);
    if (state_->admin) {
        // Wake the accept loop.
        (void)platform::connect_addr(state_->admin->bound.sockaddr_ptr(),
                                     state_->admin->bound.length, 200ms);
    }
    state_->bridge->shutdown();
    if (state_->admin && state_->admin->thread.joinable()) state_->admin->thread.join();
    if (state_->otlp && state_->otlp->joinable()) state_->otlp->join();
}

namespace server {

Result<DaemonHandle, DaemonError> start(config::DaemonConfig config) {
    say("starting domain=" + std::to_string(config.domain_id) + " broker=" + config.broker_url +
        " topics=" + std::to_string(config.topics.size()));
    auto state = std::make_unique<DaemonHandle::State>();
    state->catalog = std::make_shared<LiveCatalog>(CatalogSnapshot::from_config(config));
    bridge::BridgeHooks hooks;
    hooks.route_added = [catalog = state->catalog](const config::TopicConfig& t) {
        catalog->add_automatic(t);
    };
    hooks.route_removed = [catalog = state->catalog](std::string_view dds_name,
                                                     std::string_view direction) {
        catalog->remove_automatic(dds_name, direction);
    };
    // A bridge failure keeps its kind through DaemonError::from, so the entry can map it to an
    // exit code.
    auto started = bridge::Bridge::start(config, std::move(hooks));
    if (!started) return unexpected(DaemonError::from(started.error()));
    state->bridge.emplace(std::move(*started));
    bridge::Bridge& running = *state->bridge;

    // The admin endpoint starts when metrics are enabled or an address is set, using a built-in
    // default address when none is given; a bad address or a failed bind is only logged.
    if (config.metrics_enabled || !config.metrics_address.empty()) {
        const std::string address =
            config.metrics_address.empty() ? "127.0.0.1:9090" : config.metrics_address;
        auto addr = SocketAddr::parse(address);
        if (!addr) {
            say("admin addr parse error: " + addr.error());
        } else {
            auto view = status_view(config, running.runtime(), running.stop_flag(),
                                    [bridge = &running] { return bridge->broker_trouble(); });
            auto admin =
                serve_admin_endpoints(*addr, state->catalog, running.registry(), running.health(),
                                      running.stop_flag(), std::move(view));
            if (!admin) {
                say("admin bind error: " + admin.error().message());
            } else {
                say("admin endpoint on " + admin->bound.to_string() +
                    " (/metrics /catalog /healthz)");
                state->admin = std::move(*admin);
            }
        }
    }
    // The watcher runs until a stop signal arrives, so its handle is detached here rather than
    // kept, since the handle's destructor would join.
    if (auto watcher = install_signal_watcher(running.stop_flag()); watcher) {
        watcher->detach();
    } else {
        say("signal watcher init failed: " + watcher.error().message());
    }
    // OTLP export runs only when the environment yields a configuration, flushing every five
    // seconds on its own thread, which shutdown joins.
    if (auto otlp = otlp::otlp_config_from_env("halvora-mqtt-bridged")) {
        auto exporter = std::make_shared<otlp::OtlpExporter>(*otlp);
        auto loop = otlp::spawn_otlp_flush_loop(exporter, running.stop_flag(), 5000ms);
        if (!loop) {
            say("OTLP spawn failed: " + loop.error().message());
        } else {
            state->otlp = std::move(*loop);
        }
    }
    return DaemonHandle(std::move(state));
}

}  // namespace server
}  // namespace halvora::daemon
