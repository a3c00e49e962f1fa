/*
 * Brings a stream to the leveling gain computed for its item, either by a ramp through the mixer
 * or by setting the volume directly, and logs the change.
 */
#include "engine/playback/transitions/leveling_gain_apply.h"

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_control.h"
#include "engine/foundation/logger.h"
#include "engine/playback/transitions/leveling_gain_change.h"

namespace player {

bool applyLevelingGain(MixerStream<double>& mixer, const std::shared_ptr<Stream>& stream,
                       const PlayQueueItem& item, const OverlapCalculator::Config& config,
                       bool ramp) {
    if (!stream) return false;
    const float g = OverlapCalculator::levelingGainDb(item, config);
    const float current = stream->getVolumeDb();
    // False also covers a change that isn't needed, so a caller can't take it as an error.
    if (!LevelingGainChange::needed(current, g)) return false;
    if (ramp) {
        // A stream that already left the mixer keeps its gain; nothing more is heard of it.
        if (!applyStreamGain(mixer, stream, g, LevelingGainChange::kRampMs)) return false;
    } else {
        stream->setVolumeDb(g);
    }
    // Stored only once the gain has been applied: a ramp that failed has already returned, leaving
    // the decoder's value as it was.
    if (auto* decoder = dynamic_cast<DataSourceDecoderStream*>(stream.get()))
        decoder->levelingGainDb.store(g);
    logInfo("PlaybackController", "RECOMPUTE: %s gain %.1f -> %.1f dB (LUFS=%.1f truePeak=%.1f)",
            ramp ? "current ramp" : "next", current, g, item.loudnessLufs, item.truePeak);
    return true;
}

}  // namespace player
