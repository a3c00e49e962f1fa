#pragma once

#include "engine/audio/core/audio_processor.h"

namespace player {

// Widens the decoder's interleaved 32-bit float samples to 64-bit doubles, the sample type
// of everything after it. Stateless; called from the stream's fill thread.
class WideningProcessor final : public AudioProcessor {
public:
    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override;
    AudioFormat getOutputFormat(const AudioFormat& in) const override;
    void appendAudioStage(std::vector<AudioStage>& stages) const override;
};

}  // namespace player
