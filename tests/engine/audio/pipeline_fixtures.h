#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/standin.h"

// Tracks the pipeline tests generate and the loopback server that serves them.
namespace rtest {

struct Track {
    std::string name;  // file name, also the last part of its URL
    uint32_t rate = 0;
    size_t frames = 0;
    std::vector<int16_t> pcm;  // interleaved stereo, what the FLAC file holds
    size_t bytes = 0;          // the FLAC file's size
    // The decoded value of one sample, as the pipeline's float output carries it.
    float sample(size_t frame, unsigned channel) const {
        return static_cast<float>(pcm[frame * 2 + channel] / 32768.0);
    }
};

// Writes `name` (a FLAC file of a tone per channel with a little noise) into `dir`
// with the flac tool. False when the tool failed.
bool makeFlacTrack(const std::string& dir, const std::string& name, size_t frames, uint32_t rate,
                   Track& out);

// A stand-in route module that serves the files of `dir` as GET /files/<name>, with byte
// ranges, through the stand-in's shaping (throttle, drop_at).
std::string writeFilesModule(const std::string& dir);

// What the mixer gets of a file: its frames decoded by the player's own decoder stream and
// chain (widening, resampling at `quality` to `mixerRate`), as the floats a float device is
// handed. Empty when the file does not open or the stream never ends.
std::vector<float> decodeThroughChain(const std::string& path, uint32_t mixerRate,
                                      uint8_t quality = 1);

// The interleaved samples of a 32-bit float WAV file (the virtual device's capture) and its
// channel count; empty when it is not one.
std::vector<float> readFloatWav(const std::string& path, unsigned& channels);

// Where `expected` (interleaved stereo) starts in `heard`: the first frame at which its first
// frames follow exactly; npos when they never do.
size_t findStart(const std::vector<float>& heard, const std::vector<float>& expected);

}  // namespace rtest
