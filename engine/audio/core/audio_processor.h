#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/core/audio_stage.h"

namespace player {

// One link of a stream's processor chain. A stream owns its processors and calls them
// from its fill thread only; reset() comes from the same thread after a seek.
class AudioProcessor {
public:
    virtual ~AudioProcessor() = default;

    // Converts whole frames of the input format into out and returns the bytes written.
    // 0 means nothing was produced and ends the chain for this chunk.
    virtual size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) = 0;

    // Writes audio held back (a filter or resampler tail) at the end of the stream, at most
    // outCapacity bytes a call: called until it gives 0.
    virtual size_t flush(uint8_t* out, size_t outCapacity) {
        (void)out;
        (void)outCapacity;
        return 0;
    }

    // Once flush has given everything: audio past the stream's end that a stream continuing
    // this one overlaps (a resampler's ringing past its last input), not media; called until
    // it gives 0. None by default.
    virtual size_t flushTail(uint8_t* out, size_t outCapacity) {
        (void)out;
        (void)outCapacity;
        return 0;
    }

    // Output frames at the front of what it hands out after its set-up that come before the
    // stream's first frame (a resampler's lead-in when its stream continues another): not
    // media. 0 after a reset.
    virtual uint64_t leadFrames() const { return 0; }

    // Input frames before `targetFrame` that this processor wants to be fed after a reset so
    // that its output from the target on is what a run from the start gives there (a
    // filter's reach back): a seek starts the producer that much earlier and restartAt
    // drops the output before the target's. 0 by default. The stream's fill thread, or a
    // control thread while the fill thread is paused.
    virtual uint64_t seekPrerollFrames(uint64_t targetFrame) {
        (void)targetFrame;
        return 0;
    }

    // After a reset, the producer goes on from its frame `inputFrame` (at or before the seek
    // target `targetFrame`): the processor drops its output before the target's, and
    // `outputFrame` gets the frame, in this processor's numbering of the stream's output,
    // that its next output carries; false when it cannot say exactly. A processor that
    // keeps the count and is fed from the target keeps it.
    virtual bool restartAt(uint64_t inputFrame, uint64_t targetFrame, uint64_t& outputFrame) {
        outputFrame = inputFrame;
        return inputFrame == targetFrame;
    }

    virtual AudioFormat getOutputFormat(const AudioFormat& in) const = 0;

    // How many frames this processor hands out, flush included, for `inputFrames` frames fed
    // from its start (or from its last reset); false when it cannot say exactly. A processor
    // that neither drops nor adds frames keeps the count. Any thread, while the fill thread
    // processes: it reads only what the processor was built with.
    virtual bool outputFramesFor(uint64_t inputFrames, uint64_t& outputFrames) const {
        outputFrames = inputFrames;
        return true;
    }

    // Forgets all history; called after every seek.
    virtual void reset() {}

    // Appends (or amends) this processor's stage, reading the previous stage's output
    // format from the vector's last element.
    virtual void appendAudioStage(std::vector<AudioStage>& stages) const = 0;
};

}  // namespace player
