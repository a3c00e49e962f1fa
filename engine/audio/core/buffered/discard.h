#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace player {

// The buffered stream's discards: a discard drops what the ring holds and also what the fill
// thread made before it and has yet to write (its inputs gave that audio before the discard).
// The fill thread writes a block only under this part's lock and only while no discard came
// since the block's pass began, so a discard never lands between the check and the write.
//
// Threads: a control thread (or the mixer's producer) calls drop and noteInputsTaken; the
// fill thread calls beginPass, passSeen, writeIfCurrent and count; frames is any thread's.
class BufferedDiscard {
public:
    // Runs `clear` (which empties the ring and returns what it held) as one discard.
    template <typename Clear>
    auto drop(Clear&& clear) {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1);
        return clear();
    }

    // The pass the fill thread begins counts from every discard so far.
    void beginPass() { passSeen_.store(generation_.load()); }
    // A producer that takes its inputs during the pass moves the pass's mark up to then.
    void noteInputsTaken() { passSeen_.store(generation_.load()); }
    uint64_t passSeen() const { return passSeen_.load(); }

    // Runs `write` under the discard lock unless a discard came after `seen`; false then.
    template <typename Write>
    bool writeIfCurrent(uint64_t seen, Write&& write) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation_.load() != seen) return false;
        write();
        return true;
    }

    void count(uint64_t frames) { frames_.fetch_add(frames); }
    uint64_t frames() const { return frames_.load(); }

private:
    std::mutex mutex_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint64_t> passSeen_{0};
    std::atomic<uint64_t> frames_{0};
};

}  // namespace player
