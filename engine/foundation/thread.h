#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// How a platform::Thread starts. See thread_priority.h for what `priority` means here.
struct ThreadConfig {
    const char* name = nullptr;  // at most 15 characters reach the system; must outlive start()
    std::int32_t stackSize = 0;  // carried, not used: threads get the default stack
    std::int32_t priority = 0;
    std::int32_t core = -1;      // carried, not used: no core pinning
    std::uint32_t periodUs = 0;  // real-time period; SCHED_FIFO has no use for it
};

// Applies config.priority to the calling thread. A refused change is reported on standard
// error (the logger may not exist yet) and the thread runs on at what it had.
void applyThreadPriority(const ThreadConfig& config);

// Names the calling thread, cut to the 15 characters Linux keeps.
void setCurrentThreadName(const char* name);

// A named thread started at a priority. start(), join() and the destructor belong to the
// owner's thread; isRunning() may be read from any thread.
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False (and nothing happens) while the previous body still runs; otherwise joins a
    // finished previous thread and starts a new one. Throws std::system_error when the
    // system refuses a new thread.
    bool start(std::function<void()> body, const ThreadConfig& config);
    void join();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace platform
