#pragma once
// A peer program running beside the test: its standard output and error are collected line by
// line as they come, so a test can wait for "matched 1" or "written 3" before the next step.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvora::test_support {

class PeerProcess {
  public:
    // Starts argv (argv[0] is a path), feeding `input` to its standard input. Nothing on failure.
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv,
                                              std::string input = {});
    // Sends SIGTERM if it is still running and waits for it.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    enum class Stream { out, err };
    // Waits until the stream holds a line equal to `line`; false on timeout or exit without it.
    bool wait_line(Stream s, std::string_view line, std::chrono::milliseconds timeout);
    // Waits until the stream holds a line starting with `prefix` and returns it.
    std::string wait_prefix(Stream s, std::string_view prefix, std::chrono::milliseconds timeout);
    // Waits for the exit; after `timeout` sends SIGTERM, then SIGKILL. -1 unless it exited.
    int wait_exit(std::chrono::milliseconds timeout);
    // Asks it to stop (SIGTERM) and waits for the exit status.
    int stop(std::chrono::milliseconds timeout);
    // Kills it at once (SIGKILL): it gets no chance to say goodbye.
    void kill();

    pid_t pid() const { return pid_; }

    // Complete lines so far.
    std::vector<std::string> lines(Stream s);
    std::string all_text();

  private:
    PeerProcess() = default;
    void pump(int out_fd, int err_fd, int in_fd, std::string input);
    int reap(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::thread pump_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::string partial_[2];
    std::vector<std::string> lines_[2];
    bool closed_ = false;  // both output pipes reached end of file
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace halvora::test_support
