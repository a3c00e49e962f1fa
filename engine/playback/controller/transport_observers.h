#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/playback/queue/play_queue.h"

namespace player {

// What the transport tells its observers.
class TransportObserver {
public:
    virtual ~TransportObserver() = default;
    virtual void onTrackChanged(const PlayQueueItem* item) = 0;
    virtual void onPlaybackStarted() = 0;
    virtual void onPlaybackStopped() = 0;
    virtual void onPlaybackPaused() = 0;
    virtual void onPlaybackResumed() = 0;
    virtual void onSignalPathChanged() {}
    virtual void onSeeked(unsigned int ms) { (void)ms; }
    virtual void onRepeatModeChanged(unsigned char mode) { (void)mode; }
    virtual void onTrackCacheReady(const std::string& itemId) { (void)itemId; }
    virtual void onBufferingStateChanged(bool buffering) = 0;
};

// The transport's observer list. Each notification calls every observer on the caller's
// thread with no lock held, so an observer may call back into the transport.
//
// Threads: any thread (the engine loop for every notification but the buffering one, which
// a mixer thread's underrun may send). One lock guards the list, held only to copy it.
class TransportObservers {
public:
    void add(TransportObserver* observer);
    // From here on nothing is told any more (the transport is being destroyed).
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    template <typename Fn>
    void forEach(Fn fn) {
        if (closed_.load()) return;
        std::vector<TransportObserver*> copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copy = observers_;
        }
        for (auto* o : copy) fn(o);
    }

    void trackChanged(const PlayQueueItem* item) {
        forEach([item](TransportObserver* o) { o->onTrackChanged(item); });
    }
    void started() {
        forEach([](TransportObserver* o) { o->onPlaybackStarted(); });
    }
    void stopped() {
        forEach([](TransportObserver* o) { o->onPlaybackStopped(); });
    }
    void paused() {
        forEach([](TransportObserver* o) { o->onPlaybackPaused(); });
    }
    void resumed() {
        forEach([](TransportObserver* o) { o->onPlaybackResumed(); });
    }
    void signalPathChanged() {
        forEach([](TransportObserver* o) { o->onSignalPathChanged(); });
    }
    void seeked(unsigned int ms) {
        forEach([ms](TransportObserver* o) { o->onSeeked(ms); });
    }
    void repeatModeChanged(unsigned char mode) {
        forEach([mode](TransportObserver* o) { o->onRepeatModeChanged(mode); });
    }
    void trackCacheReady(const std::string& itemId) {
        forEach([&itemId](TransportObserver* o) { o->onTrackCacheReady(itemId); });
    }
    void bufferingChanged(bool buffering) {
        forEach([buffering](TransportObserver* o) { o->onBufferingStateChanged(buffering); });
    }

private:
    std::mutex mutex_;
    std::vector<TransportObserver*> observers_;  // under mutex_
    std::atomic<bool> closed_{false};
};

}  // namespace player
