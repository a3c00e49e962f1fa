#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_output_backend.h"

namespace player {

// The output end of a player: a mixer stream (with its fill thread) as the input of a
// real-time mixer, which renders into an output back end on the device's thread. This is
// the one place where the three are tied together and taken apart; the playback session
// and the app's player both build their output with it.
//
// Threads:
// - the owner's thread (the session's engine loop; the app player's thread) builds,
//   replaces, connects and drives the three, one call at a time, and is the only one that
//   uses the back end through backend();
// - any thread reads the mixer stream through a copy, asks hasBackend(), and works on the
//   real-time mixer inside withRealtime, which holds the chain's lock across the call (the
//   device thread never takes it);
// - nothing is destroyed while the lock is held: what a replacement returns is released by
//   the caller after it.
class OutputChain {
public:
    using Mixer = MixerStream<double>;
    using Realtime = RealtimeMixer<double>;
    using Backend = platform::AudioOutputBackend;

    OutputChain() = default;
    OutputChain(const OutputChain&) = delete;
    OutputChain& operator=(const OutputChain&) = delete;

    // What install put in place (the new real-time mixer, owned by the chain) and what it
    // replaced, to be released by the caller after the call.
    struct Installed {
        Realtime* realtime = nullptr;
        std::shared_ptr<Mixer> oldMixer;
        std::unique_ptr<Realtime> oldRealtime;
    };

    std::shared_ptr<Mixer> mixer() const;
    Backend* backend() const;  // the owner's thread, or under withRealtime
    bool hasBackend() const { return backend() != nullptr; }

    // Runs `fn` with the real-time mixer (null when there is none) under the chain's lock.
    template <typename Fn>
    decltype(auto) withRealtime(Fn&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(realtime_.get());
    }
    // Runs `fn` with the real-time mixer and the back end (either may be null) under the
    // chain's lock.
    template <typename Fn>
    decltype(auto) withOutput(Fn&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(realtime_.get(), backend_.get());
    }

    // The one way the chain is built (owner's thread): `mixer` becomes the chain's mixer
    // stream and a new real-time mixer, with it as its one input and `eq` (when given) as its
    // equaliser, the chain's real-time mixer. The mixer stream replaced lets go of the back
    // end. Nothing is connected to the back end yet (connectRealtime, attachMixer): the new
    // real-time mixer is dressed first.
    Installed install(std::shared_ptr<Mixer> mixer, std::unique_ptr<BiquadEQ> eq);

    // Replacements (owner's thread); each hands back what it replaced.
    std::shared_ptr<Mixer> setMixer(std::shared_ptr<Mixer> mixer);
    std::unique_ptr<Realtime> takeRealtime();
    std::unique_ptr<Backend> setBackend(std::unique_ptr<Backend> backend);
    std::unique_ptr<Backend> takeBackend() { return setBackend(nullptr); }

    // Connects the real-time mixer to the back end (both present), for a back end that came
    // after the mixer or changed its format; false when either is missing or the mixer
    // refuses the back end's format.
    bool connectRealtime();
    // Hands the mixer stream the back end and brings the back end into the mixer stream's
    // pause state: resumed when the mix plays, paused when it is paused.
    void attachMixer();
    // The mixer stream lets go of the back end: its pause, resume and flush no longer reach
    // it (before the back end is stopped, swapped or destroyed).
    void detachMixer();

    // Ties `mixer` to `backend` (null: unties it), the one way a mixer stream learns its back
    // end: for a stream not (or not yet) in a chain, and for an owner that holds its back end
    // itself. Attaching also brings the back end into the stream's pause state.
    static void link(Mixer& mixer, Backend* backend) { mixer.outputBackend.store(backend); }
    static void attach(Mixer& mixer, Backend& backend) {
        link(mixer, &backend);
        if (mixer.isPaused())
            backend.pause();
        else
            backend.resume();
    }

    // Stops the back end and the mixer stream, then releases the real-time mixer, the mixer
    // stream and the back end, in the order the device thread and the fill thread need.
    void shutDown();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Mixer> mixer_;
    std::unique_ptr<Realtime> realtime_;
    std::unique_ptr<Backend> backend_;
};

}  // namespace player
