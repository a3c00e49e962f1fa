/*
 * Decides, without any state of its own, which polled values are worth publishing, when the
 * engine's play state replaces the model's, and how soon the next pass comes. Callers supply the
 * earlier values to compare with.
 */
#include "app/models/engine_poll_rules.h"

#include <cmath>

namespace vorlind::engine_poll_rules {

bool sameSeekprint(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;  // NaN compares unequal
    }
    return true;
}

std::optional<std::vector<float>> seekprintUpdate(const float* values, int32_t n,
                                                  const std::vector<float>& published) {
    // The empty list goes out once: when it has been published, the next empty read finds nothing
    // to clear and returns none.
    if (n < 1 || values == nullptr) {
        if (!published.empty()) return std::vector<float>{};
        return std::nullopt;
    }
    std::vector<float> list(values, values + n);
    if (sameSeekprint(list, published)) return std::nullopt;
    return list;
}

bool progressDiffers(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }

bool upcomingDiffer(const std::vector<UpcomingTrack>& a, const std::vector<UpcomingTrack>& b) {
    if (a.size() != b.size()) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].queueIndex != b[i].queueIndex) return true;
        if (a[i].fullyCached != b[i].fullyCached) return true;
        // A hair above the step so that a move of exactly 0.01 (0.5 to 0.51 is not exact in
        // binary) does not count.
        if (std::fabs(a[i].cacheFraction - b[i].cacheFraction) > kCacheFractionStep + 1e-9)
            return true;
    }
    return false;
}

std::optional<PlayState> adoptedPlayState(PlayState model, PlayState seenAtStart,
                                          std::optional<PlayState> previous, PlayState polled) {
    if (seenAtStart != model || !polled.playing || polled == model) return std::nullopt;
    // With no previous reading the comparison is unequal, so a first pass adopts nothing. If the
    // model is paused and two passes read playing and not paused, the second one adopts it.
    if (previous != polled) return std::nullopt;
    return polled;
}

std::chrono::milliseconds pollPeriod(const PollDemand& demand, const PollPaces& paces) {
    // Tested before play state, so a paused player with a window shown still gets 100 ms by
    // default; with no window, paused but with the mesh playing, it gets 1000 ms.
    if (demand.buffering || demand.loadingQueue || demand.windowShown || demand.followingEngine)
        return paces.active;
    const bool playing = (demand.playing && !demand.paused) || demand.meshPlaying;
    return playing ? paces.unwatched : paces.idle;
}

bool liveStreamArrives(const std::string& receiverState) {
    return receiverState == "Syncing" || receiverState == "Tracking" || receiverState == "Locked";
}

}  // namespace vorlind::engine_poll_rules
