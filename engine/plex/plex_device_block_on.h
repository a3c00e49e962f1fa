#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/logger.h"

namespace player {

// Runs an asynchronous operation of the shared HTTP loop and waits for its first result up to
// `timeoutMs`. No value without a loop, on the loop's own thread (its completion could never
// run) or after the time limit; the operation then keeps running and its late result is
// dropped. Any thread but the loop's.
template <typename T>
std::optional<T> blockOn(platform::HttpEventLoop* loop, const char* name, unsigned timeoutMs,
                         const std::function<void(std::function<void(T)>)>& start) {
    if (loop == nullptr) {
        logError("blockOn", "%s: no shared loop", name);
        return std::nullopt;
    }
    if (loop->isLoopThread()) {
        logError("blockOn", "%s: refused on the loop thread (would deadlock)", name);
        return std::nullopt;
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> value;
    };
    auto shared = std::make_shared<Shared>();
    start([shared](T value) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->value) return;
        shared->value.emplace(std::move(value));
        shared->cv.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->value.has_value(); })) {
        logWarn("blockOn", "%s: timed out after %d ms", name, static_cast<int>(timeoutMs));
        return std::nullopt;
    }
    return std::move(shared->value);
}

}  // namespace player
