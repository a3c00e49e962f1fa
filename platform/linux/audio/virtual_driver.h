#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/audio/device_driver.h"
#include "platform/linux/audio/wav_writer.h"

namespace platform::audio {

class VirtualStream;

// A device that exists only in this process. It clocks itself on a render thread, or waits
// for pump() so that tests decide exactly when and how much is rendered.
struct VirtualDeviceConfig {
    std::string id = "default";  // the uid is "virtual:" + id
    std::string name = "Virtual Output";
    std::vector<RateRange> rates = {{44100, 44100}, {48000, 48000},   {88200, 88200},
                                    {96000, 96000}, {176400, 176400}, {192000, 192000}};
    std::uint8_t maxChannels = 8;
    std::vector<SampleFormat> formats = {SampleFormat::S16, SampleFormat::S24Packed,
                                         SampleFormat::S32, SampleFormat::Float32};
    std::uint32_t minPeriodFrames = 32;
    std::uint32_t maxPeriodFrames = 8192;
    std::uint32_t periods = 2;             // device ring = periods x period
    std::uint32_t extraLatencyFrames = 0;  // converter and wire delay beyond the ring
    bool manualClock = false;              // render only in pump()
    // How far the card's crystal is off its nominal rate, in parts per million: a clocked
    // device at +50 renders 50 frames a second more than its rate on the monotonic clock,
    // as two real cards disagree with each other and with the host's clock.
    double clockPpm = 0.0;
    bool captureToMemory = false;
    // A float WAV of everything played, brought up to date when the last stream closes.
    std::string wavPath;
    std::uint64_t captureLimitFrames = 1u << 20;  // of the capture in memory
};

// The clock rate a person set for the virtual device (VORLIND_VIRTUAL_CLOCK_PPM, parts per
// million, within ±1000), 0 when unset or out of range.
double virtualClockPpmFromEnvironment();

enum class BusyMode : std::uint8_t {
    None,
    Exclusive,  // another process holds it alone: exclusive opens fail, shared ones work
    All,        // nothing can open it
};

// One virtual device: its fixed capabilities, its injectable faults and its capture. Faults
// and queries may be used from any thread; pump() from one test thread at a time.
class VirtualDevice {
public:
    explicit VirtualDevice(VirtualDeviceConfig config);
    ~VirtualDevice();

    const VirtualDeviceConfig& config() const { return config_; }
    std::string uid() const { return "virtual:" + config_.id; }

    // Faults.
    void setBusy(BusyMode mode, int ownerPid = -1);
    void refuseRate(std::uint32_t rate);  // opens at this rate fail although it is listed
    // The device vanishes: open streams stop rendering and report lost, the list drops it.
    void lose();
    // It comes back (a re-plugged device).
    void restore();
    bool isLost() const { return lost_.load(std::memory_order_acquire); }

    // Manual clock: renders up to `frames` frames on the calling thread, in chunks of at most
    // one period, on every running stream. Returns the frames rendered by one stream.
    std::uint64_t pump(std::uint64_t frames);

    // Capture, as floats in the stream's channel layout.
    std::vector<float> captured() const;
    // The capture from frame `fromFrame` on (a copy of the tail only).
    std::vector<float> capturedSince(std::uint64_t fromFrame) const;
    std::uint64_t capturedFrames() const;
    std::uint8_t capturedChannels() const;
    std::uint32_t capturedRate() const;
    void clearCapture();
    // Waits (clocked devices) until the capture holds at least `frames` frames.
    bool waitForCapturedFrames(std::uint64_t frames, int timeoutMs) const;
    // When each captured block was due on the monotonic clock (a clocked device's deadline,
    // the moment of a manual pump), so that two devices' captures can be laid on one time
    // line: the block's first frame is heard latencyFrames later. Kept with the capture in
    // memory.
    struct CapturedBlock {
        std::uint64_t frame = 0;  // in the capture
        std::int64_t dueNs = 0;
    };
    std::vector<CapturedBlock> capturedBlocks() const;
    std::uint32_t capturedLatencyFrames() const;

    // How many streams were opened and how many are open now.
    int openCount() const;
    int liveStreams() const;
    StreamGrant lastGrant() const;

private:
    friend class VirtualDriver;
    friend class VirtualStream;

    DeviceInfo info() const;
    std::unique_ptr<OutputStream> open(const StreamRequest& request, OpenFailure* failure,
                                       std::shared_ptr<VirtualDevice> self);
    void detach(VirtualStream* stream);
    void capture(const void* physical, SampleFormat format, std::size_t frames,
                 std::uint8_t channels, std::int64_t dueNs);

    void setOnChanged(std::function<void()> fn);
    void fireChanged();

    const VirtualDeviceConfig config_;
    std::mutex changedMutex_;
    std::function<void()> onChanged_;  // set by the driver
    // Held by pump() and by a closing stream, so that a stream never goes away mid-pump.
    std::mutex pumpMutex_;

    mutable std::mutex mutex_;  // faults, streams, capture
    BusyMode busy_ = BusyMode::None;
    int busyPid_ = -1;
    std::set<std::uint32_t> refusedRates_;
    std::atomic<bool> lost_{false};
    std::vector<VirtualStream*> streams_;
    int openCount_ = 0;
    StreamGrant lastGrant_;

    mutable std::condition_variable captureCv_;
    std::vector<float> capture_;
    std::uint64_t capturedFrames_ = 0;
    std::uint8_t captureChannels_ = 0;
    std::uint32_t captureRate_ = 0;
    FloatWavFile wav_;
    std::vector<CapturedBlock> blocks_;
    std::uint32_t captureLatency_ = 0;
};

// The virtual devices of this process. Devices come with addDevice and go and come back with
// lose/restore, each change reported to the change listener on the caller's thread.
class VirtualDriver : public Driver {
public:
    VirtualDriver() = default;
    ~VirtualDriver() override;

    std::shared_ptr<VirtualDevice> addDevice(VirtualDeviceConfig config);
    std::shared_ptr<VirtualDevice> device(const std::string& id) const;

    const char* name() const override { return "virtual"; }
    std::vector<DeviceInfo> devices() override;
    std::string defaultUid() override;
    std::unique_ptr<OutputStream> open(const std::string& uid, const StreamRequest& request,
                                       OpenFailure* failure) override;
    void setChangeListener(std::function<void()> listener) override;

private:
    void changed();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<VirtualDevice>> devices_;
    std::mutex listenerMutex_;
    std::function<void()> listener_;
};

}  // namespace platform::audio
