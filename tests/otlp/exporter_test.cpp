/*
 * Exercises the OTLP exporter from end to end: endpoint and environment parsing, the JSON bodies
 * for traces, metrics and logs, and posting them over plain HTTP. Bodies are checked by flattening
 * them with an external Python script into path=value lines and comparing those with expected text
 * built on the envelope helper. Posting runs against TestCollector, a loopback listener whose
 * thread accepts one connection at a time, records the request under a mutex, and either answers
 * with a fixed response or holds the connection silent. Flush posts traces, metrics and logs in
 * that order, and the last test covers the periodic flush thread and its final flush on stop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "otlp/exporter.hpp"
#include "support.hpp"

using namespace halvora;
using namespace halvora::otlp;
using namespace std::chrono_literals;

namespace {

// Parses `json` with Python's json module and returns its leaves, one `path=value` per line.
std::string flatten_json(const std::string& json) {
    // The body goes through a temporary file handed to python3. Any failure comes back as text
    // starting with "PARSE FAILED" plus the script's output, so an EXPECT_EQ fails and shows why
    // instead of the test stopping.
    const halvora::test_support::TempDir dir;
    const std::string path = dir.write("body.json", json);
    auto r = halvora::test_support::run_process(
        {"python3", HALVORA_SOURCE_DIR "/tests/otlp/json_flatten.py", path});
    if (!r) return "PARSE FAILED: " + r.error();
    if (r->exit_code != 0) return "PARSE FAILED: " + r->out + r->err;
    return r->out;
}

// Holds one recorded request. If no blank line ever arrived, everything read is kept in head and
// body stays empty.
struct Request {
    std::string head;  // request line and headers, up to and including the empty line
    std::string body;
};

// A collector on 127.0.0.1: records each request and answers it with a fixed response, or
// (silent) keeps the connection open without a word until it is destroyed.
class TestCollector {
  public:
    // The address keeps port 0 from value-initialisation, so bind takes a free port and
    // getsockname reads it back into port_. A failing step only records a test failure. The thread
    // is started last, so run sees the finished listener and port.
    explicit TestCollector(std::string response, bool silent = false)
        : response_(std::move(response)), silent_(silent) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "collector socket set-up failed";
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set before join. run polls the listener in 20 ms steps and a silent serve checks
    // stop_ every 10 ms, so both notice it quickly. The listener is closed only after the thread
    // has ended.
    ~TestCollector() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Returns a copy taken under the lock, because the server thread may append while a test
    // reads.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The endpoint carries the bound port, and the timeout is 2 s instead of the 5 s default.
    OtlpConfig config() const {
        OtlpConfig c = otlp_config_from_endpoint("http://127.0.0.1:" + std::to_string(port_),
                                                 "halvora-mqtt-bridged");
        c.timeout = 2s;
        return c;
    }

  private:
    // Connections are served strictly one after another on this thread. A second connection waits
    // in the backlog until serve returns, and the count rises on each accept.
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            serve(c);
            ::close(c);
        }
    }

    // Reads until the headers plus Content-Length bytes of body are in, the peer closes, or 2 s
    // pass with no data. need stays npos until the blank line is seen. For example, with the blank
    // line at offset 100 and "Content-Length: 2", need is 100 + 4 + 2 = 106. The 16 skips the text
    // "Content-Length: ", the match is case-sensitive, and a missing header means no body.
    void serve(int c) {
        std::string raw;
        char buf[4096];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || raw.size() < need) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<std::size_t>(n));
            const auto end = raw.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                const auto cl = raw.find("Content-Length: ");
                const std::size_t length =
                    cl == std::string::npos ? 0 : std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
                need = end + 4 + length;
            }
        }
        const auto end = raw.find("\r\n\r\n");
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(end == std::string::npos
                                    ? Request{raw, ""}
                                    : Request{raw.substr(0, end + 4), raw.substr(end + 4)});
        }
        // A silent collector holds the connection without replying until the destructor sets
        // stop_, so the client runs into its own timeout. Otherwise the reply is sent once with
        // MSG_NOSIGNAL, so a client that already hung up cannot raise SIGPIPE here.
        if (silent_) {
            while (!stop_)
                std::this_thread::sleep_for(10ms);
            return;
        }
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
    }

    std::string response_;
    bool silent_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    // Shared between the destructor, which sets it, and run and serve, which poll it.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Declared mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

const char* OK_202 = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";

// The resource and scope part shared by the three bodies, after the outer key.
std::string envelope(const std::string& outer, const std::string& scope) {
    return "$." + outer + "[0].resource.attributes[0].key=\"service.name\"\n" + "$." + outer +
           "[0].resource.attributes[0].value.stringValue=\"halvora-mqtt-bridged\"\n" + "$." +
           outer + "[0].resource.attributes[1].key=\"service.version\"\n" + "$." + outer +
           "[0].resource.attributes[1].value.stringValue=\"1.0.0-rc.6\"\n" + "$." + outer + "[0]." +
           scope + "[0].scope.name=\"halvora\"\n" + "$." + outer + "[0]." + scope +
           "[0].scope.version=\"1.0.0-rc.6\"\n";
}

// Sets every optional field to an edge value. The trace id bytes i*17 run 00, 11 … ff. The end
// time is the largest 64-bit value, so times must be written as decimal strings. The name has
// quotes, the status message a tab and a 0x01 byte, and both attributes share one key.
Span full_span() {
    Span s;
    for (std::uint8_t i = 0; i < 16; ++i)
        s.trace_id[i] = static_cast<std::uint8_t>(i * 17);
    s.span_id = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x0f};
    s.parent_span_id = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    s.name = "forward \"route\"";
    s.kind = SpanKind::Client;
    s.start_time_unix_nano = 1'700'000'000'000'000'000ULL;
    s.end_time_unix_nano = 18'446'744'073'709'551'615ULL;
    s.status_code = StatusCode::Error;
    s.status_message = "bad\tthing\x01";
    s.attributes = {{"topic", "a/b"}, {"topic", "line\nfeed"}};
    return s;
}

}  // namespace

TEST(OtlpConfig, EndpointTextsGiveHostAndPort) {
    struct Case {
        const char* endpoint;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"http://collector.local:4318/", "collector.local", 4318},
        {"https://collector.local", "collector.local", 4318},  // still plain HTTP
        {"collector.local:9999", "collector.local", 9999},
        {"collector.local:", "collector.local", 4318},
        {"collector.local:99999", "collector.local", 4318},
        {"collector.local:4318/v1", "collector.local", 4318},  // the path does not parse
        {"collector.local:+80", "collector.local", 80},
        {"http://10.0.0.1:1234///", "10.0.0.1", 1234},
        {"http://", "", 4318},
        {"", "", 4318},
        {"ftp://x:21", "ftp://x", 21},  // other schemes are not removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const OtlpConfig config = otlp_config_from_endpoint(c.endpoint, "svc");
        EXPECT_EQ(config.host, c.host);
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(config.service_name, "svc");
        EXPECT_EQ(config.service_version, "1.0.0-rc.6");
        EXPECT_EQ(config.timeout, 5s);
    }
}

// Unset and non-UTF-8 values both give no config, and a real value gives host and port. An empty
// value still gives a config, but its post fails as Io. The variable is process-wide, so it is
// removed again at the end.
TEST(OtlpConfig, EnvironmentVariableSwitchesTheExporterOn) {
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    EXPECT_FALSE(otlp_config_from_env("halvora-mqtt-bridged").has_value());
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "\xff\xfe", 1);  // not UTF-8: treated as unset
    EXPECT_FALSE(otlp_config_from_env("halvora-mqtt-bridged").has_value());
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://otel:4319", 1);
    auto c = otlp_config_from_env("halvora-mqtt-bridged");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->host, "otel");
    EXPECT_EQ(c->port, 4319);
    // Set but empty: an exporter with an empty host whose posts fail to resolve.
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "", 1);
    c = otlp_config_from_env("halvora-mqtt-bridged");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->host, "");
    OtlpExporter exporter(*c);
    auto r = exporter.post("/v1/logs", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ExportError::Kind::Io);
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
}

TEST(OtlpJson, HexAndEscaping) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(bytes_to_hex(bytes), "000fa0ff");
    EXPECT_EQ(bytes_to_hex({}), "");
    std::string out = "x";
    push_str_escaped(out, "q\"b\\t\tn\nr\r\x01\x1f\x7f\xc3\xa9");
    EXPECT_EQ(out, "xq\\\"b\\\\t\\tn\\nr\\r\\u0001\\u001f\x7f\xc3\xa9");
}

// Client kind becomes 3 and Error status becomes 2. Ids are written as hex and times as quoted
// decimal strings. Span 1 has only defaults, and its parentSpanId, status.message and attributes
// are left out rather than written empty.
TEST(OtlpJson, TracesBodyHasTheOtlpLayout) {
    OtlpConfig config = otlp_config_from_endpoint("h", "halvora-mqtt-bridged");
    Span minimal;
    minimal.name = "m";
    const std::string body = traces_body(config, {full_span(), minimal});
    const std::string s = "$.resourceSpans[0].scopeSpans[0].spans";
    EXPECT_EQ(flatten_json(body),
              envelope("resourceSpans", "scopeSpans") + s +
                  "[0].traceId=\"00112233445566778899aabbccddeeff\"\n" + s +
                  "[0].spanId=\"deadbeef0001020f\"\n" + s + "[0].name=\"forward \\\"route\\\"\"\n" +
                  s + "[0].kind=3\n" + s + "[0].startTimeUnixNano=\"1700000000000000000\"\n" + s +
                  "[0].endTimeUnixNano=\"18446744073709551615\"\n" + s +
                  "[0].parentSpanId=\"0102030405060708\"\n" + s + "[0].status.code=2\n" + s +
                  "[0].status.message=\"bad\\tthing\\u0001\"\n" + s +
                  "[0].attributes[0].key=\"topic\"\n" + s +
                  "[0].attributes[0].value.stringValue=\"a/b\"\n" + s +
                  "[0].attributes[1].key=\"topic\"\n" + s +
                  "[0].attributes[1].value.stringValue=\"line\\nfeed\"\n" +
                  // Without parent, message and attributes: exactly these seven keys.
                  s + "[1].traceId=\"00000000000000000000000000000000\"\n" + s +
                  "[1].spanId=\"0000000000000000\"\n" + s + "[1].name=\"m\"\n" + s +
                  "[1].kind=1\n" + s + "[1].startTimeUnixNano=\"0\"\n" + s +
                  "[1].endTimeUnixNano=\"0\"\n" + s + "[1].status.code=0\n");
    // Whitespace is checked on the raw body, because flattening would hide it.
    EXPECT_EQ(traces_body(config, {minimal}).find_first_of(" \n\t"), std::string::npos)
        << "no white space between tokens";
}

// The ten explicit bounds are powers of ten from 1 to 1e9, giving eleven buckets. observe(5) lands
// in bucket 1, just above bound 1, and 2'000'000'000 lands in bucket 10, past the last bound. That
// gives count 2, sum 2000000005, min 5 and max 2000000000. Count and bucket counts are quoted
// strings, and temporality 2 is OTLP's cumulative value.
TEST(OtlpJson, MetricsBodyHasTheOtlpLayout) {
    OtlpConfig config = otlp_config_from_endpoint("h", "halvora-mqtt-bridged");
    telemetry::Histogram empty;
    empty.name = "idle";
    telemetry::Histogram used;
    used.name = "latency";
    used.observe(5);
    used.observe(2'000'000'000);
    const std::string body = metrics_body(config, {empty, used});
    const std::string m = "$.resourceMetrics[0].scopeMetrics[0].metrics";
    auto point = [&](int i, const char* count, const char* sum, const char* min, const char* max,
                     const char* buckets[11]) {
        const std::string p = m + "[" + std::to_string(i) + "].histogram.dataPoints[0]";
        std::string out = m + "[" + std::to_string(i) + "].histogram.aggregationTemporality=2\n" +
                          p + ".startTimeUnixNano=\"0\"\n" + p + ".timeUnixNano=\"0\"\n" + p +
                          ".count=\"" + count + "\"\n" + p + ".sum=" + sum + "\n" + p +
                          ".min=" + min + "\n" + p + ".max=" + max + "\n";
        const char* bounds[] = {"1",      "10",      "100",      "1000",      "10000",
                                "100000", "1000000", "10000000", "100000000", "1000000000"};
        for (int b = 0; b < 10; ++b) {
            out += p + ".explicitBounds[" + std::to_string(b) + "]=" + bounds[b] + "\n";
        }
        for (int b = 0; b < 11; ++b) {
            out += p + ".bucketCounts[" + std::to_string(b) + "]=\"" + buckets[b] + "\"\n";
        }
        return out;
    };
    const char* zeros[11] = {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
    const char* used_buckets[11] = {"0", "1", "0", "0", "0", "0", "0", "0", "0", "0", "1"};
    EXPECT_EQ(flatten_json(body), envelope("resourceMetrics", "scopeMetrics") + m +
                                      "[0].name=\"idle\"\n" + m + "[0].unit=\"ns\"\n" +
                                      // count 0: "min" is 0 although the stored minimum is 2^64-1
                                      point(0, "0", "0", "0", "0", zeros) + m +
                                      "[1].name=\"latency\"\n" + m + "[1].unit=\"ns\"\n" +
                                      point(1, "2", "2000000005", "5", "2000000000", used_buckets));
}

// Info, Warning and Error map to severity 9, 13 and 17, with texts INFO, WARN and ERROR. The
// component attribute comes first, then the with_attr pairs in insertion order. The body holds the
// event name.
TEST(OtlpJson, LogsBodyHasTheOtlpLayout) {
    OtlpConfig config = otlp_config_from_endpoint("h", "halvora-mqtt-bridged");
    using telemetry::Component;
    using telemetry::Event;
    using telemetry::Level;
    const std::vector<Event> events = {
        Event("user_writer.created", Level::Info, Component::Dcps)
            .with_attr("topic", "Sq\"uare")
            .with_attr("reliable", "true"),
        Event("qos.incompatible.offered", Level::Warning, Component::Discovery),
        Event("boom", Level::Error, Component::User),
    };
    const std::string l = "$.resourceLogs[0].scopeLogs[0].logRecords";
    EXPECT_EQ(
        flatten_json(logs_body(config, events)),
        envelope("resourceLogs", "scopeLogs") + l + "[0].timeUnixNano=\"0\"\n" + l +
            "[0].severityNumber=9\n" + l + "[0].severityText=\"INFO\"\n" + l +
            "[0].body.stringValue=\"user_writer.created\"\n" + l +
            "[0].attributes[0].key=\"component\"\n" + l +
            "[0].attributes[0].value.stringValue=\"dcps\"\n" + l +
            "[0].attributes[1].key=\"topic\"\n" + l +
            "[0].attributes[1].value.stringValue=\"Sq\\\"uare\"\n" + l +
            "[0].attributes[2].key=\"reliable\"\n" + l +
            "[0].attributes[2].value.stringValue=\"true\"\n" + l + "[1].timeUnixNano=\"0\"\n" + l +
            "[1].severityNumber=13\n" + l + "[1].severityText=\"WARN\"\n" + l +
            "[1].body.stringValue=\"qos.incompatible.offered\"\n" + l +
            "[1].attributes[0].key=\"component\"\n" + l +
            "[1].attributes[0].value.stringValue=\"discovery\"\n" + l + "[2].timeUnixNano=\"0\"\n" +
            l + "[2].severityNumber=17\n" + l + "[2].severityText=\"ERROR\"\n" + l +
            "[2].body.stringValue=\"boom\"\n" + l + "[2].attributes[0].key=\"component\"\n" + l +
            "[2].attributes[0].value.stringValue=\"user\"\n");
}

// An empty flush opens no connection. After one span, one histogram and one event through the
// sink, flush makes three requests: traces, then metrics, then logs. Each goes over its own
// connection, and each body equals what the builders produce for the same input.
TEST(OtlpExporter, FlushPostsTracesMetricsAndLogsAsPlainHttpRequests) {
    TestCollector collector(OK_202);
    auto exporter = std::make_shared<OtlpExporter>(collector.config());
    EXPECT_TRUE(exporter->flush().has_value());
    EXPECT_EQ(collector.connections(), 0) << "empty buffers send nothing";

    exporter->push_span(full_span());
    telemetry::Histogram h;
    h.name = "latency";
    h.observe(10);
    exporter->push_histogram(h);
    // Events reach the exporter through its sink, as a runtime would hand them over.
    ExporterSink sink(exporter);
    sink.record(
        telemetry::Event("user_reader.created", telemetry::Level::Info, telemetry::Component::Dcps)
            .with_attr("topic", "t"));
    auto r = exporter->flush();
    ASSERT_TRUE(r.has_value()) << r.error().message();

    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 3u);
    const OtlpConfig& c = exporter->config();
    const std::string expected_bodies[] = {
        traces_body(c, {full_span()}), metrics_body(c, {h}),
        logs_body(c, {telemetry::Event("user_reader.created", telemetry::Level::Info,
                                       telemetry::Component::Dcps)
                          .with_attr("topic", "t")})};
    const char* paths[] = {"/v1/traces", "/v1/metrics", "/v1/logs"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        // The head is compared byte for byte. Host carries the address without the port, and
        // Content-Length is the body's byte size.
        EXPECT_EQ(requests[i].head, std::string("POST ") + paths[i] +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "User-Agent: halvora-otlp/0.1\r\n"
                                        "Content-Type: application/json\r\n"
                                        "Content-Length: " +
                                        std::to_string(expected_bodies[i].size()) +
                                        "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(requests[i].body, expected_bodies[i]);
        EXPECT_EQ(flatten_json(requests[i].body).rfind("PARSE FAILED", 0), std::string::npos);
    }
    // The buffers were emptied by the flush.
    EXPECT_TRUE(exporter->flush().has_value());
    EXPECT_EQ(collector.requests().size(), 3u);
}

// Each case gets a fresh collector. Statuses 200, 202 and 204 succeed. A failing readable status
// keeps at most 256 characters of body, counted in code points. For example, 255 'a' plus two é
// shrink to 255 'a' plus one é, which is 257 bytes. Invalid UTF-8 becomes U+FFFD. Status 0 marks
// an unreadable status line.
TEST(OtlpExporter, ResponseStatusDecidesSuccess) {
    const std::string long_body(1000, 'x');
    struct Case {
        const char* name;
        std::string response;
        bool ok;
        std::uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {"202", OK_202, true, 0, ""},
        {"200 with body", "HTTP/1.1 200 OK\r\n\r\n{}", true, 0, ""},
        {"500 with 1000 characters",
         "HTTP/1.1 500 Internal\r\nContent-Length: 1000\r\n\r\n" + long_body, false, 500,
         std::string(256, 'x')},
        {"400 without body", "HTTP/1.1 400 Bad Request\r\n\r\n", false, 400, ""},
        {"no separator", "HTTP/1.1 503 Busy\r\nRetry-After: 1\r\n", false, 503, ""},
        {"body cut at 256 characters, not bytes",
         "HTTP/1.1 413 Too Large\r\n\r\n" + std::string(255, 'a') + "\xc3\xa9\xc3\xa9", false, 413,
         std::string(255, 'a') + "\xc3\xa9"},
        {"invalid UTF-8 is replaced", "HTTP/1.1 500 X\r\n\r\n\xff", false, 500, "\xef\xbf\xbd"},
        {"no line feed", "HTTP/1.1 200 OK", false, 0, ""},
        {"no status word", "HTTP/1.1\r\n\r\nbody", false, 0, ""},
        // Without a readable status the body is not reported either.
        {"status word not a number", "HTTP/1.1 2xx OK\r\n\r\nbody", false, 0, ""},
        {"status beyond u16", "HTTP/1.1 70000 OK\r\n\r\nbody", false, 0, ""},
        {"plus sign accepted", "HTTP/1.1 +204 No Content\r\n\r\n", true, 0, ""},
        {"empty response", "", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCollector collector(c.response);
        OtlpExporter exporter(collector.config());
        auto r = exporter.post("/v1/logs", "{}");
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, ExportError::Kind::HttpStatus);
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().body, c.body);
        }
    }
}

// With a 300 ms timeout and no reply, post fails as HttpStatus with status 0, not as Io. It fails
// no sooner than the timeout (290 ms allows for clock rounding) and well before 3 s. The request
// itself still reached the collector.
TEST(OtlpExporter, SilentCollectorEndsThePostAtTheTimeout) {
    TestCollector collector("", /*silent=*/true);
    OtlpConfig config = collector.config();
    config.timeout = 300ms;
    OtlpExporter exporter(config);
    const auto start = std::chrono::steady_clock::now();
    auto r = exporter.post("/v1/traces", "{}");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ExportError::Kind::HttpStatus);
    EXPECT_EQ(r.error().status, 0);
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(collector.requests().size(), 1u);
}

// The traces post gets a 500, so flush returns that error at once and posts neither metrics nor
// logs. The buffers are emptied anyway, so the next flush succeeds without opening a connection.
TEST(OtlpExporter, FailedPostDropsTheRestOfTheFlush) {
    TestCollector collector("HTTP/1.1 500 Nope\r\n\r\nno");
    OtlpExporter exporter(collector.config());
    exporter.push_span(full_span());
    exporter.push_histogram(telemetry::Histogram{});
    exporter.push_event(telemetry::Event("e", telemetry::Level::Info, telemetry::Component::User));
    auto r = exporter.flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().body, "no");
    ASSERT_EQ(collector.requests().size(), 1u);
    EXPECT_EQ(collector.requests()[0].head.rfind("POST /v1/traces ", 0), 0u);
    // Nothing was re-queued.
    EXPECT_TRUE(exporter.flush().has_value());
    EXPECT_EQ(collector.connections(), 1);
}

// A collector made and destroyed in its own scope leaves a port with no listener. The post then
// fails as Io, with connection_refused in io.
TEST(OtlpExporter, RefusedConnectionIsAnIoError) {
    std::uint16_t port = 0;
    {
        TestCollector gone(OK_202);
        port = gone.port();
    }  // listener closed: connecting is refused
    OtlpConfig config = otlp_config_from_endpoint("127.0.0.1:" + std::to_string(port), "s");
    OtlpExporter exporter(config);
    auto r = exporter.post("/v1/logs", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ExportError::Kind::Io);
    EXPECT_EQ(r.error().io, std::errc::connection_refused) << r.error().message();
}

// The first loop flushes every 50 ms, and the wait allows 200 × 10 ms = 2 s for its request. Event
// "two" is pushed only after that loop has joined, so only the 60 s loop's final flush can send
// it. Joining within 2 s shows that stop does not wait out the interval.
TEST(OtlpFlushLoop, FlushesPeriodicallyAndOnceMoreOnStop) {
    TestCollector collector(OK_202);
    auto exporter = std::make_shared<OtlpExporter>(collector.config());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto loop = spawn_otlp_flush_loop(exporter, stop, 50ms);
    ASSERT_TRUE(loop.has_value());
    exporter->push_event(
        telemetry::Event("one", telemetry::Level::Info, telemetry::Component::User));
    for (int i = 0; i < 200 && collector.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(collector.requests().size(), 1u) << "periodic flush";

    // A long interval: the final flush on stop still sends what is buffered, promptly.
    auto stop2 = std::make_shared<std::atomic<bool>>(false);
    auto slow = spawn_otlp_flush_loop(exporter, stop2, 60s);
    ASSERT_TRUE(slow.has_value());
    stop->store(true);
    loop->join();
    exporter->push_event(
        telemetry::Event("two", telemetry::Level::Info, telemetry::Component::User));
    const auto start = std::chrono::steady_clock::now();
    stop2->store(true);
    slow->join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("\"two\""), std::string::npos);
}
