#pragma once
// Push exporter for an OpenTelemetry collector: trace spans, latency histograms and
// observability events sent as OTLP/HTTP JSON (plain HTTP/1.1, one request per kind, no
// connection reuse), plus the helpers that configure it from the environment and flush it
// periodically on its own thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "common/version.hpp"
#include "platform/thread.hpp"
#include "telemetry/event.hpp"
#include "telemetry/metrics.hpp"

namespace halvora::otlp {

using common::SERVICE_VERSION;
inline constexpr std::uint16_t DEFAULT_PORT = 4318;

enum class SpanKind { Internal, Server, Client };  // OTLP 1, 2, 3
enum class StatusCode { Unset, Ok, Error };        // OTLP 0, 1, 2

// A finished trace span.
struct Span {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::optional<std::array<std::uint8_t, 8>> parent_span_id;
    std::string name;
    SpanKind kind = SpanKind::Internal;
    std::uint64_t start_time_unix_nano = 0;
    std::uint64_t end_time_unix_nano = 0;
    StatusCode status_code = StatusCode::Unset;
    std::optional<std::string> status_message;
    std::vector<std::pair<std::string, std::string>> attributes;  // in order
};

struct OtlpConfig {
    std::string host;
    std::uint16_t port = DEFAULT_PORT;
    std::string service_name;
    std::string service_version{SERVICE_VERSION};
    // Read and write timeout of each request's connection.
    std::chrono::milliseconds timeout{5000};
};

// From OTEL_EXPORTER_OTLP_ENDPOINT; nullopt when it is unset or not valid UTF-8.
std::optional<OtlpConfig> otlp_config_from_env(std::string_view service_name);

// "http://" or "https://" is dropped (the collector is always spoken to in plain HTTP),
// trailing slashes removed, and the text split at its last ':' into host and port. A port text
// that is empty or not a decimal u16 (a path after it included) gives 4318, as does no colon.
// Never fails.
OtlpConfig otlp_config_from_endpoint(std::string_view endpoint, std::string_view service_name);

struct ExportError {
    enum class Kind {
        Io,          // resolving, connecting or sending failed
        HttpStatus,  // the collector answered outside 200..299 (or unreadably: status 0)
    };
    Kind kind = Kind::Io;
    std::error_code io;        // Io: the system's error (resolution failures: see `detail`)
    std::string detail;        // Io: what failed
    std::uint16_t status = 0;  // HttpStatus
    std::string body;          // HttpStatus: at most the first 256 characters

    std::string message() const;
};

// Lower-case hexadecimal, two digits per byte, in byte order.
std::string bytes_to_hex(common::ByteView bytes);

// Appends `text` as a JSON string body (the project's one escaping rule).
void push_str_escaped(std::string& out, std::string_view text);

// Request bodies, exactly as posted (exposed for tests and tools).
std::string traces_body(const OtlpConfig& config, const std::vector<Span>& spans);
std::string metrics_body(const OtlpConfig& config,
                         const std::vector<telemetry::Histogram>& histograms);
std::string logs_body(const OtlpConfig& config, const std::vector<telemetry::Event>& events);

// Thread safety: every operation may be called from any thread. Producers and the flusher
// meet only at the buffer mutex, held just long enough to append or to move the buffers out.
class OtlpExporter {
  public:
    explicit OtlpExporter(OtlpConfig config) : config_(std::move(config)) {}

    const OtlpConfig& config() const { return config_; }

    void push_span(Span span);
    void push_histogram(telemetry::Histogram histogram);
    void push_event(telemetry::Event event);

    // Takes everything buffered and posts traces, then metrics, then logs, each only when it
    // has data. The first failed post is returned at once; what was taken for the remaining
    // kinds is dropped (no retry, no re-queueing). Nothing buffered: success, no request.
    [[nodiscard]] Result<void, ExportError> flush();

    // One POST of `body` to `path`, "Connection: close". Errors: Io when resolution, connect
    // or sending fails; HttpStatus for any status outside 2xx, status 0 when the response has
    // no status line.
    [[nodiscard]] Result<void, ExportError> post(std::string_view path,
                                                 std::string_view body) const;

  private:
    struct ExporterBuffers {
        std::vector<Span> spans;
        std::vector<telemetry::Histogram> histograms;
        std::vector<telemetry::Event> events;
    };

    OtlpConfig config_;
    std::mutex mutex_;  // guards buffers_
    ExporterBuffers buffers_;
};

// Forwards every recorded event into an exporter's buffer.
class ExporterSink final : public telemetry::Sink {
  public:
    explicit ExporterSink(std::shared_ptr<OtlpExporter> exporter)
        : exporter_(std::move(exporter)) {}
    void record(const telemetry::Event& event) override { exporter_->push_event(event); }

  private:
    std::shared_ptr<OtlpExporter> exporter_;
};

// Starts "halvora-mqtt-otlp": unless `stop` is already set, it waits `interval`, leaves when
// `stop` is set, otherwise flushes (errors ignored) and waits again; on leaving it flushes once
// more. The wait wakes early when `stop` is raised. Returns the system's error when the thread
// cannot be started.
[[nodiscard]] Result<platform::NamedThread, std::error_code> spawn_otlp_flush_loop(
    std::shared_ptr<OtlpExporter> exporter, std::shared_ptr<std::atomic<bool>> stop,
    std::chrono::milliseconds interval);

}  // namespace halvora::otlp
