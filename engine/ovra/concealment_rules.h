#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra {

// What plays in place of lost frames: the last audio received, mirrored back and forth from
// the frame before the gap (so that the wave goes on from where it was, without a step),
// fading out over kConcealFadeMs or the gap, whichever is longer; a gap longer than the fade
// ends in silence, as the stream has then truly stopped for that long.
constexpr int kConcealFadeMs = 20;

// The history index that plays at gap frame i, for a history of `length` frames (oldest
// first): the newest first, then back to the oldest, then forward again.
constexpr size_t conceal_source_frame(int64_t i, size_t length) {
    if (length == 0) return 0;
    const int64_t n = static_cast<int64_t>(length);
    const int64_t cycle = i % (2 * n);
    return static_cast<size_t>(cycle < n ? n - 1 - cycle : cycle - n);
}

// The gain at gap frame i: from 1 down to 0 over max(gap, fade) frames.
constexpr float conceal_gain(int64_t i, int64_t gap, int32_t rate) {
    const int64_t fade = rate > 0 ? static_cast<int64_t>(rate) * kConcealFadeMs / 1000 : 0;
    const int64_t span = gap > fade ? gap : fade;
    if (span <= 0 || i >= span) return 0.0f;
    return 1.0f - static_cast<float>(i) / static_cast<float>(span);
}

// Writes `frames` frames of concealment for gap frames first..first+frames−1 to `out`
// (interleaved, `channels` wide) from `history` (interleaved, `length` frames).
inline void conceal(float* out, int64_t first, size_t frames, int64_t gap, int32_t rate,
                    const float* history, size_t length, size_t channels) {
    for (size_t f = 0; f < frames; ++f) {
        const int64_t i = first + static_cast<int64_t>(f);
        const float g = length > 0 ? conceal_gain(i, gap, rate) : 0.0f;
        const float* src = history + conceal_source_frame(i, length) * channels;
        for (size_t c = 0; c < channels; ++c) out[f * channels + c] = g == 0.0f ? 0.0f : src[c] * g;
    }
}

// The last fills of concealment, ring frames [from, to) each: a packet that comes after them
// (reordered, or sent again on request) takes its place in whichever holds it whole, and what
// it took is concealed no more. A fill stays a hole until all of it has been taken.
struct ConcealedRanges {
    static constexpr size_t kRanges = 16;
    struct Range {
        int64_t from = 0, to = 0;
        uint32_t fill = 0;  // which fill: a repair in the middle leaves two ranges of one
        // Its frames asked for again from the sender: how often, and when last (steady clock).
        int asks = 0;
        int64_t askedNs = 0;
    };
    Range ranges[kRanges] = {};
    size_t next = 0;
    uint32_t fills = 0;

    constexpr void add(int64_t from, int64_t to) { put({from, to, ++fills, 0, 0}); }
    constexpr bool holds(int64_t at, int64_t frames) const { return find(at, frames) >= 0; }
    // The range added last.
    constexpr Range& newest() { return ranges[(next + kRanges - 1) % kRanges]; }
    // Takes [at, at + frames) out of the range that holds it whole: true when that was the
    // last of its fill (the hole is gone).
    constexpr bool take(int64_t at, int64_t frames) {
        const int i = find(at, frames);
        if (i < 0) return false;
        Range& r = ranges[static_cast<size_t>(i)];
        Range after = r;
        after.from = at + frames;
        r.to = at;
        if (after.to > after.from) {
            if (r.to > r.from) {
                // The oldest range makes way, unless it is this one's front.
                if (static_cast<size_t>(i) == next) next = (next + 1) % kRanges;
                put(after);
            } else
                r = after;
        }
        for (const Range& o : ranges)
            if (o.fill == after.fill && o.to > o.from) return false;
        return true;
    }
    constexpr void clear() {
        for (Range& r : ranges) r = {};
    }

private:
    constexpr void put(const Range& r) {
        ranges[next] = r;
        next = (next + 1) % kRanges;
    }
    constexpr int find(int64_t at, int64_t frames) const {
        for (size_t i = 0; i < kRanges; ++i) {
            const Range& r = ranges[i];
            if (r.to > r.from && at >= r.from && at + frames <= r.to) return static_cast<int>(i);
        }
        return -1;
    }
};

}  // namespace ovra
