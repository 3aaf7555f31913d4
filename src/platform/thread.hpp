#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread name; longer names are cut there so
// that the prefix (the part tools show) survives.

#include <functional>
#include <string>
#include <system_error>

#include "common/result.hpp"

namespace halvora::platform {

// Sets the calling thread's name (cut to 15 bytes). Returns false when the system refuses.
bool set_current_thread_name(const std::string& name);

// A joinable thread started with a name. Move-only; the destructor joins a thread that was
// neither joined nor detached, so a handle going out of scope never leaves a thread dangling
// nor terminates the process the way std::thread does.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    // Starts `body` on a new thread named `name` (an empty name leaves the thread unnamed).
    // Returns the system's error when the thread cannot be created.
    [[nodiscard]] static Result<NamedThread, std::error_code> spawn(std::string name,
                                                                    std::function<void()> body);

    bool joinable() const { return started_; }
    void join();
    void detach();

private:
    unsigned long handle_ = 0;  // pthread_t
    bool started_ = false;
};

}  // namespace halvora::platform
