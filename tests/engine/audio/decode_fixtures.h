#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Audio the decode tests generate and the measurements they make on what comes back.
namespace dtest {

constexpr uint32_t kRate = 44100;
// Each channel's tone: channel c plays toneHz(c), a different one for each channel.
constexpr double kToneHz[4] = {440.0, 1000.0, 2500.0, 700.0};
constexpr double toneHz(int channel) { return kToneHz[channel % 4] + 150.0 * (channel / 4); }
constexpr double kToneAmplitude = 0.4;

// Interleaved 16-bit PCM: a tone per channel plus a little deterministic noise, so that a
// lossless codec has real work to do and any misplaced sample shows.
std::vector<int16_t> makePcm(size_t frames, int channels, uint32_t rate = kRate);

// A canonical 16-bit PCM WAV file.
bool writeWav(const std::string& path, const std::vector<int16_t>& pcm, int channels,
              uint32_t rate);

// A DSF file (DSD64, 1-bit LSB-first, 4096-byte blocks per channel) of a sine per channel
// through a second-order sigma-delta modulator.
bool writeDsf(const std::string& path, int channels, double seconds, double toneHz,
              double amplitude);

// Runs the ffmpeg command line: ffmpeg -v error -y -i <in> <args> <out>.
bool ffmpegConvert(const std::string& in, const std::string& args, const std::string& out);
// Runs ffmpeg -v error -y <args>.
bool ffmpegRun(const std::string& args);

struct ToneFit {
    double amplitude = 0;
    double phase = 0;       // of a sine: 0 when the tone starts at sample 0 with phase 0
    double residualDb = 0;  // residual energy relative to the tone's, in dB
};
// Least-squares fit of a sine at a known frequency over frames [begin, end) of one channel.
ToneFit fitTone(const float* interleaved, int channels, int channel, size_t begin, size_t end,
                double hz, double rate);

}  // namespace dtest
