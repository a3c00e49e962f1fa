/*
 * Links the playback controller to a mixer: mixer events go out as numbered controller events, and
 * stream gain changes come in. rewireMixerEventHandler translates each event through
 * controllerEventForMixerEvent before queueing it. applyStreamGain ramps the input first, then
 * sets the taps from the same gain.
 */
#include "engine/audio/mixer/mixer_control.h"

#include <cmath>

#include "engine/foundation/logger.h"

namespace player {

int controllerEventForMixerEvent(uint32_t mixerEventType) {
    switch (mixerEventType) {
        case MixerStream<double>::Event::InputStarted:
            return 7;
        case MixerStream<double>::Event::ScheduledInputStarted:
            return 9;
        case MixerStream<double>::Event::InputRemoved:
            return 8;
        case MixerStream<double>::Event::InputFinished:
            return 10;
        default:
            return -1;
    }
}

void rewireMixerEventHandler(MixerStream<double>& mixer, uint32_t generation,
                             std::function<void(const MixerControllerEvent&)> queue,
                             std::function<void(bool)> onBuffering) {
    mixer.setEventCallback(
        [generation, queue = std::move(queue)](const MixerStream<double>::Event& e) {
            const int type = controllerEventForMixerEvent(e.type);
            // Drops event types without a controller number, and every event when the queue
            // function is empty, since calling an empty std::function throws.
            if (type < 0 || !queue) return;
            queue(MixerControllerEvent{type, generation, e.stream});
        });
    mixer.setUnderrunCallback(std::move(onBuffering));
}

float visualizerTapGainForStreamGain(float gainDb) {
    // For example, +6 dB gives about 0.501, and -6 dB gives about 1.995.
    return gainDb >= 60.0f ? 0.0f : std::pow(10.0f, -gainDb / 20.0f);
}

bool applyStreamGain(MixerStream<double>& mixer, const std::shared_ptr<Stream>& stream,
                     float gainDb, unsigned ms) {
    // An unknown stream leaves the taps untouched.
    if (!mixer.setInputGainRamp(stream, gainDb, ms)) return false;
    mixer.taps().setVisualizerGain(visualizerTapGainForStreamGain(gainDb));
    mixer.taps().noteLevelingGain(-gainDb);
    return true;
}

}  // namespace player
