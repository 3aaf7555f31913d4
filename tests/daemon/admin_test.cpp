#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "daemon/admin.hpp"
#include "bridge/bridge_metrics.hpp"
#include "daemon/catalog.hpp"
#include "support.hpp"

using namespace halvora;
using namespace halvora::daemon;
using halvora::bridge::BridgeMetrics;
using halvora::bridge::RouteMetrics;
using namespace std::chrono_literals;

namespace {

struct CmdResult {
    int status = -1;
    std::string out;
};

// Runs a shell command line (pipes between the independent tools are part of the checks) and
// returns its exit status with standard output and standard error together.
CmdResult run_cmd(const std::string& cmd) {
    auto r = test_support::run_process({"sh", "-c", cmd + " 2>&1"});
    if (!r) return {-1, r.error()};
    return {r->exit_code, std::move(r->out)};
}

config::TopicConfig route(std::string dds_name, std::int32_t depth) {
    config::TopicConfig t;
    t.dds_name = std::move(dds_name);
    t.dds_type = "sensor::Reading";
    t.mqtt_topic = "plant/reading";
    t.direction = "dds_to_mqtt";
    t.reliability = "reliable";
    t.durability = "volatile";
    t.history_depth = depth;
    t.mqtt_qos = 1;
    return t;
}

// The admin endpoint on an ephemeral loopback port, with the bridge metric set registered and
// a catalog holding one route whose DDS name needs escaping.
class AdminServer {
  public:
    AdminServer() {
        registry = std::make_shared<telemetry::Registry>();
        metrics = BridgeMetrics::register_in(*registry);
        config::DaemonConfig config = config::DaemonConfig::default_for_dev();
        config.topics.push_back(route("Odd\"Name\x01", -1));
        config.topics.push_back(route("Second", 10));
        catalog = std::make_shared<LiveCatalog>(CatalogSnapshot::from_config(config));
        auto addr = platform::SocketAddr::parse("127.0.0.1:0");
        auto ep = serve_admin_endpoints(*addr, catalog, registry, health, stop);
        if (!ep) {
            ADD_FAILURE() << "serve_admin_endpoints: " << ep.error().message();
            return;
        }
        url = "http://" + ep->bound.to_string();
        port = ep->bound.port();
        thread = std::move(ep->thread);
    }
    ~AdminServer() {
        stop->store(true);
        thread.join();
    }

    // The raw response of curl -i (status line, headers exactly as received, body).
    CmdResult curl(const std::string& args) { return run_cmd("curl -sS -i --max-time 10 " + args); }

    // Sends `bytes` on a plain TCP connection and returns everything the server answers.
    std::string raw_request(const std::string& bytes,
                            std::chrono::milliseconds pause_before_reading = {}) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(pause_before_reading);
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    std::shared_ptr<telemetry::Registry> registry;
    BridgeMetrics metrics;
    std::shared_ptr<LiveCatalog> catalog;
    std::shared_ptr<std::atomic<bool>> health = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::string url;
    std::uint16_t port = 0;
    platform::NamedThread thread;
};

std::string text_response(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string ROOT_BODY = "halvora-mqtt-bridged\nendpoints: /catalog /healthz /metrics\n";

}  // namespace

TEST(AdminRequest, TargetIsTheSecondWordOfTheFirstLineCutAtTheQuery) {
    struct Case {
        const char* request;
        const char* path;
    };
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "/metrics"},
        {"GET /healthz?x=1 HTTP/1.1\r\n\r\n", "/healthz"},
        {"POST /catalog HTTP/1.0\r\n\r\nbody", "/catalog"},
        {"GET\r\n\r\n", "/"},  // no target
        {"", "/"},
        {"   GET    /a   ", "/a"},
        {"GET ?only=query HTTP/1.1", ""},
        {"BREW /x/y?z?w HTTP/9", "/x/y"},
        {"GET\n/metrics HTTP/1.1", "/"},  // the target must be on the first line
        {"GET \xff/\xfe HTTP/1.1", "\xef\xbf\xbd/\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(admin_request_path(c.request), c.path);
    }
}

TEST(AdminEndpoint, EveryRouteOverCurlWithExactStatusLinesAndHeaders) {
    AdminServer server;
    server.metrics.frames_in->add(3);
    server.metrics.connections_active->set(1);

    // Root, any method answered like GET.
    EXPECT_EQ(server.curl(server.url + "/").out, text_response("200 OK", ROOT_BODY));
    EXPECT_EQ(server.curl("-X DELETE " + server.url + "/").out, text_response("200 OK", ROOT_BODY));

    // Health with a query string, then after the health flag is cleared.
    EXPECT_EQ(server.curl(server.url + "/healthz?x=1").out, text_response("200 OK", "OK\n"));
    server.health->store(false);
    EXPECT_EQ(server.curl(server.url + "/healthz").out,
              text_response("503 Service Unavailable", "DOWN\n"));
    server.health->store(true);

    // Unknown path: 404 with an empty body.
    EXPECT_EQ(server.curl(server.url + "/nope").out, text_response("404 Not Found", ""));
    EXPECT_EQ(server.curl(server.url + "/metrics/").out, text_response("404 Not Found", ""));

    // Metrics: POST answered like GET, the body is the bridge registry's exposition.
    const std::string metrics_body = telemetry::render_prometheus(server.registry->snapshot());
    EXPECT_EQ(server.curl("-X POST -d 'a=b' " + server.url + "/metrics?debug").out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(metrics_body.size()) + "\r\nConnection: close\r\n\r\n" +
                  metrics_body);
    EXPECT_NE(metrics_body.find("halvora_mqtt_frames_in_total 3\n"), std::string::npos);

    const std::string catalog_body = server.catalog->current()->render_json();
    EXPECT_EQ(server.curl(server.url + "/catalog").out,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(catalog_body.size()) + "\r\nConnection: close\r\n\r\n" +
                  catalog_body);

    // Automatic routes show as they come and go.
    config::TopicConfig found = route("rt/found", 0);
    found.direction = "out";
    server.catalog->add_automatic(found);
    const std::string with = server.curl(server.url + "/catalog").out;
    EXPECT_NE(with.find("\"dds_name\":\"rt/found\""), std::string::npos) << with;
    EXPECT_NE(with.find("\"automatic\":true"), std::string::npos) << with;
    server.catalog->remove_automatic("rt/found", "out");
    EXPECT_EQ(server.curl(server.url + "/catalog").out.find("rt/found"), std::string::npos);
}

TEST(AdminEndpoint, MetricsPassPromtoolAndCatalogParsesWithJq) {
    AdminServer server;
    server.metrics.errors->add(2);
    server.metrics.connections_active->set(-1);  // a gauge may go below zero

    const CmdResult metrics =
        run_cmd("curl -sS --max-time 10 " + server.url + "/metrics | promtool check metrics");
    EXPECT_EQ(metrics.status, 0) << metrics.out;

    const test_support::TempDir dir;
    const std::string json = dir.file("catalog.json");
    ASSERT_EQ(run_cmd("curl -sS --max-time 10 -o " + json + " " + server.url + "/catalog").status,
              0);
    // Key order as served, read back by jq.
    EXPECT_EQ(
        run_cmd(
            "jq -c '[keys_unsorted, (.topics[0]|keys_unsorted), (.topics[0].qos|keys_unsorted)]' " +
            json)
            .out,
        "[[\"service\",\"version\",\"topics\"],"
        "[\"dds_name\",\"dds_type\",\"mqtt_topic\",\"direction\",\"qos\"],"
        "[\"mqtt_qos\",\"reliability\",\"durability\",\"history_depth\"]]\n");
    // The odd route name comes back byte for byte: quote and control character 0x01.
    EXPECT_EQ(run_cmd("jq -j '.topics[0].dds_name' " + json).out, "Odd\"Name\x01");
    EXPECT_EQ(run_cmd("jq -c '[.service, .version, .topics[0].qos, .topics[1].qos.history_depth, "
                      "(.topics|length)]' " +
                      json)
                  .out,
              "[\"halvora-mqtt-bridged\",\"1.0.0-rc.6\",{\"mqtt_qos\":1,\"reliability\":"
              "\"reliable\",\"durability\":\"volatile\",\"history_depth\":-1},10,2]\n");
    ::unlink(json.c_str());
}

TEST(AdminEndpoint, OddRequestsAndClientsAreServedOneAfterAnother) {
    AdminServer server;
    // A request line with only a method is answered as "/".
    EXPECT_EQ(server.raw_request("GET\r\n\r\n"), text_response("200 OK", ROOT_BODY));
    // Longer than 1,024 bytes: answered from the first 1,024, and the response reaches curl.
    const std::string pad(3000, 'p');
    EXPECT_EQ(server.curl("-H 'X-Pad: " + pad + "' " + server.url + "/healthz").out,
              text_response("200 OK", "OK\n"));
    // A target that is cut by the 1,024-byte read is routed on what arrived.
    EXPECT_EQ(server.raw_request("GET /" + std::string(1100, 'x') + " HTTP/1.1\r\n\r\n"),
              text_response("404 Not Found", ""));

    // An overlong request whose answer is large and read slowly: the bytes left unread by the
    // server must not make it reset the connection while the answer is still on its way.
    for (int i = 0; i < 40000; ++i) {
        server.registry->counter("halvora_test_padding_total",
                                 telemetry::Labels{}.with("n", std::to_string(i)));
    }
    const std::string big =
        server.raw_request("GET /metrics HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n", 300ms);
    const auto head_end = big.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const auto cl = big.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    const std::size_t length = std::stoul(big.substr(cl + 16));
    EXPECT_GT(length, 1'000'000u);
    EXPECT_EQ(big.size() - head_end - 4, length) << "response cut short";

    // A client that connects and sends nothing: the next client is still served.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(100ms);  // let the admin thread pick the idle one first
    EXPECT_EQ(server.curl(server.url + "/healthz").out, text_response("200 OK", "OK\n"));
    ::close(idle);

    // Several clients one after another.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        server.metrics.frames_out->inc();
        const CmdResult r = server.curl(server.url + "/metrics");
        EXPECT_NE(r.out.find("halvora_mqtt_frames_out_total " + std::to_string(i + 1) + "\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(AdminEndpoint, StopFlagEndsTheAcceptLoopAndBindFailuresAreReturned) {
    auto registry = std::make_shared<telemetry::Registry>();
    auto catalog = std::make_shared<const LiveCatalog>(CatalogSnapshot{});
    auto health = std::make_shared<std::atomic<bool>>(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ep =
        serve_admin_endpoints(*platform::SocketAddr::parse("127.0.0.1:0"), catalog, registry, health, stop);
    ASSERT_TRUE(ep.has_value());
    EXPECT_NE(ep->bound.port(), 0);
    // The port is taken: a second endpoint on it fails with the system's error.
    auto again = serve_admin_endpoints(ep->bound, catalog, registry, health, stop);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::address_in_use);

    const auto start = std::chrono::steady_clock::now();
    stop->store(true);
    ep->thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(AdminResponse, RoutesRenderExactResponses) {
    auto registry = std::make_shared<telemetry::Registry>();
    CatalogSnapshot empty;
    EXPECT_EQ(admin_response("GET / HTTP/1.1\r\n", empty, *registry, true),
              text_response("200 OK", ROOT_BODY));
    EXPECT_EQ(admin_response("GET /healthz HTTP/1.1\r\n", empty, *registry, false),
              text_response("503 Service Unavailable", "DOWN\n"));
    EXPECT_EQ(admin_response("GET /metrics HTTP/1.1\r\n", empty, *registry, true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(admin_response("GET /catalog HTTP/1.1\r\n", empty, *registry, true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 69\r\n"
              "Connection: close\r\n\r\n"
              "{\"service\":\"halvora-mqtt-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":[]}");
}

// The status page escapes every text it shows (route names come from the configuration) and
// holds the routes' counters as a plain table, so it reads without its script.
TEST(AdminResponse, StatusPageIsEscapedHtmlWithTheRouteCounters) {
    telemetry::Registry registry;
    const BridgeMetrics metrics = BridgeMetrics::register_in(registry);
    metrics.connections_active->set(1);
    CatalogSnapshot catalog;
    config::TopicConfig t;
    t.dds_name = "<b>\"x\"&'";
    t.dds_type = "T";
    t.mqtt_topic = "a/<i>";
    t.direction = "bidir";
    catalog.routes.push_back(t);
    const RouteMetrics out =
        RouteMetrics::create(&registry, t.dds_name, "out", {"queue_full", "rejected"});
    const RouteMetrics in = RouteMetrics::create(&registry, t.dds_name, "in", {"dds_write"});
    for (int i = 0; i < 7; ++i)
        out.forwarded(10, std::nullopt);
    out.drop("queue_full", 0);
    in.drop("dds_write", 2);
    StatusView view;
    view.broker_url = "mqtt://h:1883";
    view.participants = [] { return std::vector<ParticipantSeen>{{"0110aabb", "01.10"}}; };

    const std::string response = admin_response("GET /status?x HTTP/1.1\r\n", catalog, registry,
                                                true, &view);
    ASSERT_TRUE(response.starts_with(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    EXPECT_EQ(body.find("<i>"), std::string::npos);
    const std::string name = "&lt;b&gt;&quot;x&quot;&amp;&#39;";
    EXPECT_NE(body.find("<tr class=\"route\" data-direction=\"out\" data-dds-topic=\"" + name +
                        "\" data-mqtt-topic=\"a/&lt;i&gt;\"><td>DDS \u2192 MQTT</td><td>" + name +
                        "</td><td>T</td><td>a/&lt;i&gt;</td><td>1</td><td>no</td><td class=\"key\">-</td>"
                        "<td class=\"state\">forwarding</td><td class=\"forwarded\">7</td>"
                        "<td class=\"rate\">-</td><td class=\"dropped\">0</td></tr>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<td>-</td><td class=\"key\">-</td><td class=\"state\">forwarding</td>"
                        "<td class=\"forwarded\">0"
                        "</td><td class=\"rate\">-</td><td class=\"dropped\">2</td>"),
              std::string::npos);
    EXPECT_NE(body.find("<td>0110aabb</td><td>01.10 (Eclipse Cyclone DDS)</td>"), std::string::npos);
    EXPECT_NE(body.find("<td>mqtt://h:1883</td>"), std::string::npos);

    // Without the bridge's view the page still renders; "/" keeps its answer.
    metrics.connections_active->set(0);
    const std::string bare = admin_response("GET /status HTTP/1.1\r\n", catalog, registry, true);
    EXPECT_NE(bare.find("<td class=\"state\">broker down</td>"), std::string::npos);
    EXPECT_NE(bare.find("class=\"bad\">not connected"), std::string::npos);
    EXPECT_EQ(admin_response("GET / HTTP/1.1\r\n", catalog, registry, true),
              text_response("200 OK", ROOT_BODY));
}
