#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/upcoming_track.h"

// When a polled value counts as changed, so that unchanged values are not republished (and
// every view that shows them redrawn) ten times a second.
namespace vorlind::engine_poll_rules {

inline constexpr int kSeekprintCapacity = 256;
inline constexpr double kCacheFractionStep = 0.01;

// Same length and every element equal; a NaN element never counts as equal.
bool sameSeekprint(const std::vector<float>& a, const std::vector<float>& b);
// What the snapshot carries for a seekprint read of `n` values: the new list when it
// differs from the published one; an empty list once when the engine has none and the
// published one is not empty; none when nothing changed.
std::optional<std::vector<float>> seekprintUpdate(const float* values, int32_t n,
                                                  const std::vector<float>& published);
// Unequal, or either is NaN.
bool progressDiffers(float a, float b);
// Lengths differ, or pairwise the queue index, the cached flag, or the cache fraction by
// more than 0.01 differ. Texts and art are left out: the track callback publishes those.
bool upcomingDiffer(const std::vector<UpcomingTrack>& a, const std::vector<UpcomingTrack>& b);

// Whether the player plays, and whether it is paused there.
struct PlayState {
    bool playing = false;
    bool paused = false;
    bool operator==(const PlayState& o) const { return playing == o.playing && paused == o.paused; }
    bool operator!=(const PlayState& o) const { return !(*this == o); }
};

// The play state the model takes from its poll, where the engine's state callback left it
// behind (a queue a remote control starts while the player is paused plays without one);
// none: the model keeps its own. `seenAtStart` is the model's state as the pass began, and
// `model` its state now: a pass that began before the model last changed may have read the
// engine before the change the model now shows, so it says nothing. A reading counts once
// two passes in a row agree on it (`previous`), so that a moment between two tracks is not
// taken for a stop; and only a playing engine is followed, as a stop always comes with its
// callback, which empties the queue.
std::optional<PlayState> adoptedPlayState(PlayState model, PlayState seenAtStart,
                                          std::optional<PlayState> previous, PlayState polled);

// What the model's poll serves at a moment: whether anything it reads can move, and whether
// anyone sees it.
struct PollDemand {
    bool playing = false;
    bool paused = false;
    bool buffering = false;        // as last published
    bool loadingQueue = false;     // a queue being loaded
    bool windowShown = false;      // a window that shows polled values (visualizer, settings)
    bool followingEngine = false;  // an engine callback came a few passes ago
    bool meshPlaying = false;      // a live stream arrives, or its sender owns the display
};

// Whether a live-stream receiver in this state (OvraStatsData's names) receives a stream.
bool liveStreamArrives(const std::string& receiverState);

// The poll's periods. `idle` may be PollTimer::kUntilKicked: no pass until asked for.
struct PollPaces {
    std::chrono::milliseconds active{100};
    std::chrono::milliseconds unwatched{1000};
    std::chrono::milliseconds idle{0};
};

// The poll's period: `active` while the player loads or buffers, a window shows what the poll
// reads, or an engine callback has just come (the passes after one read what it announced,
// and find a play it did not announce: a queue a remote control starts while the player is
// paused); `unwatched` while it or the mesh plays with no window, when only the tray, the
// media controls (whose position runs on by itself between readings) and the mesh read the
// values; `idle`
// otherwise (paused or stopped, no window), when nothing the poll reads moves unless the
// engine says so.
std::chrono::milliseconds pollPeriod(const PollDemand& demand, const PollPaces& paces);

}  // namespace vorlind::engine_poll_rules
