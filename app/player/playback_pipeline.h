#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/core/audio_stage.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_output_signal_path.h"
#include "engine/output_chain/output_chain.h"
#include "platform/linux/audio/device_layer.h"

namespace platform {
class AudioBackend;
}

namespace vorlind {

// The mixing and output end of the audio pipeline, an output chain as the playback session
// builds one: a mixer stream (with its fill thread) as the input of the real-time mixer,
// which renders into the output back end on the device's thread. Tracks are added to the
// mixer at once or scheduled to start right where another ends.
//
// Threads: every call on the owner's thread; the mixer's events arrive on its fill thread.
class PlaybackPipeline {
public:
    struct Config {
        std::shared_ptr<platform::audio::DeviceLayer> layer;  // null: the system's devices
        std::string deviceUid;                                // empty: the default device
        uint32_t sampleRate = 48000;
        uint8_t channels = 2;
        // The buffers the desktop app asks of the engine: fewer device periods and mixer
        // refills a second than shorter ones, at no cost a listener hears.
        uint32_t mixerBufferMs = 100;
        // Free space at which the device's reads wake the mixer's fill thread. 0: the
        // session's rule (player::mixerRefillMarkMs), half the mixer's ring as far as the
        // device periods allow, so that a wake-up mixes a few device periods rather than
        // one; on a loaded machine a wake-up costs more than the mixing it is for.
        uint32_t mixerRefillMarkMs = 0;
        uint32_t outputBufferMs = 46;
    };

    PlaybackPipeline();
    ~PlaybackPipeline();
    PlaybackPipeline(const PlaybackPipeline&) = delete;
    PlaybackPipeline& operator=(const PlaybackPipeline&) = delete;

    // Opens the device and builds the mixers; false with lastError() when the device or
    // the mixer format is refused.
    bool open(const Config& config);
    // Starts the mixer's fill thread; the device starts with startOutput().
    bool startMixer();
    bool startOutput();
    void stop();

    bool play(const std::shared_ptr<player::DataSourceDecoderStream>& track);
    // Starts `next` on the first frame after `previous` ends (both at the mixer's rate).
    bool playAfter(const std::shared_ptr<player::DataSourceDecoderStream>& next,
                   const std::shared_ptr<player::DataSourceDecoderStream>& previous);

    // Whether the mixer's ring holds its primed amount, so the device finds audio waiting.
    bool mixerPrimed() const;
    // Whether the device has played `track` to its last mixed frame: the position heard now
    // (the frames still queued in the device counted) has reached the end of what the mixer
    // took from it. Asked once the mixer has finished the track.
    bool playedOut(const std::shared_ptr<player::Stream>& track) const;
    // Output frames a decoded track lasts once resampled to the mixer's rate, exactly; 0 when
    // its length is not known exactly.
    uint64_t outputFrames(const player::DataSourceDecoderStream& track) const;
    // Source, decoder, chain, mixer and output, as the session describes the path.
    player::SignalPathInfo signalPath(const player::DataSourceDecoderStream& track) const;

    player::MixerStream<double>& mixer() { return *mixer_; }
    platform::AudioBackend& backend() { return *backend_; }
    const std::string& lastError() const { return error_; }

private:
    Config config_;
    player::OutputChain chain_;
    platform::AudioBackend* backend_ = nullptr;           // the chain's, while open
    std::shared_ptr<player::MixerStream<double>> mixer_;  // the chain's, while open
    std::string error_;
};

// A readable line for one stage of the path: "<label> (<detail>): <rate> Hz, <ch> ch, <bits>-bit".
std::string describeStage(const player::SignalStageInfo& stage);

}  // namespace vorlind
