/*
 * Turns a crossover time into a media frame of the outgoing stream and registers the callback for
 * it on the mixer, returning false when no trigger was set.
 */
#include "engine/playback/transitions/crossfade_trigger.h"

#include "engine/foundation/logger.h"
#include "engine/playback/transitions/crossfade_schedule.h"

namespace player {

bool armCrossoverTrigger(MixerStream<double>& mixer, const std::shared_ptr<Stream>& outgoing,
                         uint32_t crossoverMs, std::function<void()> callback) {
    if (!outgoing) return false;
    const uint32_t rate = outgoing->getFormat().sampleRate;
    // With a rate of 0, any crossover time would come out as frame 0, the start of the track.
    if (rate == 0) {
        logWarn("PlaybackController",
                "Cannot arm crossover production trigger: stream rate is zero");
        return false;
    }
    const uint64_t frame = crossoverTriggerFrame(rate, crossoverMs, outgoing->getDurationSamples());
    const std::string name = outgoing->streamTag("");
    // The callback may run inside this call, so its work can be queued before the trigger is
    // logged as armed below. It is moved from, so don't use it afterwards.
    if (!mixer.setInputProductionTrigger(outgoing, frame, std::move(callback),
                                         MixerStream<double>::SkippedTargetPolicy::FireIfSkipped)) {
        logWarn("PlaybackController",
                "Could not arm Mapping-A crossover trigger: reference is not an active mixer input "
                "(stream=%s)",
                name.c_str());
        return false;
    }
    logInfo("PlaybackController",
            "Armed Mapping-A crossover trigger at media frame %llu (%u ms, stream=%s)",
            static_cast<unsigned long long>(frame), crossoverMs, name.c_str());
    return true;
}

}  // namespace player
