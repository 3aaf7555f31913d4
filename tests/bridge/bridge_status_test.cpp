// The admin endpoint's /status page of a running bridge, looked at in headless Chromium: with
// JavaScript on (the inline script reads /metrics and /catalog) and off (the server-rendered
// table), after traffic crossed both ways. And what the bridge tells a service manager.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace halvora {
namespace {

using namespace bridge_testing;

// The page's DOM after Chromium loaded it (and, with scripts on, ran them for a while).
std::string chromium_dom(const std::string& url, bool scripts, const std::string& screenshot = {}) {
    // A profile of its own per run. JavaScript is switched off in it the way a user does it
    // (the content setting), which leaves --dump-dom working.
    test_support::TempDir profile;
    std::filesystem::create_directories(profile.file("Default"));
    profile.write("Default/Preferences",
                  std::string(R"({"profile":{"default_content_setting_values":{"javascript":)") +
                      (scripts ? "1" : "2") + "}}}");
    std::vector<std::string> argv{"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                  "--no-first-run", "--user-data-dir=" + profile.path(),
                                  "--window-size=1280,900",
                                  // Time for the first /metrics refresh and one more two
                                  // seconds later, which gives the rates.
                                  "--virtual-time-budget=5000"};
    if (!screenshot.empty()) {
        argv.push_back("--screenshot=" + screenshot);
    } else {
        argv.push_back("--dump-dom");
    }
    argv.push_back(url);
    auto r = test_support::run_process(argv);
    if (!r) return "chromium did not start: " + r.error();
    if (r->exit_code != 0) return "chromium exit " + std::to_string(r->exit_code) + ": " + r->err;
    return r->out;
}

// The text of each cell of the route row for (direction, DDS topic), or nothing.
std::vector<std::string> route_row(const std::string& dom, const std::string& direction,
                                   const std::string& dds_topic) {
    const std::string start = "<tr class=\"route\" data-direction=\"" + direction +
                              "\" data-dds-topic=\"" + dds_topic + "\"";
    const auto at = dom.find(start);
    if (at == std::string::npos) return {};
    const std::string row = dom.substr(at, dom.find("</tr>", at) - at);
    std::vector<std::string> cells;
    for (std::size_t at_td = row.find("<td"); at_td != std::string::npos;
         at_td = row.find("<td", at_td + 1)) {
        const std::size_t open_end = row.find('>', at_td);
        const std::size_t close = row.find("</td>", open_end);
        if (open_end == std::string::npos || close == std::string::npos) break;
        cells.push_back(row.substr(open_end + 1, close - open_end - 1));
    }
    return cells;
}

// Columns: direction, DDS topic, DDS type, MQTT topic, QoS, retain, state, forwarded, rate,
// dropped.
enum Col { DIR, DDS, TYPE, MQTT, QOS, RETAIN, KEY, STATE, FWD, RATE, DROP };

TEST(BridgeStatus, ChromiumShowsTheRoutesWithLiveCounters) {
    Bridge b;
    const std::string routes = route("st_out", "st/out", "out") + route("st_in", "st/in", "in") +
                               route("st_odd", "st/odd", "sideways");
    ASSERT_TRUE(b.start(130, routes)) << (b.daemon ? b.daemon->all_text() : "no daemon");
    const std::string url = "http://127.0.0.1:" + std::to_string(b.admin_port) + "/status";

    // Traffic both ways: 3 samples DDS → MQTT, 2 messages MQTT → DDS.
    auto dds_reader = b.dds_sub("st_in", 2);
    ASSERT_TRUE(dds_reader);
    b.dds({"pub", "--topic", "st_out", "--type", "bench::Msg", "--wait-readers", "1", "--linger",
           "1"},
          hex_of(msg_cdr_of("a")) + "\n" + hex_of(msg_cdr_of("b")) + "\n" +
              hex_of(msg_cdr_of("c")) + "\n");
    // The reader must be matched before the messages come, or they go nowhere.
    ASSERT_TRUE(dds_reader->wait_line(Stream::err, "matched 1", 10000ms)) << dds_reader->all_text();
    ASSERT_TRUE(b.mqtt_pub("st/in", msg_cdr_of("x")));
    ASSERT_TRUE(b.mqtt_pub("st/in", msg_cdr_of("y")));
    EXPECT_EQ(dds_reader->wait_exit(10000ms), 0) << dds_reader->all_text();
    for (int i = 0; i < 50 && b.metric("halvora_mqtt_dds_samples_out_total") < 3; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(b.metric("halvora_mqtt_dds_samples_out_total"), 3);

    // The screenshot stays beside the test binary for a person to look at.
    const std::string png = std::string(HALVORA_BINARY_DIR) + "/tests/bridge/status.png";
    std::filesystem::remove(png);
    const std::string shot = chromium_dom(url, true, png);
    ASSERT_TRUE(std::filesystem::exists(png)) << shot;
    EXPECT_GT(std::filesystem::file_size(png), 10000u) << "a blank screenshot is tiny";

    struct Case {
        const char* name;
        bool scripts;
        const char* updated;  // the line under the heading
    };
    for (const Case& c : {Case{"JavaScript on", true, "live, updated "},
                          Case{"JavaScript off", false, "snapshot at page load"}}) {
        SCOPED_TRACE(c.name);
        const std::string dom = chromium_dom(url, c.scripts);
        ASSERT_NE(dom.find("id=\"updated\">" + std::string(c.updated)), std::string::npos) << dom;

        const auto out = route_row(dom, "out", "st_out");
        ASSERT_EQ(out.size(), 11u) << dom;
        EXPECT_EQ(out[MQTT], "st/out");
        // Nothing is known of the topic's peers: the route's reader is keyless.
        EXPECT_EQ(out[KEY], "keyless");
        EXPECT_EQ(out[QOS], "1");
        EXPECT_EQ(out[RETAIN], "no");
        EXPECT_EQ(out[STATE], "forwarding");
        EXPECT_EQ(out[FWD], "3");
        EXPECT_EQ(out[DROP], "0");
        // The script shows a rate (0.0 once the traffic is over); the static table cannot.
        if (c.scripts) {
            // One decimal: "<digits>.<digit>".
            const std::string& rate = out[RATE];
            const auto dot = rate.find('.');
            EXPECT_TRUE(dot != std::string::npos && dot > 0 && dot + 2 == rate.size() &&
                        rate.find_first_not_of("0123456789.") == std::string::npos)
                << rate;
        } else {
            EXPECT_EQ(out[RATE], "-");
        }

        const auto in = route_row(dom, "in", "st_in");
        ASSERT_EQ(in.size(), 11u) << dom;
        EXPECT_EQ(in[MQTT], "st/in");
        EXPECT_EQ(in[RETAIN], "-");
        EXPECT_EQ(in[FWD], "2");
        EXPECT_EQ(in[DROP], "0");

        const auto odd = route_row(dom, "skipped", "st_odd");
        ASSERT_EQ(odd.size(), 11u) << dom;
        EXPECT_EQ(odd[STATE], "skipped (direction sideways)");

        EXPECT_NE(dom.find("id=\"broker-state\" class=\"ok\">connected<"), std::string::npos);
        EXPECT_NE(dom.find("mqtt://127.0.0.1:" + std::to_string(b.broker->port())),
                  std::string::npos);
        // The halvora-dds participants have left by now; the DDS reader of st_in was seen
        // while it ran, but may be gone too. The table is there either way.
        EXPECT_NE(dom.find("<table id=\"participants\">"), std::string::npos);
    }

    // A participant that stays is listed with its vendor.
    auto stay = b.dds_sub("st_out", 1, 20);
    ASSERT_TRUE(stay);
    const std::string line = stay->wait_prefix(Stream::err, "guid ", 5000ms);
    ASSERT_FALSE(line.empty()) << stay->all_text();
    const std::string guid = line.substr(5);
    std::string dom;
    for (int i = 0; i < 30; ++i) {
        dom = chromium_dom(url, false);
        if (dom.find(guid) != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(dom.find("<td>" + guid + "</td><td>01.f0 (halvora)</td>"), std::string::npos) << dom;
}

// A datagram socket standing in for the service manager's notification socket.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(std::string p) : path(std::move(p)) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~NotifySocket() {
        if (fd >= 0) ::close(fd);
    }
    // The next message, or "" after `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

// Type=notify: ready only once the broker is connected and the routes subscribed (so "running"
// has been printed), watchdog pings while it forwards, none once the broker is gone, and a
// stopping notice at SIGTERM.
TEST(BridgeService, ReadyAfterTheStartWatchdogWhileForwardingStoppingAtTheEnd) {
    Bridge b;
    NotifySocket notify(b.dir.file("notify"));
    ASSERT_GE(notify.fd, 0);
    test_support::ScopedEnv env{{"NOTIFY_SOCKET", notify.path},
                                {"WATCHDOG_USEC", "400000"},
                                {"WATCHDOG_PID", std::nullopt}};
    ASSERT_TRUE(b.launch(131, route("sv_in", "sv/in", "in"))) << "no daemon";
    const std::string ready = notify.next(10000ms);
    EXPECT_EQ(ready, "READY=1\nSTATUS=forwarding 1 route(s), broker mqtt://127.0.0.1:" +
                         std::to_string(b.broker->port()));
    // The start had subscribed before (our reader of its standard error may lag a little).
    EXPECT_TRUE(b.daemon->wait_line(Stream::err, "[halvora-mqtt-bridged] subscribed to 1 mqtt topic(s)",
                                    2000ms))
        << b.daemon->all_text();

    // Pings every half period (200 ms) while the bridge forwards: about five in a second, with
    // room for a loaded machine, and no flood.
    int pings = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 1100ms) {
        ASSERT_EQ(notify.next(1000ms), "WATCHDOG=1");
        ++pings;
    }
    EXPECT_GE(pings, 3);
    EXPECT_LE(pings, 7);

    // The broker goes: the status says so, and the pings go on while the bridge reconnects
    // (a restart by the watchdog would only lose what the routes hold).
    b.broker->stop();
    std::string m;
    for (int i = 0; i < 50; ++i) {
        m = notify.next(300ms);
        if (m != "WATCHDOG=1") break;
    }
    EXPECT_TRUE(m.starts_with("STATUS=broker connection lost: ")) << m;
    // The next message pings, alone or with a newer status (a failed reconnect attempt says
    // "broker unreachable" once it has been tried).
    const std::string next = notify.next(600ms);
    EXPECT_TRUE(next == "WATCHDOG=1" ||
                (next.starts_with("STATUS=broker unreachable: ") && next.ends_with("\nWATCHDOG=1")))
        << next << ": pings go on while the broker is gone";

    ::kill(b.daemon->pid(), SIGTERM);
    EXPECT_EQ(notify.next(5000ms), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(b.daemon->wait_exit(5000ms), 0);
}

}  // namespace
}  // namespace halvora
