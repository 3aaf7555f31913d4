// Runs the built halvora-mqtt-bridged and halvora-broker-of and checks what they print and
// return, byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "usage_text.hpp"

extern char** environ;

namespace {

const std::string kDaemon = HALVORA_BINARY_DIR "/bin/halvora-mqtt-bridged";
const std::string kBrokerOf = HALVORA_BINARY_DIR "/bin/halvora-broker-of";

struct Run {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`, collecting standard output and standard error until it exits.
Run run(const std::string& program, const std::vector<std::string>& args) {
    Run result;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned == 0) {
        std::array<pollfd, 2> fds = {{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
        std::array<std::string*, 2> sinks = {&result.out, &result.err};
        int open_fds = 2;
        while (open_fds > 0 && ::poll(fds.data(), fds.size(), 30000) > 0) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.code = WEXITSTATUS(status);
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
};

void expect_runs(const std::string& program, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run r = run(program, c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace

TEST(DaemonBinary, PrintsAndExitsAsDocumented) {
    const std::string usage = std::string(kUsageText) + "\n";
    expect_runs(
        kDaemon,
        {
            {"help", {"--help"}, 0, usage, ""},
            {"version", {"--version"}, 0, "halvora-mqtt-bridged 1.0\n", ""},
            {"help and version", {"-V", "-h"}, 0, usage, ""},
            {"bad flag", {"--foo=bar"}, 1, "", "error: unknown flag: --foo\n" + usage},
            {"missing value", {"--broker"}, 1, "", "error: flag --broker needs a value\n" + usage},
            {"bad domain",
             {"--domain", "2147483648"},
             1,
             "",
             "error: bad value for --domain: 2147483648\n" + usage},
            {"unreadable config",
             {"--config", "/nonexistent/halvora.yaml"},
             1,
             "",
             "[halvora-mqtt-bridged] io error: config: io: No such file or directory\n"},
            {"config is a directory",
             {"--config", HALVORA_SOURCE_DIR},
             1,
             "",
             "[halvora-mqtt-bridged] io error: config: io: Is a directory\n"},
        });
}

// The configuration is built and handed to the bridge server, which in this build refuses to
// start. This case changes when the server arrives.
TEST(DaemonBinary, HandsTheConfigurationToTheServer) {
    expect_runs(kDaemon, {
                             {"example file",
                              {"--config", HALVORA_SOURCE_DIR "/examples/bridge.yaml"},
                              3,
                              "",
                              "[halvora-mqtt-bridged] dds error: forwarding is not part of this "
                              "build yet\n"},
                         });
}

TEST(BrokerOfBinary, PrintsTheBrokerTheDaemonWouldUse) {
    const std::string usage = std::string(kUsageText) + "\n";
    expect_runs(kBrokerOf,
                {
                    {"defaults", {}, 0, "127.0.0.1 1883 plain\n", ""},
                    {"override wins",
                     {"--config", HALVORA_SOURCE_DIR "/examples/bridge.yaml", "--broker",
                      "mqtts://b.example"},
                     0,
                     "b.example 8883 tls\n",
                     ""},
                    {"bad flag", {"--nope"}, 1, "", "error: unknown flag: --nope\n" + usage},
                    {"unreadable config",
                     {"--config", "/nonexistent/halvora.yaml"},
                     1,
                     "",
                     "[halvora-mqtt-bridged] io error: config: io: No such file or directory\n"},
                    {"bad url",
                     {"--broker", "tcp://h:1"},
                     2,
                     "",
                     "[halvora-mqtt-bridged] broker error: bad value for broker_url.scheme: tcp\n"},
                });
}
