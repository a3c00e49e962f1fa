#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/controller/reconfigure_rules.h"

namespace player {

class EventLoop;
class StreamSlots;
class TransportObservers;
class TransportState;

// Brings the transport's output to the format its settings ask for: the mixer and the
// device run at one format, either fixed by the user or following the track that plays.
// The owner rebuilds the output through its rebuild callback, which hands back a new mixer
// stream; the current track moves onto it. At a track boundary nothing plays, so the
// rebuild is immediate; during playback the output fades out first (the reconfiguration
// waits, polled, for the fade's end on the device's clock) and back in afterwards. The
// choice of the format is reconfigure_rules'.
//
// Threads: the engine loop calls everything, except rebuilding(), which any thread may
// read. No lock of its own: the waiting reconfiguration is the loop's; the stream records
// are read and changed under their own lock.
class MixerReconfigure {
public:
    using Mixer = MixerStream<double>;

    // The owner's output settings as they stand when a decision is made (they change on the
    // loop between decisions). A mode is reconfigure_rules::kFixed or kMatchSource.
    struct Settings {
        uint8_t sampleRateMode = reconfigure_rules::kFixed;
        uint32_t sampleRate = 0;
        uint8_t channelMode = reconfigure_rules::kFixed;
        uint8_t channels = 0;
        reconfigure_rules::Device device;
        // Builds the output at a format and hands back its mixer stream (null when it
        // failed); empty: the output is never rebuilt.
        std::function<std::shared_ptr<Mixer>(uint32_t, uint8_t)> rebuildAudio;
    };

    // What stays the owner's.
    struct Config {
        EventLoop* loop = nullptr;
        std::function<Settings()> settings;
        // The mixer stream the transport plays into, and its replacement (to which the owner
        // moves its event wiring).
        std::function<std::shared_ptr<Mixer>()> mixer;
        std::function<void(std::shared_ptr<Mixer>)> setMixer;
        // Stops streams and lets go of them off the loop.
        std::function<void(std::vector<std::shared_ptr<Stream>>)> retire;
        std::function<uint32_t()> positionMs;
        // Builds the chain a stream plays through on the present mixer.
        std::function<void(const std::shared_ptr<DataSourceDecoderStream>&)> buildChain;
        // Wraps a timer's callback so that it runs only while the owner lives.
        std::function<std::function<void()>(std::function<void()>)> guarded;
        std::function<bool()> shuttingDown;
    };

    MixerReconfigure(Config config, StreamSlots& streams, const TransportState& state,
                     TransportObservers& observers);
    MixerReconfigure(const MixerReconfigure&) = delete;
    MixerReconfigure& operator=(const MixerReconfigure&) = delete;

    // The format the settings ask for with the current track (a zero value: none).
    reconfigure_rules::Format target() const;
    // A track about to start under "Match Source": rebuilds the output at once for the
    // source's format when nothing plays. True when the output was rebuilt.
    bool followSource(uint32_t sourceRate, uint8_t sourceChannels);
    // The settings changed: a playing output fades out toward the new format (one that
    // already has it drops a waiting reconfiguration).
    void request();
    // Drops a waiting reconfiguration and fades the output back in.
    void cancel();
    // Completes a waiting reconfiguration once its fade-out is silent (a stop ends it).
    void completeIfFaded();
    // A stop: a waiting reconfiguration is forgotten without any fade.
    void forget() { pending_ = false; }
    void stopPoll();
    // Rebuilds the output at the format with the current track on it at its position.
    // silentStart: the new output starts faded out (its caller fades it in).
    bool rebuild(uint32_t rate, uint8_t channels, bool silentStart);
    // While a rebuild moves the current track, the mixer is empty on purpose.
    bool rebuilding() const { return rebuilding_.load(); }

private:
    static constexpr uint32_t kFadeMs = 400;
    static constexpr uint32_t kCancelFadeMs = 50;
    static constexpr uint32_t kPollMs = 100;

    void complete();
    void armPoll();
    void install(std::shared_ptr<Mixer> fresh);

    Config config_;
    StreamSlots& streams_;
    const TransportState& state_;
    TransportObservers& observers_;
    std::atomic<bool> rebuilding_{false};
    bool pending_ = false;
    uint32_t pendingRate_ = 0;
    uint8_t pendingChannels_ = 0;
    uint64_t pollTimer_ = 0;
};

}  // namespace player
