#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vorlind {

class MainThread;

// The engine's audio tap as the app hands it on: the engine calls trampoline() on its audio
// output thread with the mixed samples, and the tap forwards them to the callback the app
// shell installed (the visualizer's audio push), if any.
//
// The callback is an immutable object published through an atomic pointer. The audio side
// marks itself inside (a counter) before it loads the pointer and unmarks itself after the
// call; a callback replaced on the main thread is freed only once the counter has been seen
// at zero after the replacement, so no call of it can still be running, or start, then.
// That is usually at once; otherwise at a later collect(). So: whatever the callback holds
// (the visualizer it pushes into) lives until no call of it can be in progress — a callback
// should hold what it uses rather than point at something its owner may free.
//
// Threads: set(), isSet() and collect() on the main thread; trampoline() on any thread, real
// time: no lock, no allocation. The engine keeps the tap's address until it is destroyed, so
// the tap is one of the engine handle's companions; what is still waiting to be freed when
// the tap goes is handed to the main thread.
class VisualizerTap {
public:
    using Callback = std::function<void(const float* samples, uint32_t count)>;

    explicit VisualizerTap(std::shared_ptr<MainThread> mainThread);
    ~VisualizerTap();
    VisualizerTap(const VisualizerTap&) = delete;
    VisualizerTap& operator=(const VisualizerTap&) = delete;

    // An empty callback clears it. Returns how many replaced callbacks still wait to be freed.
    std::size_t set(Callback callback);
    bool isSet() const;
    // Frees the replaced callbacks no call can reach any more; how many still wait.
    std::size_t collect();

    // The engine's tap function (BriskenTapFn), with the tap as context.
    static void trampoline(const float* samples, uint32_t count, void* ctx) noexcept;
    void deliver(const float* samples, uint32_t count) noexcept;

private:
    const std::shared_ptr<MainThread> mainThread_;
    std::atomic<const Callback*> current_{nullptr};
    std::atomic<uint32_t> inside_{0};
    std::unique_ptr<const Callback> owned_;                 // the current callback
    std::vector<std::unique_ptr<const Callback>> retired_;  // replaced, maybe still running
};

}  // namespace vorlind
