#pragma once

// The preset on its way to the screen: built by a compile thread into a state of its own,
// which it publishes into the slot only while its ticket is current (a later request
// supersedes it), or taken ready from the look-ahead; the render thread shows it once it is
// ready.
//
// Threads: the compile thread calls isCurrent and publish; everything else belongs to the
// render thread. `mutex_` guards the state while a compile thread may publish into it; the
// render thread reads and writes it freely once ready() or while no compile runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "visualizer/presets/preset_state.h"

namespace visualizer {

class PendingPreset {
public:
    // A new request for a switch with `blend` seconds of transition; the ticket its compile
    // thread carries.
    int32_t open(float blend);
    // The request's compile thread could not start: the slot is idle again.
    void abandon() noexcept { inFlight_ = false; }
    // Any compile running is superseded from now on.
    void supersede() noexcept { ticket_.fetch_add(1); }
    bool isCurrent(int32_t ticket) const noexcept { return ticket_.load() == ticket; }

    // On the compile thread: publishes `state` unless the ticket is superseded, when
    // `superseded(state)` runs instead; `published()` runs just before, under the lock.
    template <class Superseded, class Published>
    bool publish(int32_t ticket, PresetState& state, Superseded&& superseded,
                 Published&& published) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isCurrent(ticket)) {
            superseded(state);
            return false;
        }
        published();
        state_ = std::move(state);
        ready_.store(true, std::memory_order_release);
        return true;
    }

    // The compile thread of the request, and the way it goes.
    void adopt(std::thread compile) { thread_ = std::move(compile); }
    bool compiling() const noexcept { return thread_.joinable(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::thread releaseThread() noexcept { return std::move(thread_); }

    // What was published, the slot emptied (a compile may still be running).
    PresetState takePublished();
    // A built state from elsewhere, ready at once.
    void putReady(PresetState&& state, float blend);
    // The state for the screen, the slot emptied; shown() once it is on screen.
    PresetState takeForShow();
    // The slot is idle again.
    void shown() noexcept {
        ready_.store(false);
        inFlight_ = false;
        prepared_ = false;
    }
    PresetState& state() noexcept { return state_; }

    bool inFlight() const noexcept { return inFlight_; }
    bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }
    // Built ahead of the automatic advance, to show when the preset's time is up.
    bool prepared() const noexcept { return prepared_; }
    void setPrepared() noexcept { prepared_ = true; }
    float blend() const noexcept { return blend_; }

private:
    friend class PendingPresetTestView;

    std::mutex mutex_;
    PresetState state_;  // mutex_ while a compile thread may publish into it
    std::atomic<int32_t> ticket_{0};
    std::thread thread_;
    std::atomic<bool> ready_{false};
    bool inFlight_ = false;
    bool prepared_ = false;
    float blend_ = 0.0f;
};

}  // namespace visualizer
