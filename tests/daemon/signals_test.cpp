#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The probe as a child process with its standard output on a pipe.
class Probe {
  public:
    explicit Probe(bool late) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // The child starts with an empty signal mask whatever the test runner blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        const char* path = HALVORA_SIGNAL_PROBE;
        char* const args_normal[] = {const_cast<char*>(path), nullptr};
        char* const args_late[] = {const_cast<char*>(path), const_cast<char*>("--late"), nullptr};
        if (posix_spawn(&pid_, path, &actions, &attr, late ? args_late : args_normal, environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Probe() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    pid_t pid() const { return pid_; }

    // Reads output until `line` has arrived or `timeout` passed; returns all that was read.
    std::string read_until(const std::string& line, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(line) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return output_;
    }

    // True while the child has not ended.
    bool alive() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return r == 0;
    }

    int wait() {
        if (!reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
};

}  // namespace

TEST(SignalWatcher, HangupIsIgnoredAndInterruptOrTerminateRaiseTheStopFlag) {
    for (int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal);
        Probe probe(/*late=*/false);
        ASSERT_GT(probe.pid(), 0);
        ASSERT_NE(probe.read_until("ready\n", std::chrono::seconds(10)).find("ready\n"),
                  std::string::npos);
        // Several hang-ups while four busy threads run: the process lives on, nothing stops.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(::kill(probe.pid(), SIGHUP), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(probe.read_until("stopped\n", std::chrono::milliseconds(300)), "ready\n");
        EXPECT_TRUE(probe.alive());

        ASSERT_EQ(::kill(probe.pid(), stop_signal), 0);
        EXPECT_EQ(probe.read_until("stopped\n", std::chrono::seconds(10)), "ready\nstopped\n");
        const int status = probe.wait();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(SignalWatcher, ThreadsStartedBeforeBlockingLetHangupKillTheProcess) {
    // Why the entry blocks the signals before it starts any thread: a thread that still has
    // them unblocked takes the default action, and for SIGHUP that ends the process.
    Probe probe(/*late=*/true);
    ASSERT_GT(probe.pid(), 0);
    ASSERT_NE(probe.read_until("ready\n", std::chrono::seconds(10)).find("ready\n"),
              std::string::npos);
    ASSERT_EQ(::kill(probe.pid(), SIGHUP), 0);
    const int status = probe.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}
