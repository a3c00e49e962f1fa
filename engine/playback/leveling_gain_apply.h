#pragma once

#include <memory>

#include "engine/audio/mixer_stream.h"
#include "engine/audio/stream.h"
#include "engine/playback/overlap_calculator.h"
#include "engine/playback/play_queue_item.h"

namespace player {

// Brings a stream to its item's leveling gain after the loudness data changed. A playing
// stream (`ramp`) glides there on the mixer, which also compensates its visualizer tap; a
// stream not yet heard takes the gain at once. Returns whether the gain changed: a
// difference within the tolerance is left alone and not logged. Call on the controller's
// loop.
bool applyLevelingGain(MixerStream<double>& mixer, const std::shared_ptr<Stream>& stream,
                       const PlayQueueItem& item, const OverlapCalculator::Config& config,
                       bool ramp);

}  // namespace player
