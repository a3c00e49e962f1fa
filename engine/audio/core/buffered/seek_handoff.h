#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/audio/core/buffered/reader_gate.h"

namespace player {

// A seek handed from a controlling thread to the fill thread: the request (the last one
// wins), the fade it asks for, the hold on the reader until the ring holds audio of the new
// position, and the completion callback.
//
// Threads: controlling threads request and set the callback; the fill thread takes the
// request, runs the seek and completes it; the reader only asks whether reads are held. The
// request is under one lock, the callback under another; neither is held while the other is
// taken, nor while a callback runs.
class BufferedSeekHandoff {
public:
    // Control: records the request. Without a fade the reader is held from here (a read in
    // progress included: the gate waits for it) until the fill thread has emptied the ring.
    // Returns true when the fill thread ended at the end of the data and `canRestart()` (asked
    // under the request lock) says a new one may be started to take the request.
    template <typename CanRestart>
    bool request(uint32_t ms, uint64_t sequence, ReaderGate& gate, CanRestart&& canRestart) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pendingFadeMs_.load() == 0) {
            ReaderGate::Exclusion exclusion(gate);
            holdReads_.store(true, std::memory_order_release);
        } else {
            holdReads_.store(false, std::memory_order_release);
        }
        ms_ = ms;
        sequence_ = sequence;
        pending_ = true;
        return exitedAtEnd_ && canRestart();
    }
    // Control, before request: the next seek cross-fades over `fadeMs` (0 keeps what is set).
    void setFade(uint32_t fadeMs) {
        if (fadeMs > 0) pendingFadeMs_.store(fadeMs);
    }
    void setOnComplete(std::function<void(uint64_t, uint64_t)> callback);

    // Any thread; a snapshot.
    bool pending();
    // Reader.
    bool holdingReads() const noexcept { return holdReads_.load(std::memory_order_acquire); }

    // Fill thread.
    bool take(uint32_t& ms, uint64_t& sequence);
    // The fade the seek being run asks for, once (0: none).
    uint32_t takeFadeMs() { return pendingFadeMs_.exchange(0); }
    // Under the reader gate's exclusion: the ring now holds nothing of the old position.
    void releaseReads() { holdReads_.store(false, std::memory_order_release); }
    // Calls the completion callback, outside every lock.
    void complete(uint64_t sequence, uint64_t generation);
    // At the end of the data: true when the thread may end (no request waits); a later
    // request then asks for a new thread.
    bool exitUnlessPending();
    // A new fill thread is starting.
    void clearExitedAtEnd();

private:
    std::mutex mutex_;
    bool pending_ = false;      // under mutex_
    uint32_t ms_ = 0;           // under mutex_
    uint64_t sequence_ = 0;     // under mutex_
    bool exitedAtEnd_ = false;  // under mutex_: the fill thread ended at the end of the data
    std::atomic<uint32_t> pendingFadeMs_{0};
    std::atomic<bool> holdReads_{false};

    std::mutex callbackMutex_;
    std::function<void(uint64_t, uint64_t)> onComplete_;
};

}  // namespace player
