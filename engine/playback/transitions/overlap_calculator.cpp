/*
 * Turns two neighbouring queue items into an overlap length and a handover position, both in
 * milliseconds. Each track's leveling gain comes first, because it shifts the threshold looked up
 * on the outgoing track's end ramp and the incoming track's start ramp. The two times found are
 * added, limited by the configured maximum and by half the shorter track, and converted at the
 * end. No state is kept between calls.
 */
#include "engine/playback/transitions/overlap_calculator.h"

#include <algorithm>

namespace player {

float OverlapCalculator::levelingGainDb(const PlayQueueItem& item, const Config& config) {
    if (!config.loudnessLeveling) return 0.0f;
    float g;
    if (item.hasServiceGain)
        g = item.serviceGain;
    else if (item.loudnessLufs != 0.0f)
        g = config.targetLufs - item.loudnessLufs;
    else
        return 0.0f;
    // With a truePeak of -0.5 the ceiling is -1 + 0.5 = -0.5 dB, so a wanted +3 dB becomes -0.5. A
    // truePeak of exactly 0 skips the cap.
    if (item.truePeak != 0.0f && -1.0f - item.truePeak < g) g = -1.0f - item.truePeak;
    return g;
}

float OverlapCalculator::computeTimeForLoudness(const std::vector<RampPoint>& points, float level) {
    const RampPoint* prev = nullptr;
    for (const auto& p : points) {
        if (p.db == level) return p.t;
        if (p.db < level) {
            prev = &p;
            continue;
        }
        if (!prev) return p.t;
        // Between (2 s, -30 dB) and (4 s, -20 dB), level -25 gives 2 + 2 * 5 / 10 = 3 s. The
        // divisor is positive because prev lies below the level and p above it.
        return prev->t + (p.t - prev->t) * (level - prev->db) / (p.db - prev->db);
    }
    return 0.0f;
}

bool OverlapCalculator::isSameAlbumSequence(const PlayQueueItem& a, const PlayQueueItem& b) {
    if (a.albumKey.empty() || a.albumKey != b.albumKey) return false;
    if (a.trackNumber == 0 || b.trackNumber == 0) return false;
    if (a.discNumber == b.discNumber && b.trackNumber == a.trackNumber + 1) return true;
    return b.discNumber == a.discNumber + 1 && b.trackNumber == 1;
}

OverlapCalculator::Result OverlapCalculator::calculateOverlap(const PlayQueueItem& a,
                                                              const PlayQueueItem& b,
                                                              const Config& config) {
    // Durations are compared as the unsigned millisecond counts streams report.
    const auto durA = static_cast<uint32_t>(a.durationMs);
    const auto durB = static_cast<uint32_t>(b.durationMs);
    if (!config.sweetFades || a.endRamp.empty() || b.startRamp.empty()) return {};
    if (durA == 0 || durA < kMinDurationMs || durB < kMinDurationMs) return {};
    if (isSameAlbumSequence(a, b)) return {};

    // The threshold applies to what is heard, after each track's leveling gain.
    const float gA = levelingGainDb(a, config);
    const float gB = levelingGainDb(b, config);
    // A gain of +4 dB means looking for -22 dB on the unleveled ramp.
    const float tail = computeTimeForLoudness(a.endRamp, kThresholdDb - gA);
    const float intro = computeTimeForLoudness(b.startRamp, kThresholdDb - gB);

    const float durASec = static_cast<float>(durA) / 1000.0f;
    const float durBSec = static_cast<float>(durB) / 1000.0f;
    // A 24 s track into a 200 s one, with tail 4, intro 14 and a maximum of 15: the sum 18 is cut
    // to 15, then to 12. The crossover 24 + 14 - 12 = 26 is pulled back to 24.
    float overlap = std::min(tail + intro, config.sweetFadeMaxSec);
    overlap = std::min(std::min(durASec, durBSec) / 2.0f, overlap);
    overlap = std::max(0.0f, overlap);
    float crossover = durASec + std::min(intro, config.sweetFadeMaxSec) - overlap;
    // When the half-duration limit shortens the overlap below the intro, the handover
    // point would lie beyond the outgoing track, where no trigger can ever fire.
    crossover = std::min(crossover, durASec);
    return {overlap * 1000.0f, crossover * 1000.0f};
}

}  // namespace player
