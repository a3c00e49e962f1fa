#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/audio_processor.h"
#include "engine/audio/core/audio_stage.h"
#include "engine/foundation/zeroed_buffer.h"

namespace player {

// The processors a buffered stream runs its producer's audio through on the way into the
// ring, with the two buffers a pass alternates between.
//
// Threads:
// - the fill thread runs the chain (apply, flush, flushTail) while it holds the run lock
//   (lockRun), and lets go of it while it waits for ring space, so that other threads
//   reading the chain never wait for the device;
// - controlling threads install and reset a chain (the fill thread paused where it can be)
//   and read it: stages and buffer size under the run lock, counts and pre-rolls under the
//   list's own lock, which install also takes when it swaps the list;
// - takeLead is the fill thread's, any thread may read the rest.
class BufferedProcessorChain {
public:
    static constexpr size_t kMinPingPongBytes = 262144;
    // Where a chain would need more for one pass (a resampler's ratio of thousands), the pass
    // takes fewer input frames, at least one.
    static constexpr size_t kMaxPingPongBytes = size_t{8} << 20;

    explicit BufferedProcessorChain(std::string tag) : tag_(std::move(tag)) {}

    void setLogTag(const std::string& tag) { tag_ = tag; }

    // Installs `chain` (taking ownership) for producer audio in `inFormat` delivered in passes
    // of `chunkBytes`; the new chain's lead-in is owed to the ring first. The old chain is
    // destroyed after the swap, outside the locks.
    void install(std::vector<std::unique_ptr<AudioProcessor>> chain, const AudioFormat& inFormat,
                 size_t chunkBytes);
    void reset();

    bool hasProcessors() const;
    // The frames the chain hands out, flush included, for `inputFrames` frames fed from a
    // reset; false when a processor cannot say exactly.
    bool outputFrames(uint64_t inputFrames, uint64_t& outputFrames) const;
    void appendStages(std::vector<AudioStage>& stages) const;
    uint64_t bufferBytes() const;
    uint64_t seekPreroll(uint64_t targetFrame) const;
    bool restartAt(uint64_t inputFrame, uint64_t targetFrame, uint64_t& outputFrame);
    uint64_t leadFrames() const;
    // The producer bytes a pass asks for (0: the chunk size).
    size_t inputBytes() const { return inputBytes_.load(); }

    template <typename F>
    void forEach(F&& f) const {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const auto& p : processors_) f(*p);
    }

    // Fill thread: of `frames` about to be written, how many are still owed lead-in.
    uint64_t takeLead(uint64_t frames);

    // Fill thread, run lock held from here on.
    std::unique_lock<std::mutex> lockRun() const { return std::unique_lock<std::mutex>(runMutex_); }
    bool emptyLocked() const { return processors_.empty(); }
    // Counts installs: a block whose chain was replaced while the fill thread waited is not
    // written on (its buffers may be gone).
    uint64_t versionLocked() const { return version_; }
    // One chunk through every processor; null with outBytes 0 when a processor swallowed it.
    const uint8_t* apply(const uint8_t* in, size_t bytes, size_t& outBytes);
    // The next piece of the held-back audio at the end of the stream, passed through the
    // processors after the one it came from; null once all of it is out.
    const uint8_t* flush(size_t& outBytes);
    // The last processor's ringing past the end, into the first buffer; 0 once it is out.
    size_t flushTail(const uint8_t*& out);

private:
    std::string tag_;
    mutable std::mutex runMutex_;
    mutable std::mutex listMutex_;  // taken inside runMutex_ when the list changes
    std::vector<std::unique_ptr<AudioProcessor>> processors_;
    uint64_t version_ = 0;   // under runMutex_
    size_t flushStage_ = 0;  // under runMutex_: the processor that gives next at the end
    std::atomic<size_t> inputBytes_{0};
    // Lead-in frames still to be written without media positions (set by an install or a
    // reset, taken by the fill thread).
    std::atomic<uint64_t> unmappedLead_{0};
    // Sized for the largest block the chain can make; a block uses only its front.
    platform::ZeroedBuffer<uint8_t> ping_;
    platform::ZeroedBuffer<uint8_t> pong_;
    uint64_t size_ = 0;
};

}  // namespace player
