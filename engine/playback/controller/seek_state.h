#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace player {

// The transport's pending seek and the open generation it belongs to. A seek is recorded
// when it is asked for and answers position queries until the output shows the stream at
// its new position; a new generation (a play, a navigation) drops it unless it was made
// for the generation that ends, which it then follows.
//
// Threads: any thread. The generation is an atomic read without the lock; the record is
// held under the one lock only to copy, compare or assign it (no call out under it).
class SeekState {
public:
    struct Pending {
        uint32_t targetMs = 0;
        uint64_t seq = 0;
        // The mixer's mark of the position stream when the seek was asked for, and that
        // stream's id (0 when its position was not known).
        uint64_t mark = 0;
        uint32_t streamId = 0;
        std::string itemId;
    };

    // What a stream that joins the mixer does with the pending seek.
    enum class OpenClaim : uint8_t {
        None,     // nothing to carry out
        Apply,    // seek the stream to the pending target
        Skipped,  // another track's seek: not this stream's (and dropped unless it is the shown
                  // one)
    };

    uint32_t generation() const { return generation_.load(); }
    // Starts a new open generation and returns it; a seek recorded for the old one
    // carries over to it.
    uint32_t bumpGeneration();

    // Records a seek to ms for the item (empty: the stream that opens next); returns its
    // sequence number.
    uint64_t record(uint32_t ms, const std::string& itemId, uint64_t mark, uint32_t streamId);
    void drop();
    void dropIfSeq(uint64_t seq);

    // Whether a seek of the current generation is pending, and its target.
    bool pending(unsigned int* outMs) const;
    // The sequence number of the last recorded seek (0 when none is).
    uint64_t seq() const;
    // The pending seek when it is still the one of this sequence and generation.
    bool current(uint64_t seq, Pending* out) const;
    // For the stream of the opened item joining while uiItemId is shown: a seek without an
    // item is taken by it.
    OpenClaim claimForOpen(const std::string& opened, const std::string& uiItemId, Pending* out);

private:
    bool validLocked() const { return pending_.seq != 0 && generationOf_ == generation_.load(); }

    std::atomic<uint32_t> generation_{0};
    mutable std::mutex mutex_;
    Pending pending_;            // under mutex_
    uint32_t generationOf_ = 0;  // the generation pending_ belongs to; under mutex_
    uint64_t seqCounter_ = 0;    // under mutex_
};

}  // namespace player
