#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/core/audio_stage.h"

namespace ovra {
class ClockBook;
}  // namespace ovra

namespace player {

class OutputChain;
class OvraReceiver;
class SessionContext;
class SessionEngine;

// The session's live stream: the receiver of a stream another node sends (its stream an
// input of the real-time mixer, started, retried when the network comes up, stopped), and
// the routing of what this node plays to the live sender (the network tap on the mixer
// stream, the muted local output, the send that keeps the device open). After every
// rebuild of the output chain the owner calls reapplyRouting, which moves both onto the
// new mixers.
//
// Threads: start, stop, the buffer change, the tap and the mute run on the engine loop (a
// caller elsewhere hands them over and waits); receiver() and the flags from any thread;
// the receiver reports from its receive thread and from whoever reads its statistics,
// possibly after the session has gone: its reports only touch the liveness flag and the
// loop, and are dropped for a receiver since replaced. mixerChannels() is lock-free for the
// tap's thread. `mutex_` guards the receiver pointer for the other threads.
class LiveInput {
public:
    // Samples the mixer mixes, handed to the live sender as they are mixed, well ahead of the
    // device, with the moment the listener here hears the first of them (steady clock, ns;
    // 0 when not known).
    using SampleTap = std::function<void(const float*, size_t, int64_t heardNs)>;
    struct Hooks {
        // The device is (re)acquired: a stream began, or the receiver needs sound again.
        std::function<void()> reactivateAudio;
        // The device may go once nothing needs it.
        std::function<void()> releaseWhenIdle;
        // A send to other nodes keeps the device open: it is held (or released when idle).
        std::function<void(bool sending)> holdDevice;
        // The local volume shown to the host and the companion (0 to 100).
        std::function<void(uint8_t step)> volumeShown;
        // A received stream became active or stopped being so: the host is told, so that it
        // need not ask again and again while nothing arrives.
        std::function<void()> streamChanged;
    };

    LiveInput(SessionContext& context, SessionEngine* engine, OutputChain& chain, uint8_t channels,
              Hooks hooks);
    LiveInput(const LiveInput&) = delete;
    LiveInput& operator=(const LiveInput&) = delete;

    // ---- Receiving ----
    bool start(int port, int bufferMs, const std::string& multicastGroup);
    void stop();
    void stopOnLoop();
    bool isRunning() const { return running_.load(); }
    void updateBufferMs(int ms);
    int bufferMs() const { return bufferMs_.load(); }
    std::shared_ptr<OvraReceiver> receiver() const;
    // Whether the received stream is to be heard now.
    bool needsSound() const;
    // Hands the device's queue depth to the receiver (from any thread; applied on the loop).
    void publishDeviceQueue();
    // The received stream's stages, for the signal path when nothing local plays.
    void appendSourceStages(std::vector<AudioStage>& stages) const;

    // ---- Routing ----
    void setNetworkTap(SampleTap consumer);
    void setLocalOutputMuted(bool muted);
    bool localOutputMuted() const { return remoteOnly_.load(); }
    void setRemoteSendActive(bool active);
    bool remoteSendActive() const { return remoteSendActive_.load(); }
    void setLoopbackLocalVolume(float volume);
    // Loop thread, at the end of a chain rebuild: the new mixers know nothing of the live
    // stream yet.
    void reapplyRouting();
    int mixerChannels() const { return mixerChannels_.load(); }

private:
    void onActivity(bool active, bool wasActive);
    void removeFromMix(OvraReceiver& receiver);
    int queuedDeviceFrames() const;
    void subscribeRetry(int port, int bufferMs, const std::string& group);
    void cancelRetry();
    void clearTaps();
    void installTap();

    SessionContext& context_;
    SessionEngine* const engine_;
    OutputChain& chain_;
    const Hooks hooks_;
    mutable std::mutex mutex_;
    std::shared_ptr<OvraReceiver> receiver_;  // written on the loop
    // The senders' clocks each receiver measured, for the next one (a speaker added again).
    const std::shared_ptr<ovra::ClockBook> clockBook_;
    std::atomic<uint64_t> generation_{0};  // a new one for every receiver
    std::atomic<bool> running_{false};     // the receiver's own flag is the loop's
    std::atomic<int> bufferMs_{150};
    std::atomic<bool> streamActive_{false};
    std::string multicastGroup_;      // loop thread
    uint64_t retrySubscription_ = 0;  // loop thread
    std::atomic<bool> remoteOnly_{false};
    std::atomic<bool> remoteSendActive_{false};
    SampleTap tapConsumer_;  // loop thread
    std::atomic<int> mixerChannels_{2};
};

}  // namespace player
