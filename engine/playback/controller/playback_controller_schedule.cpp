#include "engine/playback/controller/playback_controller.h"

// Next-track scheduling, gapless and crossfade, is JoinScheduler's; the looping of the
// streams under repeat-one stays here.

namespace player {

void PlaybackController::applyLoopingState() { streams_.applyLooping(state_.repeatMode() == 1); }

}  // namespace player
