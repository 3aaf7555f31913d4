/*
 * Starts pthreads with a name and wraps each in a move-only handle that joins on destruction
 * unless it was joined or detached first. spawn hands a heap Start record to thread_entry, which
 * takes ownership of it, names the thread and runs the body; started_ marks whether handle_ still
 * needs a join or detach.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

namespace halvora::platform {
namespace {

// Linux takes 16 bytes including the terminator, and pthread_setname_np fails on anything longer.
constexpr std::size_t MAX_THREAD_NAME = 15;

struct Start {
    std::string name;
    std::function<void()> body;
};

extern "C" void* thread_entry(void* arg) {
    // Taking ownership first frees the record once body returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

bool set_current_thread_name(const std::string& name) {
    std::string cut = name.substr(0, MAX_THREAD_NAME);
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // The thread this handle already holds is joined before its handle is overwritten.
        if (started_) join();
        handle_ = std::exchange(other.handle_, 0);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

NamedThread::~NamedThread() {
    if (started_) join();
}

Result<NamedThread, std::error_code> NamedThread::spawn(std::string name,
                                                        std::function<void()> body) {
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t tid{};
    int rc = pthread_create(&tid, nullptr, thread_entry, start.get());
    if (rc != 0) return unexpected(std::error_code(rc, std::generic_category()));
    // Released only after pthread_create succeeded; on failure the unique_ptr still frees the
    // record.
    start.release();  // owned by the new thread now
    NamedThread t;
    t.handle_ = static_cast<unsigned long>(tid);
    t.started_ = true;
    return t;
}

void NamedThread::join() {
    if (!started_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    // Cleared so a later join, detach or the destructor does nothing.
    started_ = false;
}

void NamedThread::detach() {
    if (!started_) return;
    pthread_detach(static_cast<pthread_t>(handle_));
    started_ = false;
}

}  // namespace halvora::platform
