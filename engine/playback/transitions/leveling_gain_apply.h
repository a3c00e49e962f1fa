#pragma once

#include <memory>

#include "engine/audio/core/stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/queue/play_queue_item.h"
#include "engine/playback/transitions/overlap_calculator.h"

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
