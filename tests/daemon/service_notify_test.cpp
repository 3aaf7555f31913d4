// The notification datagrams to a service manager and the watchdog settings it passes us.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "daemon/service_notify.hpp"
#include "platform/fd.hpp"
#include "platform/service_manager.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using halvora::platform::notify_service_manager;
using halvora::platform::service_watchdog_period;
using halvora::test_support::ScopedEnv;

// A datagram socket bound to `name` (a path, or '@' and an abstract name).
halvora::platform::UniqueFd bound(const std::string& name) {
    // SOCK_CLOEXEC keeps the socket from leaking into any child process the tests might start.
    halvora::platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr{} zeroes sun_path, so the name needs no copied terminator. For '@', the first byte
    // becomes NUL, which selects the abstract namespace.
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length counts only the name's bytes, so an abstract name carries no trailing zeros,
    // which would otherwise become part of it.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << name;
    return fd;
}

std::string received(int fd) {
    char buf[256];
    // MSG_DONTWAIT returns at once when nothing arrived; an error or an empty read gives "", which
    // the tests read as "nothing sent".
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST(ServiceManager, SendsOneDatagramToAPathOrAnAbstractSocket) {
    halvora::test_support::TempDir dir;
    const std::string path = dir.file("notify");
    // The pid keeps abstract names of concurrent runs from clashing.
    const std::string abstract = "@halvora-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        auto fd = bound(name);
        ScopedEnv env{{"NOTIFY_SOCKET", name}};
        auto sent = notify_service_manager("READY=1\nSTATUS=x");
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
        EXPECT_TRUE(*sent);
        EXPECT_EQ(received(fd.get()), "READY=1\nSTATUS=x");
    }
    {
        // With the variable unset, the result is a value of false rather than an error, so "no
        // manager" is told apart from a failed send.
        ScopedEnv env{{"NOTIFY_SOCKET", std::nullopt}};
        auto sent = notify_service_manager("READY=1");
        ASSERT_TRUE(sent.has_value());
        EXPECT_FALSE(*sent) << "no service manager: nothing sent, no error";
    }
    // A relative path, an '@' with no name and a missing socket file each give an error.
    for (const char* bad : {"relative/notify", "@", "/nonexistent/notify"}) {
        SCOPED_TRACE(bad);
        ScopedEnv env{{"NOTIFY_SOCKET", bad}};
        EXPECT_FALSE(notify_service_manager("READY=1").has_value());
    }
}

TEST(ServiceManager, WatchdogPeriodIsOursOnly) {
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::optional<std::string> usec, pid;
        std::optional<std::chrono::microseconds> expected;
    };
    // Values are in microseconds. An unset pid or our own pid is accepted, and another pid is not.
    // Zero, a unit suffix and an empty string give no period.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"30000000", std::nullopt, 30s},
        {"500000", own, 500ms},
        {"500000", "1", std::nullopt},  // meant for another process
        {"0", std::nullopt, std::nullopt},
        {"30s", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usec.value_or("unset") + " / " + c.pid.value_or("unset"));
        ScopedEnv env{{"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}};
        EXPECT_EQ(service_watchdog_period(), c.expected);
    }
}

// Half-period pings while forwarding; none while not, with one status line saying so; pings
// and a status line again when forwarding resumes.
TEST(ServiceNotifier, PingsAtHalfThePeriodOnlyWhileForwarding) {
    halvora::test_support::TempDir dir;
    auto fd = bound(dir.file("notify"));
    // With WATCHDOG_PID unset, the period applies to this process; one second means a ping every
    // 500 ms.
    ScopedEnv env{{"NOTIFY_SOCKET", dir.file("notify")},
                  {"WATCHDOG_USEC", "1000000"},
                  {"WATCHDOG_PID", std::nullopt}};
    auto n = halvora::daemon::ServiceNotifier::from_env();
    ASSERT_EQ(n.watchdog_period(), std::optional<std::chrono::microseconds>(1s));
    // Times are passed in explicitly, so the steps do not depend on the real clock.
    const auto t0 = std::chrono::steady_clock::now();
    n.ready("forwarding 2 route(s)", t0);
    EXPECT_EQ(received(fd.get()), "READY=1\nSTATUS=forwarding 2 route(s)");
    struct Step {
        std::chrono::milliseconds at;
        bool working;
        const char* trouble;
        const char* sent;  // "" for nothing
    };
    // Pings fall due 500 ms after the last one: 500, then 1000, so 900 sends nothing. Trouble is
    // announced once, and it ends with "forwarding again". Stalling sends one status, then
    // silence. Resuming at 3100 sends status and ping in one datagram, and the next ping is due at
    // 3600, counted from the resume.
    const Step steps[] = {
        {100ms, true, "", ""},
        {499ms, true, "", ""},
        {500ms, true, "", "WATCHDOG=1"},
        {900ms, true, "", ""},
        // The broker goes: said once, and the pings go on (the bridge queues and reconnects).
        {950ms, true, "broker connection lost: eof",
         "STATUS=broker connection lost: eof; reconnecting, samples wait in the routes' queues"},
        {1000ms, true, "broker connection lost: eof", "WATCHDOG=1"},
        {1100ms, true, "", "STATUS=forwarding again"},
        // Stuck: the pings stop and the status says why.
        {1200ms, false, "", "STATUS=stalled: forwarding made no progress; watchdog pings stopped"},
        {1600ms, false, "", ""},
        {3000ms, false, "", ""},
        {3100ms, true, "", "STATUS=working again\nWATCHDOG=1"},
        {3300ms, true, "", ""},
        {3600ms, true, "", "WATCHDOG=1"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        n.keep_alive(s.working, s.trouble, t0 + s.at);
        // received reads one datagram, so each step checks that at most one was sent.
        EXPECT_EQ(received(fd.get()), s.sent);
    }
    // Stopping needs no time point and sends STOPPING together with a status line.
    n.stopping("stopping");
    EXPECT_EQ(received(fd.get()), "STOPPING=1\nSTATUS=stopping");
}
