#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace player {

class PlaybackController;
class SessionContext;
class SessionOutput;

// When the output is heard: the visualizer's audio delay (the output's latency at the
// mixer's rate, handed to the host whenever it is known anew and watched every 2 s for a
// change), the mesh's excess speaker latency, and the speaker calibration runs (chirps
// played through the device, their timestamps and the latency replied to the mesh).
//
// Threads: a calibration starts from any thread and runs on the engine loop (its `done`
// there too); the delay watch and its timer are the loop's; the delay is published from the
// loop (the host's callback is called there) and read from any thread under `mutex_`.
class OutputTiming {
public:
    struct VizAudioDelay {
        uint32_t sampleRate = 0;
        float delayMs = -1.0f;
        bool valid = false;
    };
    using VizAudioDelayCallback = std::function<void(uint32_t sampleRate, float delayMs)>;
    using ControllerFn = std::function<std::shared_ptr<PlaybackController>()>;

    OutputTiming(SessionContext& context, SessionOutput& output, ControllerFn controller);
    ~OutputTiming();
    OutputTiming(const OutputTiming&) = delete;
    OutputTiming& operator=(const OutputTiming&) = delete;

    // Installed before the loop runs.
    void setVizAudioDelayCallback(VizAudioDelayCallback cb) { callback_ = std::move(cb); }
    void notifyVizAudioDelay(uint32_t sampleRate, float delayMs);
    void armWatch();
    void cancelWatch();
    VizAudioDelay vizAudioDelay() const;

    void setExcessSpeakerLatencyMs(int ms);
    int excessSpeakerLatencyMs() const { return excessSpeakerLatencyMs_.load(); }

    void startCalibration(int count, int intervalMs, std::function<void(std::string)> done);
    // Ends the runs waiting for their chirps (loop thread); they never reply.
    void cancelCalibrations();

private:
    struct Calibration;
    void poll(const std::shared_ptr<Calibration>& run);
    void finish(const std::shared_ptr<Calibration>& run);
    void watchStart();

    SessionContext& context_;
    SessionOutput& output_;
    const ControllerFn controller_;
    std::atomic<int> excessSpeakerLatencyMs_{0};
    std::atomic<float> lastVizDelayMs_{-1.0f};
    uint64_t watchTimerId_ = 0;  // loop thread
    mutable std::mutex mutex_;
    VizAudioDelay delay_;  // mutex_
    VizAudioDelayCallback callback_;
    std::vector<std::shared_ptr<Calibration>> runs_;  // loop thread
};

}  // namespace player
