#pragma once

// The host's callbacks as the handle keeps them: one slot per kind, each holding the
// function, its context and the context's destroy notifier. The engine is handed functions
// that hold the slots (not the handle), so a report still waiting in the host's main queue
// after brisken_destroy finds the slots closed and calls nothing.
//
// Threads: install from the host's threads; reports come on the main thread, the engine
// loop (visualizer delay) or the audio thread (tap, which does not use these slots). A slot
// is read under the mutex and called outside it; an entry (and its context) is released
// only when the last call using it has returned.

#include <memory>
#include <mutex>

#include "engine/flat/brisken_flat.h"

namespace player::flat {

struct CallbackEntry {
    void* fn = nullptr;  // the slot's function type
    void* ctx = nullptr;
    BriskenDestroyFn destroy = nullptr;
    ~CallbackEntry() {
        if (destroy) destroy(ctx);
    }
};

enum class CallbackKind { Track, State, VizDelay, Error, SignalPath, DeviceChanged, MeshChanged };
inline constexpr int kCallbackKinds = 7;

class CallbackSlots {
public:
    void install(CallbackKind kind, void* fn, void* ctx, BriskenDestroyFn destroy);
    // The entry to call now; null when empty or closed.
    std::shared_ptr<CallbackEntry> take(CallbackKind kind) const;
    // Empties every slot for good (brisken_destroy).
    void close();

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::shared_ptr<CallbackEntry> slots_[kCallbackKinds];
};

// The handle whose callback runs on this thread now (brisken_destroy refuses inside one).
const void* callbackInProgress();

// Marks the calling thread as inside a callback of `handle` for its scope.
class CallbackScope {
public:
    explicit CallbackScope(const void* handle);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const void* previous_;
};

}  // namespace player::flat
