#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/audio/core/frame_cursor.h"

namespace player {

// How a timeline value moves along with the frames of its run.
inline uint64_t timelineAdvance(uint64_t value, uint64_t frames) { return value + frames; }
inline FrameCursor timelineAdvance(FrameCursor value, uint64_t frames) {
    return {value.epoch, value.frame + frames};
}
// Whether next continues last after `frames` frames, without overflow.
inline bool timelineContinues(uint64_t last, uint64_t frames, uint64_t next) {
    return last <= std::numeric_limits<uint64_t>::max() - frames && last + frames == next;
}
inline bool timelineContinues(FrameCursor last, uint64_t frames, FrameCursor next) {
    return last.epoch == next.epoch && timelineContinues(last.frame, frames, next.frame);
}

// A fixed history of the last N runs of output frames and the media positions they
// came from. One writer thread calls noteMapped; any thread looks up, without locks,
// retrying only while a record is being written or was overwritten under it.
template <typename T, size_t N = 64>
class SparseTimeline {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(uint64_t) == 0);
    static constexpr size_t kValueWords = sizeof(T) / sizeof(uint64_t);
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

public:
    enum Status : uint32_t { kMapped = 0, kNothingMapped = 1, kEvicted = 2, kNoEpoch = 3 };

    struct MappedSpan {
        uint64_t offset = 0;  // frames from the start of the looked-up range
        uint64_t frames = 0;
        T value{};  // media position of the run's first frame
        uint64_t tag = 0;
    };
    struct RangeResult {
        uint32_t status = kNothingMapped;
        uint64_t count = 0;
        bool complete = false;
    };
    struct PointResult {
        uint32_t status = kNothingMapped;
        T value{};
        uint64_t tag = 0;
    };

    SparseTimeline() = default;
    SparseTimeline(const SparseTimeline&) = delete;
    SparseTimeline& operator=(const SparseTimeline&) = delete;

    // Writer thread. 0: nothing recorded; 1: the newest record grew; 2: a new record.
    int noteMapped(FrameCursor out, T value, uint64_t frames, uint64_t tag) {
        if (frames == 0) return 0;
        if (hasLast_ && tag == last_.tag && out.epoch == last_.out.epoch &&
            timelineContinues(last_.out.frame, last_.frames, out.frame) &&
            timelineContinues(last_.value, last_.frames, value) &&
            last_.frames <= std::numeric_limits<uint64_t>::max() - frames) {
            last_.frames += frames;
            // One word changes, so a reader sees the old or the new length, never a mix.
            entries_[last_.serial % N].frames.store(last_.frames, std::memory_order_release);
            return 1;
        }
        Entry& e = entries_[nextSerial_ % N];
        uint64_t seq = e.seq.load(std::memory_order_relaxed);
        e.seq.store(seq + 1, std::memory_order_relaxed);
        // Release stores keep the odd sequence ahead of every field (no fences, which
        // ThreadSanitizer cannot follow).
        e.outEpoch.store(out.epoch, std::memory_order_release);
        e.outFrame.store(out.frame, std::memory_order_release);
        uint64_t words[kValueWords];
        std::memcpy(words, &value, sizeof(T));
        for (size_t i = 0; i < kValueWords; ++i)
            e.value[i].store(words[i], std::memory_order_release);
        e.frames.store(frames, std::memory_order_release);
        e.tag.store(tag, std::memory_order_release);
        e.serial.store(nextSerial_, std::memory_order_release);
        e.seq.store(seq + 2, std::memory_order_release);
        last_ = Record{out, value, frames, tag, nextSerial_};
        hasLast_ = true;
        ++nextSerial_;
        head_.store(nextSerial_, std::memory_order_release);
        return 2;
    }

    // Any thread: the runs that cover [from, from + frames) in from's epoch.
    RangeResult collectMappedSpans(FrameCursor from, uint64_t frames, MappedSpan* out,
                                   size_t maxSpans) const {
        RangeResult result;
        if (frames == 0) return {kMapped, 0, true};
        if (from.frame > kNever - frames) return result;
        const uint64_t end = from.frame + frames;
    restart:
        uint64_t head = head_.load(std::memory_order_acquire);
        if (head == 0) return result;
        bool found = false, startCovered = false, any = false;
        uint64_t covered = from.frame;
        uint64_t j = 0;
        for (uint64_t s = head > N ? head - N : 0; s < head; ++s) {
            Record r = readRecord(s % N);
            if (r.serial != s) goto restart;
            if (r.out.epoch != from.epoch) continue;
            found = true;
            uint64_t recEnd = r.out.frame > kNever - r.frames ? kNever : r.out.frame + r.frames;
            uint64_t lo = std::max(from.frame, r.out.frame);
            uint64_t hi = std::min(recEnd, end);
            if (lo >= hi) continue;
            if (out && j < maxSpans)
                out[j] = MappedSpan{lo - from.frame, hi - lo,
                                    timelineAdvance(r.value, lo - r.out.frame), r.tag};
            startCovered |= from.frame >= r.out.frame;
            if (covered >= lo) covered = std::max(covered, hi);
            any = true;
            ++j;
        }
        if (!found) return {kNoEpoch, 0, false};
        uint64_t count = std::min<uint64_t>(j, maxSpans);
        if (head <= N || startCovered) {
            if (!any) return {kNothingMapped, 0, false};
            return {kMapped, count, startCovered && covered == end && maxSpans >= j};
        }
        misses_.fetch_add(1, std::memory_order_relaxed);
        return {kEvicted, count, false};
    }

    // Any thread: the media position of one output frame. A frame past the end of the
    // run that starts before it maps to that run's end.
    PointResult positionAt(FrameCursor at) const {
    restart:
        uint64_t head = head_.load(std::memory_order_acquire);
        if (head == 0) return {};
        bool epochSeen = false;
        const uint64_t oldest = head > N ? head - N : 0;
        for (uint64_t s = head; s-- > oldest;) {
            Record r = readRecord(s % N);
            if (r.serial != s) goto restart;
            if (r.out.epoch != at.epoch) continue;
            epochSeen = true;
            if (r.out.frame <= at.frame) {
                return {kMapped,
                        timelineAdvance(r.value, std::min(at.frame - r.out.frame, r.frames)),
                        r.tag};
            }
        }
        if (!epochSeen) return {kNoEpoch, T{}, 0};
        if (head > N) {
            misses_.fetch_add(1, std::memory_order_relaxed);
            return {kEvicted, T{}, 0};
        }
        return {};
    }

    uint64_t head() const { return head_.load(std::memory_order_acquire); }
    uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

private:
    struct Record {
        FrameCursor out;
        T value{};
        uint64_t frames = 0;
        uint64_t tag = 0;
        uint64_t serial = kNever;
    };
    // Fields are atomics read and written relaxed inside the seqlock, so that a torn
    // read is detected by the sequence and never a data race.
    struct alignas(64) Entry {
        std::atomic<uint64_t> seq{0};
        std::atomic<uint64_t> outEpoch{0};
        std::atomic<uint64_t> outFrame{0};
        std::atomic<uint64_t> value[kValueWords] = {};
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> tag{0};
        std::atomic<uint64_t> serial{kNever};
    };

    Record readRecord(size_t slot) const {
        const Entry& e = entries_[slot];
        for (;;) {
            uint64_t s1 = e.seq.load(std::memory_order_acquire);
            if (s1 & 1) continue;
            Record r;
            // Acquire loads keep the second sequence load behind every field.
            r.out.epoch = e.outEpoch.load(std::memory_order_acquire);
            r.out.frame = e.outFrame.load(std::memory_order_acquire);
            uint64_t words[kValueWords];
            for (size_t i = 0; i < kValueWords; ++i)
                words[i] = e.value[i].load(std::memory_order_acquire);
            std::memcpy(&r.value, words, sizeof(T));
            r.frames = e.frames.load(std::memory_order_acquire);
            r.tag = e.tag.load(std::memory_order_acquire);
            r.serial = e.serial.load(std::memory_order_acquire);
            if (e.seq.load(std::memory_order_relaxed) == s1) return r;
        }
    }

    Entry entries_[N];
    alignas(64) std::atomic<uint64_t> head_{0};
    mutable std::atomic<uint64_t> misses_{0};
    // Writer only.
    Record last_;
    bool hasLast_ = false;
    uint64_t nextSerial_ = 0;
};

}  // namespace player
