#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/output/audio_output_backend.h"
#include "platform/linux/audio/device_layer.h"

namespace platform {

// The main output back end: one device of the device layer (an ALSA card, the ALSA default
// or a virtual device), fed by the render callback on the device's render thread. It picks
// the device by uid (falling back to the system default), holds it exclusively when asked,
// negotiates rate, channels and buffer, declares the channel map and reports latency from
// the device's buffer and delay.
//
// The device is held from init/acquire until release (or destruction); start and stop
// only run and halt rendering. Exclusive access is decided when the device is opened:
// an exclusive open of a card is its hw: device, ours alone.
//
// Threads: every operation on the engine loop or the session's threads, one at a time;
// the render callback and the position pipeline on the device's render thread;
// isRunning, getLatencyMs, queuedDeviceFrames and estimatedHeardFrameCursor from any thread.
class AudioBackend : public AudioOutputBackend {
public:
    // layer: the devices to play on; null takes the process-wide layer.
    explicit AudioBackend(std::shared_ptr<audio::DeviceLayer> layer = nullptr);
    ~AudioBackend() override;

    bool init(const Config& config) override;
    bool reinit(const Config& config) override;
    void setRequestedDevice(const std::string& uid) override;
    void setExclusive(bool exclusive) override;
    bool isExclusive() const override { return exclusive_; }
    // Exclusive access was asked for, but the open device is shared.
    bool isExclusiveDowngraded() const override {
        return exclusive_ && stream_ && !holdsDeviceExclusively();
    }
    void release() override;
    bool acquire() override;
    bool isAcquired() const override { return acquired_; }
    void setCallback(RenderCallback callback) override;
    QueueDepth queuedDeviceFrames() const override;
    bool start() override;
    void stop() override;
    bool isDeviceLost() const override;
    bool recover() override;
    bool isUsingFallbackDevice() const override { return usingFallbackDevice_; }
    bool isRunning() const override { return running_.load(std::memory_order_acquire); }
    float getLatencyMs() const override;
    std::string getDeviceUID() const override;
    std::string getDeviceName() const override;
    bool setOutputDevice(const std::string& uid, const AudioDeviceFormat* format) override;
    player::AudioStage getAudioStage() const override;
    const Config& getConfig() const override { return config_; }
    uint32_t getCallbackFrames() const override;
    uint32_t clampSampleRate(uint32_t rate) const override;
    std::vector<uint32_t> supportedSampleRates() const override;

    // Whether the open device is held for this process alone.
    bool holdsDeviceExclusively() const;
    // The device's own rate (the configured one once negotiated).
    double deviceRate() const { return actualNominalRate_.load(std::memory_order_acquire); }
    // Why the last open failed.
    const audio::OpenFailure& lastOpenFailure() const { return lastFailure_; }

private:
    bool openOn(const audio::DeviceInfo& device, Config config, audio::SampleFormat physical,
                bool allowRateChoice);
    bool openStream(audio::SampleFormat physical);
    void closeStream();
    void adoptGrant();
    void refreshSupportedRates();
    bool applyDeviceNominalRate(Config& config);
    void render(void* buffer, size_t frames) noexcept;

    std::shared_ptr<audio::DeviceLayer> layer_;
    Config config_;
    RenderCallback callback_;
    std::unique_ptr<audio::OutputStream> stream_;
    // The driver of the stream open or last opened, as it names itself ("" before any).
    std::atomic<const char*> driverName_{""};
    audio::DeviceInfo device_;  // the device open or last opened; uid empty = none
    audio::SampleFormat physicalRequest_ = audio::SampleFormat::Unknown;

    bool acquired_ = false;
    std::atomic<bool> running_{false};
    bool isFloatFormat_ = true;
    uint32_t callbackFrames_ = 0;
    std::atomic<double> actualNominalRate_{0};
    // Copies of the configured rate and buffer for the queries other threads make.
    std::atomic<uint32_t> queryRate_{0};
    std::atomic<uint32_t> queryBufferFrames_{0};
    audio::OpenFailure lastFailure_;
    std::atomic<uint32_t> deviceBufferFrames_{0};
    std::atomic<uint32_t> deviceLatencyFrames_{0};
    bool exclusive_ = false;
    // The device was held by someone else when exclusive access was last tried: start()
    // does not try again until the device or the setting changes.
    bool exclusiveDenied_ = false;
    std::string requestedUid_;
    std::vector<uint32_t> supportedRates_;
    bool usingFallbackDevice_ = false;
    std::atomic<bool> firstCallbackLogged_{false};
    // The frame layout changed under the installed callback (a device or format switch):
    // it would write frames of the old size, so the device gets silence until the owner
    // installs a callback for the new layout.
    std::atomic<bool> callbackStale_{false};
    size_t frameBytes_ = 0;
    uint8_t physicalBits_ = 0;
    uint8_t physicalEncoding_ = 0;
    std::string cachedDeviceName_;
};

}  // namespace platform
