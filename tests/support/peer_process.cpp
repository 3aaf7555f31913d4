/*
 * Runs a child with its stdin, stdout and stderr on pipes and lets tests wait for its output line
 * by line. start spawns the child and hands the pipe ends to a pump thread. The pump feeds the
 * input and splits the output into lines under mutex_, signalling changed_ after each read. The
 * wait calls block on changed_, while wait_exit, stop, kill and the destructor end the child,
 * escalating signals, and then join the pump.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace halvora::test_support {

std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& argv,
                                                std::string input) {
    // Ignored once per process, so writing to an exited child gives EPIPE in pump instead of
    // killing the test.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 targets survive exec while the original pipe ends are close-on-exec, so the child keeps
    // no stray copies.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::unique_ptr<PeerProcess> p(new PeerProcess());
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int rc = ::posix_spawn(&p->pid_, args[0], &actions, nullptr, args.data(), environ);
    // The parent then closes the child's ends; otherwise the pump would never see end of file
    // after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return nullptr;
    }
    p->pump_ = std::thread(&PeerProcess::pump, p.get(), out[0], err[0], in[1], std::move(input));
    return p;
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) stop(std::chrono::seconds(10));
    if (pump_.joinable()) pump_.join();
}

void PeerProcess::pump(int out_fd, int err_fd, int in_fd, std::string input) {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // Nonblocking stdin keeps a slow child from stalling the loop; empty input closes stdin at
    // once so the child sees end of file.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    std::size_t written = 0;
    // poll skips negative fds, which is how a closed stream leaves the set.
    std::array<pollfd, 3> fds = {{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            const std::lock_guard lock(mutex_);
            // On end of file or an error the stream is closed, and a last line without a newline
            // is kept.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                if (!partial_[i].empty()) lines_[i].push_back(std::move(partial_[i]));
            } else {
                partial_[i].append(buf, static_cast<std::size_t>(n));
                std::size_t start = 0, nl;
                // Complete lines move out and the rest waits in partial_; e.g. "a\nb" stores "a"
                // and keeps "b".
                while ((nl = partial_[i].find('\n', start)) != std::string::npos) {
                    lines_[i].push_back(partial_[i].substr(start, nl - start));
                    start = nl + 1;
                }
                partial_[i].erase(0, start);
            }
            changed_.notify_all();
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // Closed when all input is written or on a hard error such as EPIPE; EAGAIN and EINTR
            // just wait for the next POLLOUT.
            if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) ::close(fds[2].fd);
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool PeerProcess::wait_line(Stream s, std::string_view line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto& ls = lines_[static_cast<int>(s)];
    // The predicate also stops on closed_, and the find afterwards tells a match apart from
    // closure or timeout. Lines are kept, so an earlier line matches too.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& l : ls)
            if (l == line) return true;
        return closed_;
    }) && std::find(ls.begin(), ls.end(), line) != ls.end();
}

std::string PeerProcess::wait_prefix(Stream s, std::string_view prefix,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto& ls = lines_[static_cast<int>(s)];
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& l : ls) {
            if (l.starts_with(prefix)) {
                found = l;
                return true;
            }
        }
        return closed_;
    });
    // Empty if no line with the prefix came before the timeout or before the streams closed.
    return found;
}

int PeerProcess::reap(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Polls every 10 ms and returns the exit code, -1 for a signal death or an error, or -2 at
        // the deadline.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
    // Once the child is reaped, pid_ is -1 and later calls return status_.
    if (pid_ <= 0) return status_;
    int rc = reap(timeout);
    if (rc == -2) {
        ::kill(pid_, SIGTERM);
        rc = reap(std::chrono::seconds(10));
        if (rc == -2) {
            ::kill(pid_, SIGKILL);
            rc = reap(std::chrono::seconds(10));
        }
        // A child that had to be signalled reports -1 whatever the forced reap returned.
        rc = -1;  // it did not end by itself
    }
    if (pump_.joinable()) pump_.join();
    status_ = rc;
    return rc;
}

int PeerProcess::stop(std::chrono::milliseconds timeout) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait_exit(timeout);
}

void PeerProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::milliseconds(5000));
}

std::vector<std::string> PeerProcess::lines(Stream s) {
    const std::lock_guard lock(mutex_);
    return lines_[static_cast<int>(s)];
}

std::string PeerProcess::all_text() {
    const std::lock_guard lock(mutex_);
    std::string t;
    for (int i = 0; i < 2; ++i) {
        t += i == 0 ? "--- stdout\n" : "--- stderr\n";
        for (const auto& l : lines_[i]) {
            // Lines over 200 bytes are cut and marked with an ellipsis.
            t += l.size() > 200 ? l.substr(0, 200) + "…" : l;
            t += '\n';
        }
    }
    return t;
}

}  // namespace halvora::test_support
