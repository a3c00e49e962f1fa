#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ovra {
class LiveSender;
}

namespace player {

class SoxrResampler;

// Brings the session's mixer output to the live stream's wire format (two channels of float
// at 44100 Hz) and pushes it into the live sender.
//
// The tap thread is a real-time thread: push() takes no lock and allocates nothing. What it
// needs (the sender, the resampler, every scratch buffer) is a pipeline that the controlling
// thread builds whole and hands over through one atomic pointer. The tap thread holds the
// pipeline it works with by taking it out of that pointer for the length of one push; a
// pipeline replaced meanwhile is put on a lock-free list that the controlling thread frees.
//
// Threads: push() on the tap thread, channelsSeen() on any thread; everything else on the
// one controlling thread (the engine loop). setSender, setInputRate and the destructor
// return only once the tap thread holds no pipeline older than the one they install, so
// that the sender they replace may be destroyed. Destroy the tap only after the tap thread
// stopped calling push.
class MeshTap {
public:
    static constexpr int kWireRate = 44100;
    static constexpr int kWireChannels = 2;
    // Blocks are cut into runs of this many frames, and so is what goes to the sender: the
    // sender's period, which its gain ramp takes at most in one push.
    static constexpr std::size_t kRunFrames = 1024;

    enum class RateResult { Unchanged, PassThrough, Resampling, Failed };

    MeshTap();
    ~MeshTap();
    MeshTap(const MeshTap&) = delete;
    MeshTap& operator=(const MeshTap&) = delete;

    // Null: the tap drops what it is given.
    void setSender(ovra::LiveSender* sender);
    // Ignored (Unchanged) for rates of 0 or below and for the current rate.
    RateResult setInputRate(int rate);
    int inputRate() const { return rate_; }
    float ratio() const;

    // heardNs: when the local listener hears the first of these frames (steady clock, ns;
    // 0 when not known); the sender is told it for what it is given, the converter's delay
    // taken into account.
    void push(const float* samples, std::size_t count, int channels,
              std::int64_t heardNs = 0) noexcept;
    // The mixer channel count of the latest push, 0 before the first.
    int channelsSeen() const { return channelsSeen_.load(std::memory_order_relaxed); }

private:
    struct Pipeline;
    static std::unique_ptr<Pipeline> build(ovra::LiveSender* sender, int rate, bool* failed);
    void install(std::unique_ptr<Pipeline> next);
    void freeRetired();
    void pushRun(Pipeline& p, const float* stereo, std::size_t samples,
                 std::int64_t heardNs) noexcept;

    std::atomic<Pipeline*> current_{nullptr};
    std::atomic<Pipeline*> retired_{nullptr};  // a stack linked through Pipeline::next
    Pipeline* installed_ = nullptr;            // the last one installed (controlling thread)
    ovra::LiveSender* sender_ = nullptr;
    int rate_ = 0;
    std::atomic<int> channelsSeen_{0};
};

}  // namespace player
