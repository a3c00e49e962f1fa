#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/audio/core/stream.h"
#include "engine/audio/mixer/mixer_stream.h"

namespace player {

// Arms the outgoing stream's one-shot crossover trigger on the mixer at crossoverMs of
// its media (clamped onto its last frame, so it fires even when the crossover would lie
// past the end), firing at once when that frame was already produced. Call on the
// controller's loop; the callback runs on the mixer's fill thread, or inline here when it
// fires at once, and must only queue work. False (logged) when the stream reports rate 0
// or is not an active input of the mixer.
bool armCrossoverTrigger(MixerStream<double>& mixer, const std::shared_ptr<Stream>& outgoing,
                         uint32_t crossoverMs, std::function<void()> callback);

}  // namespace player
