#pragma once

#include <chrono>
#include <thread>
#include <utility>

// The one way tests wait for another thread. A test never sleeps for a fixed time to let
// something happen: it waits until the condition holds, and the limit is only there so
// that a wait which never ends fails the test instead of hanging it. The limit is far
// beyond what a loaded sanitizer run needs, so a wait that runs out is a fault to find.
// Both helpers are [[nodiscard]]: every wait's result is checked (ASSERT_TRUE on it).
namespace vtest {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Polls `done` every millisecond until it holds; false when `limit` passed first.
template <typename Done>
[[nodiscard]] bool eventually(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Advances the test's clock (one `step`, typically a pump of the hand-pumped device) until
// `done` holds; false when `limit` passed first. `step` returns whether the clock moved:
// once it returns false (a frame budget used up) the helper only polls, since what the
// test waits for may still be on its way on another thread.
template <typename Done, typename Step>
[[nodiscard]] bool stepUntil(Done&& done, Step&& step,
                             std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Pumping yields between steps so that the threads the device wakes get to run.
        if (step())
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vtest
