#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/core/stream.h"
#include "engine/foundation/log_throttle.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/packet_receiver.h"
#include "engine/ovra/stream_metadata.h"

namespace ovra {
class OvraStream;
struct ReceiveBuffers;
}  // namespace ovra

namespace player {

// The engine's live-stream receiver: binds the UDP port (or joins a multicast group),
// runs the packet receiver, and offers the live stream as a mixer input, rebuilt for
// every sender format and output rate. Its log lines and the transport's carry the tag
// "Ovra".
//
// Threads: prepare, bind, start, stop, reconfigure, setTargetDelayMs and
// setDeviceQueueFrames from the owner's threads; getStats, getMetadata, state and
// getStreamFormat from any thread (onStateChanged then runs there). The sender-format
// path runs on the receive thread; both rebuild paths are serialised by one lock, and
// only the receive thread exchanges the ring the packet receiver writes (an output-rate
// change keeps the ring and rebuilds only the stream's converter side). The stream
// releases what it read only after the render thread has left it.
class OvraReceiver {
public:
    struct Config {
        int32_t port = 9999;
        std::string multicastGroup;
        std::string multicastInterface;
        int32_t bufferMs = 150;
        int32_t outputRate = 0;      // below 1: 44100
        int32_t outputChannels = 2;  // the mixer's; streams of other widths are adapted
        int32_t converterQuality = 1;
        std::string bindHost = "0.0.0.0";
        // Senders' clocks and the output device's rate as measured by earlier receivers, and
        // kept for later ones.
        std::shared_ptr<ovra::ClockBook> clockBook;
    };
    enum class State : uint8_t { Idle = 0, Waiting = 1, Syncing = 2, Tracking = 3, Locked = 4 };
    struct Stats {
        State state = State::Idle;
        double delayErrorMs = 0, ratio = 0, ppm = 0, bufferMs = 0;
        int32_t packetsReceived = 0, packetsDropped = 0, underruns = 0;
        // Packets lost on the way (their frames played as silence).
        int32_t packetsMissing = 0;
        // Stretches of it not wholly replaced by the packets sent again: heard as concealment.
        int32_t concealedHoles = 0;
        int32_t altSourcePackets = 0, altSourceDistinct = 0;
        std::string lockedSource;
    };
    struct StreamFormat {
        int32_t sampleRate = 0, channels = 0, bitsPerSample = 0;
        bool isFloat = false;
        int32_t outputRate = 0;
    };

    OvraReceiver();
    ~OvraReceiver();
    OvraReceiver(const OvraReceiver&) = delete;
    OvraReceiver& operator=(const OvraReceiver&) = delete;

    bool prepare(const Config& config);
    bool bind();
    bool start(const Config& config) { return prepare(config) && bind(); }
    // Points the transport's log lines at the engine's logger, tag "Ovra" (prepare does it).
    static void installLogHook();
    void stop();
    bool isRunning() const { return running_; }

    std::shared_ptr<Stream> stream() const;
    State state() const;
    // A sender's audio is arriving (any thread; a snapshot).
    bool isReceiving() const;
    Stats getStats();
    StreamFormat getStreamFormat() const;
    ovra::StreamMetadata getMetadata() const;
    bool setTargetDelayMs(int ms);
    void setDeviceQueueFrames(int frames);
    bool reconfigure(unsigned outputRate);
    // The port the socket is bound to (for an ephemeral bind), −1 when not bound.
    int boundPort() const { return boundPort_; }
    // Tests step the receiver's clocks; set before bind().
    void setClock(ovra::ReceiverClock clock) { clock_ = std::move(clock); }
    // And the steady clock (ns) the render thread reads; set before prepare().
    void setRenderClock(std::function<int64_t()> clock) { renderClock_ = std::move(clock); }

    std::function<void(State)> onStateChanged;
    std::function<void()> onStreamResumed;
    // From the receive thread: a sender's audio began (true) or stopped (false) arriving.
    std::function<void(bool arriving)> onArrivalChanged;
    std::function<void(const ovra::StreamMetadata&)> onMetadata;

private:
    void onConfigChange(int sampleRate, int channels, ovra::SampleFormat format, int periodSize);
    void reportState();
    // Under rebuildMutex_. newRing: replace ring and queue (receive thread only).
    void applyStreamReconfigureLocked(bool newRing);

    Config config_;
    std::shared_ptr<ovra::ReceiveBuffers> buffers_;  // under rebuildMutex_
    std::shared_ptr<ovra::OvraStream> stream_;
    std::shared_ptr<ovra::PacketReceiver> receiver_;
    ovra::ReceiverClock clock_ = ovra::ReceiverClock::real();
    std::function<int64_t()> renderClock_;  // empty: the stream's own (the steady clock)
    mutable std::mutex rebuildMutex_;
    // Guards the two pointers for the readers on other threads (they copy them).
    mutable std::mutex partsMutex_;
    struct Parts {
        std::shared_ptr<ovra::OvraStream> stream;
        std::shared_ptr<ovra::PacketReceiver> receiver;
    };
    Parts parts() const {
        std::lock_guard<std::mutex> lock(partsMutex_);
        return {stream_, receiver_};
    }
    int outputRate_ = 44100;
    int bufferMs_ = 150;
    int converterQuality_ = 1;
    int senderRate_ = 0, senderChannels_ = 0, senderPeriod_ = 0;
    ovra::SampleFormat senderFormat_ = ovra::SampleFormat::F32;
    // A sender may change its format at any rate: the lines about it are a few a minute.
    LogThrottle formatLines_{{60000, 5, 10, 2}};
    std::mutex stateMutex_;
    State lastReported_ = State::Idle;
    bool running_ = false;
    int boundPort_ = -1;
};

}  // namespace player
