#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/audio/core/audio_stage.h"
#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/output_position_timeline.h"
#include "engine/audio/output/audio_device.h"
#include "engine/audio/output/audio_output_channel_layout.h"

namespace player {
struct HeardCursorEstimate;
}

namespace platform {

// The one interface through which the engine plays sound. Besides the device operations the
// base class carries the output position pipeline: back ends call
// beginPositionedRenderCallback() and recordSubmittedFrames() from their device callback,
// the renderer calls recordFinalRender() in between.
//
// Threads: the render callback, beginPositionedRenderCallback, recordFinalRender and
// recordSubmittedFrames run on the device's render thread; every other operation runs on
// the engine loop or the session's threads. The stored callbacks (format changed, recovery
// needed, submission observer, render callback) are installed while the device is stopped
// and not changed while it runs.
class AudioOutputBackend {
public:
    // What the session asks for; a back end may change rate, channels and buffer while
    // opening and reports the result through getConfig().
    struct Config {
        uint32_t sampleRate = 44100;
        uint8_t channels = 2;
        uint8_t bitsPerSample = 32;  // 16, 24 or 32
        uint32_t bufferFrames = 2048;
        bool isFloat = true;
        bool packed24 = false;
        bool msbAligned24 = false;
        player::ChannelLayout channelLayout = player::ChannelLayout::Stereo;
    };

    // Audio the device holds beyond the submitted position.
    struct QueueDepth {
        enum Source : uint32_t { kNone = 0, kEstimated = 2, kFallback = 3 };
        uint64_t frames = 0;
        uint32_t source = kNone;
    };

    using SubmittedRenderBlock = player::OutputSubmissionTimeline::SubmittedRenderBlock;
    using RenderCallback = std::function<size_t(void*, size_t)>;
    using SubmissionObserver = std::function<void(const SubmittedRenderBlock&)>;

    AudioOutputBackend() = default;
    virtual ~AudioOutputBackend();
    AudioOutputBackend(const AudioOutputBackend&) = delete;
    AudioOutputBackend& operator=(const AudioOutputBackend&) = delete;

    virtual bool init(const Config& config) = 0;
    virtual bool reinit(const Config& config);
    virtual void setRequestedDevice(const std::string& uid);
    virtual void setExclusive(bool exclusive);
    virtual bool isExclusive() const;
    virtual bool isExclusiveDowngraded() const;
    virtual void release();
    virtual bool acquire();
    virtual bool isAcquired() const;
    virtual void setCallback(RenderCallback callback) = 0;
    virtual player::FrameCursor beginPositionPipeline(uint64_t renderEpoch, uint64_t startFrame);
    virtual void beginPositionedRenderCallback();
    virtual player::CursorLookup recordFinalRender(uint64_t renderEpoch, uint64_t frames);
    virtual SubmittedRenderBlock recordSubmittedFrames(uint64_t frames);
    virtual void setSubmissionObserver(SubmissionObserver observer);
    virtual player::CursorLookup finalRenderAtSubmitted() const;
    virtual player::FrameCursor submittedFrameCursor() const;
    virtual QueueDepth queuedDeviceFrames() const;
    virtual player::HeardCursorEstimate estimatedHeardFrameCursor();
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void setFormatChangedCallback(std::function<void()> callback);
    virtual void setRecoveryNeededCallback(std::function<void()> callback);
    virtual bool isDeviceLost() const;
    virtual bool recover();
    virtual bool isUsingFallbackDevice() const;
    virtual void pause();
    virtual void resume();
    virtual void flush();
    virtual bool isFlushPending() const;
    virtual bool isRunning() const = 0;
    virtual float getLatencyMs() const = 0;
    virtual std::string getDeviceUID() const = 0;
    virtual std::string getDeviceName() const = 0;
    virtual bool setOutputDevice(const std::string& uid, const AudioDeviceFormat* format) = 0;
    virtual player::AudioStage getAudioStage() const = 0;
    virtual const Config& getConfig() const = 0;
    virtual uint32_t getCallbackFrames() const;
    virtual uint8_t getDeviceMaxChannels() const;
    virtual uint32_t clampSampleRate(uint32_t rate) const;
    virtual std::vector<uint32_t> supportedSampleRates() const;

protected:
    // Channel capacity of the open device, 0 when unknown.
    uint8_t deviceMaxChannels = 0;
    std::function<void()> formatChangedCallback;
    std::function<void()> recoveryNeededCallback;

private:
    player::OutputSubmissionTimeline timeline_;
    SubmissionObserver submissionObserver_;
};

// 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000.
const std::vector<uint32_t>& standardSampleRates();

}  // namespace platform

namespace player {

struct HeardCursorEstimate {
    CursorLookup lookup;
    platform::AudioOutputBackend::QueueDepth depth;
};

}  // namespace player
