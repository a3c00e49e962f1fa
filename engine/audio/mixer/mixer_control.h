#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/audio/core/stream.h"
#include "engine/audio/mixer/mixer_stream.h"

namespace player {

// What the playback controller does with the mixer stream, as free functions so that
// the controller (on its own loop) and the tests share one form of each rule.

// A mixer event turned into a controller event, tagged with the mixer generation that
// was current when the handler was installed.
struct MixerControllerEvent {
    int type = -1;
    uint32_t generation = 0;
    std::shared_ptr<Stream> stream;
};

// Controller event numbers of the mixer events: InputStarted 7, ScheduledInputStarted 9,
// InputRemoved 8, InputFinished 10; -1 for any other number (ignored).
int controllerEventForMixerEvent(uint32_t mixerEventType);

// Installs the mixer's event callback (each known event is tagged with `generation` and
// handed to `queue`, which must only queue it to the controller's loop) and its underrun
// callback (`onBuffering` with true while buffering, false when playing again).
void rewireMixerEventHandler(MixerStream<double>& mixer, uint32_t generation,
                             std::function<void(const MixerControllerEvent&)> queue,
                             std::function<void(bool)> onBuffering);

// Whether a queued event still belongs to the current mixer: events of an older mixer
// are dropped.
inline bool isCurrentMixerEvent(const MixerControllerEvent& event, uint32_t currentGeneration) {
    return event.type >= 0 && event.generation == currentGeneration;
}

// The visualizer tap gain that undoes a leveling gain: 10^(-gainDb/20), 0 at 60 dB or more.
float visualizerTapGainForStreamGain(float gainDb);

// Ramps the stream to gainDb over ms, compensates the visualizer tap for it and tells the
// mixer's leveling observer the negated gain. False when the stream is not an input.
bool applyStreamGain(MixerStream<double>& mixer, const std::shared_ptr<Stream>& stream,
                     float gainDb, unsigned ms);

}  // namespace player
