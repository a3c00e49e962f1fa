#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace player {

class BiquadEQ;
class QuorvaneBridge;
class SessionContext;
class SessionEngine;

// The user's equaliser: up to ten bands and a pre-gain on the real-time mixer's equaliser,
// kept in the preferences ("eq.enabled", "eq.gain", "eq.bands"), restored at start and on
// every new real-time mixer, imported once from the mesh program's state file when the
// preferences hold none, and published to the mesh while it runs.
//
// Threads: every change runs on the engine loop (the setters hand themselves over with
// copies of their arguments), where the real-time mixer is replaced, so the equaliser it
// holds stays put while it is changed; the render side takes new coefficients through the
// equaliser's changed flag. The band count is an atomic for the host's read. No lock.
class SessionEqualiser {
public:
    struct Band {
        float frequency = 1000.0f;
        float gain = 0.0f;
        float q = 1.0f;
        int32_t filterType = 0;
    };
    struct Hooks {
        // The real-time mixer's equaliser (null without one), on the loop.
        std::function<BiquadEQ*()> equaliser;
        // Runs `work` with the mesh bridge (null while no mesh runs).
        std::function<void(const std::function<void(QuorvaneBridge*)>&)> withMesh;
    };

    SessionEqualiser(SessionContext& context, SessionEngine* engine, Hooks hooks);
    SessionEqualiser(const SessionEqualiser&) = delete;
    SessionEqualiser& operator=(const SessionEqualiser&) = delete;

    void setEnabled(bool enabled);
    void setGain(float dB);
    void setBands(const std::vector<Band>& bands);
    void setState(bool enabled, float dB, const std::vector<Band>& bands);
    // The stored state on the current equaliser (quiet: a rebuild, not the start-up).
    void restore(bool quiet = false);
    void importFromMesh();
    int32_t bandCount() const { return bandCount_.load(); }

private:
    void applyBands(const std::vector<Band>& bands);
    void persist();

    SessionContext& context_;
    SessionEngine* const engine_;
    const Hooks hooks_;
    std::atomic<int32_t> bandCount_{5};
};

}  // namespace player
