#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/core/stream.h"

namespace player {

template <typename Sample>
class ChirpStream;

// A train of short identical sweeps (1 kHz to 8 kHz in 10 ms, Hann-windowed) at fixed
// spacing after a silent lead-in, noting for every sweep the output frame and the wall
// clock at which it began; the latency calibration plays it through the device.
//
// Threads: readFrames runs on the device thread through the real-time mixer; stop,
// isFinished and timestamps on any thread. The notes go into storage sized for every
// sweep at construction and are published by an atomic count, so the device thread
// neither locks nor allocates to record one.
template <>
class ChirpStream<double> : public Stream {
public:
    struct Config {
        int chirpCount = 0;
        int intervalMs = 0;
        int leadInMs = 200;
        int sampleRate = 0;
        int channels = 0;
        float amplitude = 0.1f;
    };

    struct ChirpTimestamp {
        int index = 0;
        int64_t samplePosition = 0;
        int64_t wallTimeUs = 0;
    };

    explicit ChirpStream(const Config& config);

    size_t readFrames(uint8_t* buffer, size_t frames) override;
    AudioFormat getFormat() const override;
    bool isFinished() const override { return finished_.load(); }
    std::string name() const override { return "ChirpStream"; }
    void stop() override { finished_.store(true); }
    std::vector<ChirpTimestamp> timestamps() const;

    const std::vector<float>& sweep() const { return sweep_; }
    int64_t leadInFrames() const { return leadInFrames_; }
    int64_t intervalFrames() const { return intervalFrames_; }

private:
    void record(int index);

    const Config config_;
    std::vector<float> sweep_;
    int64_t leadInFrames_ = 0;
    int64_t intervalFrames_ = 0;
    int64_t position_ = 0;  // device thread
    std::atomic<bool> finished_{false};
    std::vector<ChirpTimestamp>
        notes_;  // sized chirpCount; entry i written before count_ passes it
    std::atomic<int> count_{0};
};

}  // namespace player
