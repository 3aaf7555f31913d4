/*
 * Builds OTLP/HTTP JSON bodies for spans, histograms and log events by direct string appends, and
 * posts each body to a collector over a new TCP connection. Producers append to the exporter's
 * three buffers under one mutex. flush swaps the buffers out under that lock, then builds and
 * posts traces, metrics and logs in that order, stopping at the first failure. post connects with
 * a timeout, bounds each send and recv with socket timeouts, writes the whole request, reads the
 * reply up to a cap and judges it by the status line. The flush-loop thread repeats flush each
 * interval and once more when stopped.
 */
#include "otlp/exporter.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/connect.hpp"
#include "platform/fd.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/parse.hpp"

namespace halvora::otlp {

// ---- Configuration ---------------------------------------------------------------------------

OtlpConfig otlp_config_from_endpoint(std::string_view endpoint, std::string_view service_name) {
    std::string_view rest = endpoint;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        // The collector is spoken to in plain HTTP whatever the scheme says.
        rest.remove_prefix(8);
    }
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    OtlpConfig config;
    // The last colon is used, so a bracketed IPv6 literal such as "[::1]:4318" splits into host
    // "[::1]" and port 4318; connect_tcp strips the brackets later.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        config.host = std::string(rest);
        config.port = DEFAULT_PORT;
    } else {
        config.host = std::string(rest.substr(0, colon));
        // A port text that does not parse falls back to 4318: "host:" gives "", and "host:4318/v1"
        // gives "4318/v1", which fails as a u16.
        config.port = common::parse_u16(rest.substr(colon + 1)).value_or(DEFAULT_PORT);
    }
    config.service_name = std::string(service_name);
    config.service_version = std::string(SERVICE_VERSION);
    config.timeout = std::chrono::seconds(5);
    return config;
}

std::optional<OtlpConfig> otlp_config_from_env(std::string_view service_name) {
    // env_var already returns nullopt for an unset or non-UTF-8 value, so either case yields no
    // config.
    auto endpoint = platform::env_var("OTEL_EXPORTER_OTLP_ENDPOINT");
    if (!endpoint) return std::nullopt;
    return otlp_config_from_endpoint(*endpoint, service_name);
}

std::string ExportError::message() const {
    switch (kind) {
        case Kind::Io:
            // The system message is appended only when `io` holds an error; io_error leaves it
            // empty for a code of 0, as with resolution failures, whose text is already in
            // `detail`.
            return "io: " + detail + (io ? ": " + io.message() : std::string());
        case Kind::HttpStatus:
            return "http status " + std::to_string(status) + ": " + body;
    }
    // Reached only for a `kind` value outside the enumerators.
    return "export error";
}

// ---- JSON bodies -----------------------------------------------------------------------------

std::string bytes_to_hex(common::ByteView bytes) {
    return common::to_hex(bytes);
}

void push_str_escaped(std::string& out, std::string_view text) {
    common::json_escape_into(out, text);
}

namespace {

void push_string(std::string& out, std::string_view text) {
    out += '"';
    push_str_escaped(out, text);
    out += '"';
}

// Appends one OTLP attribute, {"key":"k","value":{"stringValue":"v"}}; every attribute this file
// writes is a string value.
void push_key_value(std::string& out, std::string_view key, std::string_view value) {
    out += "{\"key\":";
    push_string(out, key);
    out += ",\"value\":{\"stringValue\":";
    push_string(out, value);
    out += "}}";
}

// {"resource":{...},"<scope_key>":[{"scope":{...},"<items_key>":[
void open_envelope(std::string& out, const OtlpConfig& config, std::string_view outer_key,
                   std::string_view scope_key, std::string_view items_key) {
    // The output leaves six brackets open: the top object, the outer array, the resource entry,
    // the scope array, the scope entry and the items array. close_envelope must follow the items
    // to close them.
    out += "{\"";
    out += outer_key;
    out += "\":[{\"resource\":{\"attributes\":[";
    push_key_value(out, "service.name", config.service_name);
    out += ',';
    push_key_value(out, "service.version", config.service_version);
    out += "]},\"";
    out += scope_key;
    out += "\":[{\"scope\":{\"name\":\"halvora\",\"version\":";
    push_string(out, config.service_version);
    out += "},\"";
    out += items_key;
    out += "\":[";
}

void close_envelope(std::string& out) {
    // Closes, in order, the items array, the scope entry, the scope array, the resource entry, the
    // outer array and the top object.
    out += "]}]}]}";
}

// Falls back to 1 (Internal) for a value outside the enumerators.
int kind_number(SpanKind kind) {
    switch (kind) {
        case SpanKind::Internal:
            return 1;
        case SpanKind::Server:
            return 2;
        case SpanKind::Client:
            return 3;
    }
    return 1;
}

int status_number(StatusCode code) {
    switch (code) {
        case StatusCode::Unset:
            return 0;
        case StatusCode::Ok:
            return 1;
        case StatusCode::Error:
            return 2;
    }
    return 0;
}

// The number goes into severityNumber and the word into severityText; Info is the fallback for an
// unlisted level.
std::pair<int, std::string_view> severity(telemetry::Level level) {
    switch (level) {
        case telemetry::Level::Info:
            return {9, "INFO"};
        case telemetry::Level::Warning:
            return {13, "WARN"};
        case telemetry::Level::Error:
            return {17, "ERROR"};
    }
    return {9, "INFO"};
}

}  // namespace

std::string traces_body(const OtlpConfig& config, const std::vector<Span>& spans) {
    std::string out;
    // Only a capacity guess; three spans reserve 512 + 768 = 1280 bytes, and the string grows past
    // that if needed.
    out.reserve(512 + 256 * spans.size());
    open_envelope(out, config, "resourceSpans", "scopeSpans", "spans");
    bool first = true;
    for (const Span& s : spans) {
        // `first` puts a comma between elements and none before the first.
        if (!first) out += ',';
        first = false;
        out += "{\"traceId\":\"";
        // The 16-byte trace id becomes 32 hex digits and the 8-byte span id becomes 16.
        out += bytes_to_hex(s.trace_id);
        out += "\",\"spanId\":\"";
        out += bytes_to_hex(s.span_id);
        out += "\",\"name\":";
        push_string(out, s.name);
        out += ",\"kind\":";
        out += std::to_string(kind_number(s.kind));
        // The 64-bit times are written as quoted strings, following the protobuf JSON mapping for
        // 64-bit integers.
        out += ",\"startTimeUnixNano\":\"";
        out += std::to_string(s.start_time_unix_nano);
        out += "\",\"endTimeUnixNano\":\"";
        out += std::to_string(s.end_time_unix_nano);
        out += '"';
        // parentSpanId is left out entirely for a span without a parent.
        if (s.parent_span_id) {
            out += ",\"parentSpanId\":\"";
            out += bytes_to_hex(*s.parent_span_id);
            out += '"';
        }
        out += ",\"status\":{\"code\":";
        out += std::to_string(status_number(s.status_code));
        if (s.status_message) {
            out += ",\"message\":";
            push_string(out, *s.status_message);
        }
        out += '}';
        // The attributes key is left out when there are none, rather than written as an empty
        // array.
        if (!s.attributes.empty()) {
            out += ",\"attributes\":[";
            for (std::size_t i = 0; i < s.attributes.size(); ++i) {
                if (i > 0) out += ',';
                push_key_value(out, s.attributes[i].first, s.attributes[i].second);
            }
            out += ']';
        }
        out += '}';
    }
    close_envelope(out);
    return out;
}

std::string metrics_body(const OtlpConfig& config,
                         const std::vector<telemetry::Histogram>& histograms) {
    std::string out;
    out.reserve(512 + 256 * histograms.size());
    open_envelope(out, config, "resourceMetrics", "scopeMetrics", "metrics");
    bool first = true;
    for (const auto& h : histograms) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        push_string(out, h.name);
        // Both time fields are written as "0", and aggregationTemporality 2 is OTLP's cumulative
        // temporality; count is quoted as a 64-bit string, while sum, min and max are bare
        // numbers.
        out +=
            ",\"unit\":\"ns\",\"histogram\":{\"aggregationTemporality\":2,\"dataPoints\":[{"
            "\"startTimeUnixNano\":\"0\",\"timeUnixNano\":\"0\",\"count\":\"";
        out += std::to_string(h.count);
        out += "\",\"sum\":";
        out += std::to_string(h.sum_ns);
        // An empty histogram still holds its "no minimum yet" marker; it is written as 0.
        out += ",\"min\":";
        out += std::to_string(h.count == 0 ? 0 : h.min_ns);
        out += ",\"max\":";
        out += std::to_string(h.max_ns);
        // OTLP has one bound fewer than buckets: the last counter is everything above 1 s.
        out +=
            ",\"explicitBounds\":[1,10,100,1000,10000,100000,1000000,10000000,100000000,"
            "1000000000],\"bucketCounts\":[";
        // Each bucket counter is quoted, and one is written per element of h.buckets, whatever its
        // size.
        for (std::size_t i = 0; i < h.buckets.size(); ++i) {
            if (i > 0) out += ',';
            out += '"';
            out += std::to_string(h.buckets[i]);
            out += '"';
        }
        out += "]}]}}";
    }
    close_envelope(out);
    return out;
}

std::string logs_body(const OtlpConfig& config, const std::vector<telemetry::Event>& events) {
    std::string out;
    out.reserve(512 + 200 * events.size());
    open_envelope(out, config, "resourceLogs", "scopeLogs", "logRecords");
    bool first = true;
    for (const auto& e : events) {
        if (!first) out += ',';
        first = false;
        const auto [number, text] = severity(e.level);
        // Log records carry no timestamp here, so timeUnixNano is "0".
        out += "{\"timeUnixNano\":\"0\",\"severityNumber\":";
        out += std::to_string(number);
        out += ",\"severityText\":";
        push_string(out, text);
        out += ",\"body\":{\"stringValue\":";
        push_string(out, e.name);
        out += "},\"attributes\":[";
        // The component attribute is always written first, so every later attribute can be
        // preceded by a comma without a first-element check.
        push_key_value(out, "component", telemetry::to_text(e.component));
        for (const auto& [key, value] : e.attributes) {
            out += ',';
            push_key_value(out, key, value);
        }
        out += "]}";
    }
    close_envelope(out);
    return out;
}

// ---- Buffers and flush -----------------------------------------------------------------------

void OtlpExporter::push_span(Span span) {
    // The item is held in the buffer until the next flush takes it.
    std::lock_guard lock(mutex_);
    buffers_.spans.push_back(std::move(span));
}

void OtlpExporter::push_histogram(telemetry::Histogram histogram) {
    std::lock_guard lock(mutex_);
    buffers_.histograms.push_back(std::move(histogram));
}

void OtlpExporter::push_event(telemetry::Event event) {
    std::lock_guard lock(mutex_);
    buffers_.events.push_back(std::move(event));
}

Result<void, ExportError> OtlpExporter::flush() {
    ExporterBuffers taken;
    {
        std::lock_guard lock(mutex_);
        // The buffers are swapped out under the lock, and the slow network posts below run without
        // it, so producers append into fresh buffers meanwhile.
        taken = std::exchange(buffers_, ExporterBuffers{});
    }
    if (!taken.spans.empty()) {
        // On this early return, `taken` is destroyed together with the metrics and events it still
        // holds.
        if (auto r = post("/v1/traces", traces_body(config_, taken.spans)); !r) return r;
    }
    if (!taken.histograms.empty()) {
        if (auto r = post("/v1/metrics", metrics_body(config_, taken.histograms)); !r) return r;
    }
    if (!taken.events.empty()) return post("/v1/logs", logs_body(config_, taken.events));
    return {};
}

// ---- HTTP ------------------------------------------------------------------------------------

namespace {

// Only the status line and 256 characters of the body are used; a collector that streams
// without end must not grow the buffer without bound, so the rest is read and discarded.
constexpr std::size_t MAX_KEPT_RESPONSE = 64 * 1024;
constexpr std::size_t MAX_BODY_CHARS = 256;

ExportError io_error(std::string detail, int err) {
    ExportError e;
    e.kind = ExportError::Kind::Io;
    e.detail = std::move(detail);
    // With err == 0, `io` keeps its default empty value, which message() tests before appending
    // system text.
    if (err != 0) e.io = std::error_code(err, std::generic_category());
    return e;
}

timeval to_timeval(std::chrono::milliseconds d) {
    // A zero timeval passed to SO_RCVTIMEO or SO_SNDTIMEO means the call may block forever.
    if (d.count() <= 0) d = std::chrono::milliseconds(1);  // zero would mean "no timeout"
    timeval tv{};
    // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    // Each step takes one byte and then any following continuation bytes (10xxxxxx). For "héllo"
    // with n = 2, 'h' ends at i = 1 and the two-byte 'é' ends at i = 3, so "hé" is returned.
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

Result<void, ExportError> OtlpExporter::post(std::string_view path, std::string_view body) const {
    // The connect is bounded like every read and write: a collector that never answers must
    // not hold the flush thread.
    auto connected = platform::connect_tcp(
        config_.host, config_.port,
        std::chrono::duration_cast<std::chrono::milliseconds>(config_.timeout));
    if (!connected) {
        const platform::ConnectError& e = connected.error();
        // A resolve error has no errno, so the host, the port and the resolver's text go into
        // `detail` instead.
        if (e.kind == platform::ConnectError::Kind::Resolve) {
            return unexpected(io_error(
                "resolve " + config_.host + ":" + std::to_string(config_.port) + ": " + e.detail,
                0));
        }
        // Both TimedOut (carrying ETIMEDOUT) and OS refusals are reported as "connect" with the
        // stored error number.
        return unexpected(io_error("connect", e.os_error));
    }
    platform::UniqueFd sock = std::move(*connected);

    // connect_addr hands back a blocking socket; these timeouts bound each following send and recv
    // call to config_.timeout.
    const timeval tv = to_timeval(config_.timeout);
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::string request;
    request.reserve(200 + config_.host.size() + path.size() + body.size());
    request += "POST ";
    request += path;
    request += " HTTP/1.1\r\nHost: ";
    request += config_.host;
    request +=
        "\r\nUser-Agent: halvora-otlp/0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: ";
    request += std::to_string(body.size());
    // "Connection: close" makes the collector end the stream after its reply, which is what ends
    // the read loop below (recv returns 0).
    request += "\r\nConnection: close\r\n\r\n";
    request += body;

    std::size_t sent = 0;
    // Partial sends resume at `sent`, and EINTR retries. MSG_NOSIGNAL turns a write to a closed
    // peer into an EPIPE error instead of a SIGPIPE signal.
    while (sent < request.size()) {
        const ssize_t n =
            ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(io_error("send", errno));
        if (n == 0) return unexpected(io_error("send: connection accepted no bytes", 0));
        sent += static_cast<std::size_t>(n);
    }

    // Read to the end; an error or a timeout ends the reading and what arrived is used.
    std::string raw;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // The loop ends on end of stream or on any error, including the EAGAIN that SO_RCVTIMEO
        // produces when the wait runs out.
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        // Bytes past the 64 KiB cap are read but not kept; a 70000-byte reply keeps the first
        // 65536.
        if (raw.size() < MAX_KEPT_RESPONSE) {
            raw.append(buf, std::min(got, MAX_KEPT_RESPONSE - raw.size()));
        }
    }
    // The connection is closed before parsing, since nothing more is sent or read on it.
    sock.reset();

    const std::string text = common::utf8_lossy(raw);
    std::uint16_t status = 0;
    bool have_status = false;
    // The status line runs up to the first '\n'. A trailing '\r' counts as white space, so
    // "HTTP/1.1 200 OK\r" yields the words "HTTP/1.1" and "200".
    if (const auto lf = text.find('\n'); lf != std::string::npos) {
        const std::string_view line = std::string_view(text).substr(0, lf);
        // Second white-space separated word of the status line.
        std::size_t i = 0;
        int word = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            const std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            // If nothing but white space remains, there is no second word, and the status stays 0.
            if (i == start) break;
            if (++word == 2) {
                if (auto s = common::parse_u16(line.substr(start, i - start))) {
                    status = *s;
                    have_status = true;
                }
                break;
            }
        }
    }
    // Anything else, including status 0 from a missing or unparsable status line, becomes an
    // HttpStatus error.
    if (status >= 200 && status <= 299) return {};
    ExportError e;
    e.kind = ExportError::Kind::HttpStatus;
    e.status = status;
    if (have_status) {
        // The body is kept only when a status was parsed and the blank line between headers and
        // body was found; at most its first 256 code points are kept.
        if (const auto sep = text.find("\r\n\r\n"); sep != std::string::npos) {
            e.body = first_chars(std::string_view(text).substr(sep + 4), MAX_BODY_CHARS);
        }
    }
    return unexpected(std::move(e));
}

// ---- Flush loop ------------------------------------------------------------------------------

Result<platform::NamedThread, std::error_code> spawn_otlp_flush_loop(
    std::shared_ptr<OtlpExporter> exporter, std::shared_ptr<std::atomic<bool>> stop,
    std::chrono::milliseconds interval) {
    // The lambda owns copies of both shared pointers, so the exporter and the flag stay alive for
    // the thread's whole life.
    return platform::NamedThread::spawn(
        "halvora-mqtt-otlp", [exporter = std::move(exporter), stop = std::move(stop), interval] {
            // The wait is cut into short slices so that raising the stop flag ends the loop
            // promptly instead of up to a whole interval later.
            constexpr auto SLICE = std::chrono::milliseconds(50);
            // If `stop` is already set at start, the thread skips waiting and does only the final
            // flush.
            while (!stop->load()) {
                auto left = interval;
                while (left.count() > 0 && !stop->load()) {
                    // For example, an interval of 120 ms sleeps 50, 50 and then 20 ms.
                    const auto step = std::min(left, SLICE);
                    std::this_thread::sleep_for(step);
                    left -= step;
                }
                // A stop raised during the wait skips this round's flush and leaves the final
                // flush below to drain the buffers.
                if (stop->load()) break;
                (void)exporter->flush();
            }
            (void)exporter->flush();
        });
}

}  // namespace halvora::otlp
