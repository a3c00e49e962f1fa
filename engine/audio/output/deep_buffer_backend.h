#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/output/audio_output_backend.h"

namespace platform {

namespace audio {
class DeviceLayer;
}

// The deep-buffer back end: a feeder pulls blocks of kBlockFrames from the render callback
// on its own serial worker ("sample_buffer"), timestamps them and queues them seconds
// ahead of a renderer that plays them on the system's default device (the device layer's
// default, opened shared). The renderer's clock starts once kClockStartSeconds are queued;
// the feeder keeps between kLowLeadSeconds and kHighLeadSeconds of audio ahead of it. No
// device choice, no exclusive mode, no rate negotiation.
//
// Threads: init, start, stop, pause, resume, flush and the queries on the session's
// threads; the render callback and the position pipeline on the worker; the renderer
// plays on the device's render thread and only reads the queue.
class DeepBufferAudioBackend : public AudioOutputBackend {
public:
    static constexpr uint32_t kBlockFrames = 4096;
    static constexpr double kClockStartSeconds = 0.25;
    static constexpr double kHighLeadSeconds = 10.0;
    static constexpr double kLowLeadSeconds = 5.0;
    static constexpr uint32_t kObserverIntervalMs = 100;

    static std::unique_ptr<AudioOutputBackend> create();

    // layer: where the system default device comes from; null takes the process-wide one.
    explicit DeepBufferAudioBackend(std::shared_ptr<audio::DeviceLayer> layer = nullptr);
    ~DeepBufferAudioBackend() override;

    bool init(const Config& config) override;
    void setCallback(RenderCallback callback) override;
    bool start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void flush() override;
    bool isRunning() const override;
    float getLatencyMs() const override;
    QueueDepth queuedDeviceFrames() const override;
    std::string getDeviceUID() const override { return {}; }
    std::string getDeviceName() const override;
    bool setOutputDevice(const std::string& uid, const AudioDeviceFormat* format) override;
    player::AudioStage getAudioStage() const override;
    const Config& getConfig() const override;

    // What the feeder decides at every observer tick: whether the renderer should be asked
    // for data, given whether it is, whether feeding runs and the seconds queued ahead.
    static bool shouldRequest(bool requesting, bool feeding, double leadSeconds);

    // The feeder's state, for diagnostics.
    bool isClockStarted() const;
    uint64_t enqueuedFrames() const;
    double rendererTimeSeconds() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
