#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/output/audio_output_backend.h"
#include "engine/output_chain/output_chain.h"
#include "engine/session/rate_negotiation_cache.h"

namespace player {

class BiquadEQ;
class PlaybackController;
class SessionContext;
class SessionEngine;

// The session's output: the output chain (mixer stream, real-time mixer, back end), the
// output format it is built for, and the device's life cycle. The back end is made on the
// first play (from the factory, at the mixer's format, on the pinned device, exclusive when
// asked) and connected and started with the chain; after the idle delay, once nothing needs
// sound and the last of the music has played out, the device is released, and the next play
// reacquires it; a device that cannot be opened is tried again every second while sound is
// wanted. When the device or the format changes, the mixers are built anew for it, keeping
// the user's equaliser, volume and visualizer tap. A rebuild of the whole output (a new back
// end, another device) fades the music out, swaps under the silence, builds the chain and
// a controller on what it got and plays the session's queue on from where it was.
//
// Threads:
// - the engine loop builds, rebuilds and drives the chain and the back end, and runs the
//   idle and retry timers; the operations that do so from another thread hand themselves
//   over (outputAcquired, activeDeviceUid and supportedSampleRates wait for the answer);
// - the format settings are atomics, set from host threads; the other read-outs come from
//   any thread through the chain's lock;
// - the visualizer tap has a lock of its own: the host replaces it while the loop hands it
//   to new real-time mixers.
class SessionOutput {
public:
    using Mixer = MixerStream<double>;
    using BackendFactory = std::function<std::unique_ptr<platform::AudioOutputBackend>()>;
    using Tap = std::function<void(const float*, size_t)>;

    // The output format settings (0 = fixed, 1 = match the source).
    struct Format {
        uint8_t channelMode = 1;
        uint8_t channels = 2;
        uint8_t sampleRateMode = 0;
        uint32_t fixedSampleRate = 44100;
        uint8_t resamplerQuality = 1;
        uint8_t dsdFilterCutoff = 2;
    };
    struct Hooks {
        std::function<std::shared_ptr<PlaybackController>()> controller;
        // What besides the controller needs sound: a stream received or sent.
        std::function<bool()> otherNeedsSound;
        // A new real-time mixer takes the user's equaliser.
        std::function<void()> restoreEqualiser;
        // After a rebuild of the mixers: whatever else feeds them moves onto the new ones.
        std::function<void()> mixersRebuilt;
        // The device was opened or reacquired (its queue depth may have changed).
        std::function<void()> deviceOpened;
        // The mixers run at another rate now.
        std::function<void(uint32_t sampleRate)> mixerRateChanged;
        // The output's latency at this rate, after a rebuild or a reactivation.
        std::function<void(uint32_t sampleRate, float latencyMs)> latencyKnown;
        // The pinned device ("" = the system default), and the switch to the system default
        // when the pinned one is gone (true when that happened).
        std::function<std::string()> pinnedDevice;
        std::function<bool(const std::string& requested)> followDefaultIfGone;
        // The back end lost its device (called on the loop).
        std::function<void()> deviceLost;
        // A rebuild's new chain: the mixers at this format and a controller on them, the
        // mixer stream attached (loop).
        std::function<void(uint32_t sampleRate, uint8_t channels)> buildController;
        // The session has a queue to play on after a rebuild.
        std::function<bool()> hasQueue;
        // Plays the session's queue again from `positionMs` on the new controller, the
        // device brought up first when asked; false when it does not start (loop).
        std::function<bool(uint32_t positionMs, bool bringUpDevice)> replay;
    };

    // What a rebuild swaps under the faded-out music.
    enum class Swap : uint8_t {
        kBackend,         // a new back end at the mixer's format, and a new chain on it
        kDeviceAtFormat,  // the back end on the pinned device at an exact format, a new chain
        kDevice,          // the back end on the pinned device as it comes; the chain follows
    };
    struct Rebuild {
        Swap swap = Swap::kBackend;
        std::string device;                    // the device swaps: the pinned device
        platform::AudioDeviceFormat format{};  // kDeviceAtFormat
    };

    SessionOutput(SessionContext& context, SessionEngine* engine, const Format& format,
                  uint32_t idleReleaseMs, BackendFactory factory, Hooks hooks);
    SessionOutput(const SessionOutput&) = delete;
    SessionOutput& operator=(const SessionOutput&) = delete;

    // ---- The chain ----
    OutputChain& chain() { return chain_; }
    const OutputChain& chain() const { return chain_; }
    std::shared_ptr<Mixer> mixer() const { return chain_.mixer(); }
    platform::AudioOutputBackend* backend() const { return chain_.backend(); }
    // The real-time mixer and its equaliser, for the loop (the thread that replaces them).
    OutputChain::Realtime* realtimeMixer() const;
    BiquadEQ* equaliser() const;
    float masterGain() const;
    void setMasterGain(float linear);
    // Shuts the chain down (the session's last step).
    void shutDown() { chain_.shutDown(); }

    // ---- Format ----
    Format format() const;
    void storeSampleRateMode(uint8_t mode, uint32_t sampleRate);  // rate 0: kept
    void storeChannelMode(uint8_t mode, uint8_t channels);        // channels 0: kept
    void storeResamplerQuality(uint8_t quality) { resamplerQuality_ = quality; }
    void storeDsdFilterCutoff(uint8_t cutoff) { dsdFilterCutoff_ = cutoff; }
    void setDeviceMaxChannels(uint8_t channels) { deviceMaxChannels_.store(channels); }
    // The channel limit the controller may open a source at (0: unknown).
    uint8_t deviceChannelLimit() const;
    // A rate the back end can open, for the controller's rate choice.
    uint32_t negotiateRate(uint32_t rate) const;
    uint32_t mixerSampleRate() const;  // the fixed rate before a mixer exists
    uint8_t mixerChannels() const;
    // The mixer buffer in ms for a device rate (the floor, scaled above 96 kHz, at least
    // five device callbacks).
    uint32_t derivedMixerMs(uint32_t sampleRate) const;
    const RateNegotiationCache& rateNegotiationCache() const { return rateCache_; }
    RateNegotiationCache& rateCache() { return rateCache_; }
    void setExclusiveMode(bool on);
    bool exclusiveMode() const { return exclusiveMode_.load(); }
    // Replaces the factory; the current back end stays and the next creation uses it.
    void setBackendFactory(BackendFactory factory);

    // ---- Building the mixers (loop thread) ----
    // A mixer stream and a real-time mixer with a fresh equaliser for this format, connected
    // to the back end when there is one, in the chain; the previous ones are let go. Returns
    // the new mixer stream (null when the format is refused).
    std::shared_ptr<Mixer> buildMixers(uint32_t sampleRate, uint8_t channels);
    // The mixers (and the back end) for another format, the old stream kept when it fits;
    // on failure the previous output is restored once (unless `restoring`). The controller's
    // mixer factory.
    std::shared_ptr<Mixer> rebuildMixers(uint32_t sampleRate, uint8_t channels, bool restoring);
    // The pipeline follows a device that now runs at another format.
    void followBackendFormat(uint32_t sampleRate, uint8_t channels);
    // Rebuilds idle mixers at another format (from any thread; done on the loop). A zero
    // rate or channel count keeps the mixer's as it is when the rebuild runs, after any
    // rebuild asked for before.
    void rebuildIfIdle(uint32_t sampleRate, uint8_t channels);
    // The user's equaliser, volume and visualizer tap on the current real-time mixer.
    void dressRealtimeMixer();
    void setVisualizerTap(Tap tap);

    // ---- Rebuilding the output ----
    // Fades what plays out and, once the fade is heard (a timer: the loop runs on meanwhile),
    // stops the chain, swaps what was asked, builds the chain and a controller on the result
    // and plays the queue on from where it was, fading in. One rebuild at a time: a second
    // one waits for the first. A caller other than the loop waits for the result (false: the
    // swap failed) while the loop runs on; a caller on the loop has it done when the call
    // returns (the fade is waited for there), unless it came behind another rebuild (true,
    // and done after). A device swap without a back end only pins the device for the next
    // creation.
    bool rebuild(const Rebuild& request);
    // A rebuild of the back end is under way: the old controller's stop is not the end of
    // playback.
    bool rebuildInProgress() const { return rebuildInProgress_.load(); }

    // ---- The device's life cycle (loop thread unless said) ----
    // Makes and opens a back end at the format (0: the mixer's, else the fixed one); false
    // with the error reported (when asked to) when it cannot.
    bool createBackend(uint32_t sampleRate, uint8_t channels, bool start, bool reportErrors);
    // The device for what is about to play: made, reacquired or reopened at the mixer's
    // format, and running.
    void ensureAcquired();
    // Acquires the device and reactivates its session (any thread).
    void reactivate();
    void applyDacSettling();
    void setDacSettlingDelayMs(uint32_t ms);
    // Any thread: arming and cancelling are handed to the loop.
    void armIdleTimer();
    void cancelIdleTimer();
    void setIdleReleaseMs(uint32_t ms);  // loop thread; rearms an idle output
    void cancelOpenRetry();
    // The open retry is pending (after the back end could not be made).
    void markUnavailable() { backendUnavailable_ = true; }
    // A device appeared: an unavailable back end is tried at once (loop thread).
    void retryOnDeviceChange();
    bool needsSound() const;
    bool isEffectivelyIdle() const { return !needsSound(); }

    // ---- Read-outs ----
    bool hasBackend() const { return chain_.hasBackend(); }
    bool outputAcquired();  // asks on the loop, where the back end is driven
    float latencyMs() const;
    std::string activeDeviceUid(const std::string& fallback);  // asks on the loop
    std::vector<uint32_t> supportedSampleRates();              // asks on the loop

private:
    class RebuildResult;
    // A rebuild under way: the request, what played when it began, and its answer.
    struct RebuildRun {
        Rebuild request;
        std::shared_ptr<RebuildResult> result;
        std::shared_ptr<PlaybackController> controller;
        std::shared_ptr<Mixer> mixer;
        bool playing = false;
        bool active = false;  // playing or paused
        bool haveQueue = false;
        uint32_t positionMs = 0;
        bool waitHere = false;  // the fade is waited for in the call, not on a timer
    };
    // Loop thread: the rebuild steps.
    void queueRebuild(RebuildRun run);
    void beginRebuild(RebuildRun run);
    void swapUnderFade(RebuildRun& run);
    bool swapBackend(RebuildRun& run);
    bool swapDeviceAtFormat(RebuildRun& run);
    bool swapDevice(RebuildRun& run);
    // The new chain's back end started, the mixer attached, the queue played on, faded in.
    void playOnRebuilt(RebuildRun& run, platform::AudioOutputBackend& backend);
    // Detaches the mixer stream, stops the old controller quietly and the mixer stream.
    void stopForSwap(RebuildRun& run);

    platform::AudioOutputBackend::Config backendConfigFor(uint32_t sampleRate,
                                                          uint8_t channels) const;
    // The device callback a mixer built now must cover: the back end's, or before there is
    // one, the period the back end will ask for.
    uint32_t callbackFramesAhead(uint32_t sampleRate) const;
    // A started mixer stream with a ring of bufferMs, whose fill thread the device's reads
    // wake once a few of its periods are free rather than at every period.
    std::shared_ptr<Mixer> startMixer(uint32_t sampleRate, uint8_t channels, uint32_t bufferMs);
    bool wantsExclusive() const;
    bool recoverPreviousOutput(uint32_t sampleRate, uint8_t channels);
    // What the device delivered when asked for this format is remembered for the next ask,
    // unless exclusive access was refused (the shared answer says nothing of exclusive).
    void rememberDelivered(const platform::AudioOutputBackend& backend, uint32_t sampleRate,
                           uint8_t channels);
    void ensureRunning();
    void onIdleTimer();
    // Once a paused mix has faded out and the device has played out what it was
    // given before, the output stops rendering while the device stays held: no device thread
    // wakes for silence. What next needs sound starts it again (ensureRunning). Loop thread.
    void armRestCheck();
    void onRestCheck();
    // True when the start of the device (rested or released) waits a moment for the mix:
    // ensureAcquired runs again shortly. Loop thread.
    bool deferStartForMix(platform::AudioOutputBackend& backend);
    // The music resumed while the rest check waited for the device to play out the silent
    // paused mix: the output rests now, to start with the mix (loop thread).
    void restNowIfOnlySilenceQueued(platform::AudioOutputBackend& backend);
    void armOpenRetry();
    void retryOpen();

    SessionContext& context_;
    SessionEngine* const engine_;
    const Hooks hooks_;
    BackendFactory factory_;  // loop thread
    OutputChain chain_;

    std::atomic<uint8_t> channelMode_;
    std::atomic<uint8_t> channels_;
    std::atomic<uint8_t> sampleRateMode_;
    std::atomic<uint32_t> fixedSampleRate_;
    std::atomic<uint8_t> resamplerQuality_;
    std::atomic<uint8_t> dsdFilterCutoff_;
    std::atomic<uint8_t> deviceMaxChannels_{0};
    std::atomic<bool> exclusiveMode_{false};
    std::atomic<bool> rebuildInProgress_{false};
    RateNegotiationCache rateCache_;

    std::atomic<uint32_t> idleReleaseMs_;
    uint64_t idleTimerId_ = 0;      // loop thread
    uint32_t idleDrainChecks_ = 0;  // loop thread: looks at a release waiting for the drain
    // Loop thread: the pending rest check, how many have looked, and the device position
    // (submitted when the mix went silent) that must be heard before the output rests.
    uint64_t restTimerId_ = 0;
    uint32_t restChecks_ = 0;
    bool restMarked_ = false;
    FrameCursor restMark_;
    // The output was stopped by the rest check, and how often its start (or a released
    // device's re-acquire) has waited for the mix (loop thread).
    bool outputRested_ = false;
    uint32_t restartWaits_ = 0;
    uint64_t restartTimerId_ = 0;
    std::atomic<uint64_t> openRetryTimerId_{0};
    std::atomic<bool> backendUnavailable_{false};
    std::atomic<bool> deviceChangeRetryPending_{false};

    bool rebuildRunning_ = false;      // loop thread
    std::deque<RebuildRun> rebuilds_;  // loop thread: the rebuilds asked for meanwhile

    std::mutex tapMutex_;
    Tap visualizerTap_;
};

}  // namespace player
