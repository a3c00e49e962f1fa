#pragma once

#include <cstddef>
#include <cstdint>

namespace player {

// Counts one kind of underflow streak and logs its first chunk and, when it lasted two
// chunks or more, its end. Fill thread only.
struct MixerUnderflowTracker {
    const char* label = "";
    uint32_t sampleRate = 0;
    int chunks = 0;
    uint64_t framesLost = 0;

    int msFor(uint64_t frames) const {
        return sampleRate ? static_cast<int>(frames * 1000 / sampleRate) : 0;
    }

    // One short chunk: `delivered` of `requested` frames; `detail` ends the first line.
    void note(size_t delivered, size_t requested, const char* detail);
    // A chunk without this kind of underflow.
    void close();
};

}  // namespace player
