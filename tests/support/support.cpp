/*
 * Implements the temporary directory and the one-shot process runner. TempDir makes a unique
 * directory from a `mkdtemp` template and removes the whole tree on destruction; `write` puts
 * bytes in a file under it and opens it to other users. `run_process` starts the program with
 * `posix_spawnp` and three pipes for standard input, output and error. One `poll` loop then feeds
 * the input and drains both outputs until both output pipes reach end of file, and only after that
 * reaps the child.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace halvora::test_support {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvora-test-XXXXXX").string();
    // `mkdtemp` fills in the X characters in place; on failure `path_` stays empty and the
    // destructor removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
    const std::string path = file(name);
    {
        // The inner block flushes and closes the stream before the mode is changed and the path is
        // handed back.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), 0644);
    return path;
}

Result<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                               std::string_view input) {
    if (argv.empty()) return unexpected(std::string("no program given"));
    // A program that exits without reading all of its input must not end the test with
    // SIGPIPE; the short write is seen as EPIPE instead.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    // O_CLOEXEC keeps every pipe end out of the child except the three `dup2` copies, which do not
    // inherit the flag.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return unexpected(std::string("pipe failed"));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return unexpected(std::string("pipe failed"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The `p` variant searches PATH when `args[0]` holds no slash.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's copies of the child's ends are already closed here, so the output pipes report
    // end of file once the child and its descendants exit.
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return unexpected("cannot start " + argv[0]);
    }

    // Feed the input and drain both outputs together, so that neither side can block the
    // other on a full pipe.
    ProcessResult result;
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With no input, standard input is closed at once so the child sees end of file; poll skips
    // the -1 descriptor.
    if (input.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    std::array<pollfd, 3> fds = {
        {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}}};
    std::array<std::string*, 2> sinks = {&result.out, &result.err};
    // Only the two outputs decide when to stop. Input still unwritten at that point is dropped,
    // and its pipe is closed after the loop.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            // At end of file `poll` reports POLLHUP or POLLIN, and the following `read` returns 0,
            // which closes that output.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // An EPIPE from a child that exited is a hard error, so the pipe is closed rather than
            // retried.
            if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(fds[2].fd);
                fds[2].fd = -1;  // poll ignores negative descriptors
            }
        }
    }
    if (fds[2].fd >= 0) ::close(fds[2].fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal yields -1, matching `ProcessResult::exit_code`.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace halvora::test_support
