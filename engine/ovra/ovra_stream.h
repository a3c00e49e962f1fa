#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio/core/stream.h"
#include "engine/foundation/log_throttle.h"
#include "engine/ovra/audio_ring_buffer.h"
#include "engine/ovra/clock_recovery_engine.h"
#include "engine/ovra/stream_metadata.h"
#include "engine/ovra/timing_queue.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace ovra {

class PacketReceiver;

// The receive ring and its timing queue, shared by the receiver wrapper (which hands them
// to the packet receiver) and the stream pipelines that read them, so that they outlive
// the last reader.
struct ReceiveBuffers {
    ReceiveBuffers(size_t frames, size_t channels) : ring(frames, channels) {}
    AudioRingBuffer ring;
    TimingQueue queue;
};

// Received live audio as a mixer input: reads the receive ring, resamples from the
// sender's rate to the output rate with libsamplerate, steered by the clock recovery so
// that the ring holds the target delay, and adapts the channel count to the output.
//
// Threads: readFrames on the render thread only, lock-free and allocation-free. configure,
// reconfigure, detach, release_retired, metadata_snapshot and the setters from other
// threads (serialised by an internal lock). A reconfiguration builds a complete new
// pipeline and publishes it; the old one is released only after the render thread has
// provably left it (it announces the pipeline it reads before it uses it). Relock and
// target changes from other threads are requests the render thread carries out.
class OvraStream : public player::Stream {
public:
    struct Config {
        int32_t source_rate = 48000;
        int32_t channels = 2;
        int32_t period_size = 1024;
        int32_t output_rate = 0;      // below 1: the source rate
        int32_t output_channels = 0;  // below 1: the sender's channels
        int32_t target_delay_ms = 500;
        int32_t converter_quality = 1;
    };
    // The largest block converted in one pass; larger reads are done in pieces.
    static constexpr int kMaxBlockFrames = 4096;

    OvraStream();
    ~OvraStream() override;

    void configure(std::shared_ptr<ReceiveBuffers> buffers, const Config& config);
    void reconfigure(std::shared_ptr<ReceiveBuffers> buffers, const Config& config);
    // Stops reading; the stream renders silence until configured again.
    void detach();
    // Frees pipelines the render thread has left.
    void release_retired();

    size_t readFrames(uint8_t* out, size_t frames) override;
    player::AudioFormat getFormat() const override;
    std::string name() const override { return "OvraStream"; }
    void stop() override {}

    void set_target_delay_ms(int ms);
    void request_relock() { relockRequested_.store(true); }
    void set_packet_receiver(std::shared_ptr<const PacketReceiver> receiver);
    void set_device_queue_frames(int frames) { deviceQueue_.store(frames); }
    int device_queue_frames() const { return deviceQueue_.load(); }
    // The steady clock (ns) the render thread reads at each read, on the same axis as the
    // timing snapshots; the system's steady clock unless a test or benchmark steps it. Taken
    // by the next configuration; empty: no render clock (the ring's fill is the delay).
    void set_render_clock(std::function<int64_t()> clock);

    // The rate of the sender's listener against its nominal one, as an earlier receiver of
    // the same sender measured it (any thread; 0: none): the stream starts without measuring
    // it again.
    void know_heard_ratio(double ratio) { knownHeardRatio_.store(ratio); }
    // As this stream measured it; 0 before it has.
    double heard_ratio() const;
    // The slope of the output device's line (its rate less the steady clock's) as an earlier
    // stream into the same device fitted it (any thread): the first seconds play at the
    // device's rate.
    void know_device_slope(double slope) {
        knownDeviceSlope_.store(slope, std::memory_order_relaxed);
        deviceSlopeKnown_.store(true, std::memory_order_release);
    }
    // As this stream fitted it; false before it has.
    bool device_slope(double& slope) const;

    int state() const;
    double current_ratio() const;
    double nominal_ratio() const;
    double delay_error() const;
    int32_t underrun_count() const { return underruns_.load(); }
    StreamMetadata metadata_snapshot() const;
    // The configured source rate (0 unconfigured) and the ring fill, for statistics.
    int source_rate() const;
    int ring_frames_available() const;

private:
    struct Pipeline;
    std::unique_ptr<Pipeline> build(std::shared_ptr<ReceiveBuffers> buffers, const Config& c);
    void publish(std::unique_ptr<Pipeline> next);
    void collectLocked();
    size_t readPiece(Pipeline& p, double* out, size_t frames, double renderTime,
                     double latencyFrames) noexcept;
    void statusLine(Pipeline& p, int fill, size_t frames) noexcept;

    mutable std::mutex configMutex_;
    // A sender may change its format at any rate: the rebuild lines are a few a minute.
    player::LogThrottle buildLines_{{60000, 5, 5, 1}};
    std::unique_ptr<Pipeline> live_;                  // under configMutex_
    std::vector<std::unique_ptr<Pipeline>> retired_;  // under configMutex_
    std::shared_ptr<const PacketReceiver> receiver_;  // under configMutex_
    std::function<int64_t()> renderClock_;            // under configMutex_
    std::atomic<Pipeline*> current_{nullptr};
    std::atomic<Pipeline*> inUse_{nullptr};
    std::atomic<uint32_t> formatRate_{48000};
    std::atomic<int> formatChannels_{2};

    std::atomic<double> knownHeardRatio_{0};
    std::atomic<double> knownDeviceSlope_{0};
    std::atomic<bool> deviceSlopeKnown_{false};
    std::atomic<bool> relockRequested_{false};
    std::atomic<int> targetRequest_{-1};
    std::atomic<int32_t> underruns_{0};
    std::atomic<int> deviceQueue_{-1};
};

}  // namespace ovra
