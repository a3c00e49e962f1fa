/*
 * Collects stereo samples in a staging buffer and, on each analyze call, turns what is staged into
 * waveforms, spectra and band levels in the shared frame member. The order inside analyze matters:
 * the waveform is filled and quantised, alignWaves shifts it to match the previous frame,
 * performFFT reads the shifted waveform, and computeBands sums the resulting spectrum. With
 * nothing staged, the old waveform fades and the bands are computed from an empty spectrum.
 * Averages and alignment history carry over between calls until resetState.
 */
#include "visualizer/engine/audio_analyzer.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace visualizer {

namespace {

constexpr float kStarveDecay = 0.85f;
// The waveform length less the alignment space (576 - 96), so the compared window fits at each
// offset searched.
constexpr int kComparedSamples = 480;
constexpr int kAlignSpace = 96;

// 0.9^30, 0.992^30 (the long average's warm-up and settled per-frame rates at 30 fps) and
// 0.2^30, 0.5^30 (the short average's rising and falling rates).
constexpr float kLongRateWarm = 0.042391125f;
constexpr float kLongRate = 0.78586864f;
constexpr float kShortRateRise = 1.0737423e-21f;
constexpr float kShortRateFall = 9.3132257e-10f;

struct BandRange {
    int first;
    int last;
};
// Inclusive spectrum bins. A bin of the 1024-point transform is about 43 Hz wide, so the bands
// reach roughly 172 Hz, 3.9 kHz and 19.9 kHz; bins from 464 up feed no band.
constexpr BandRange kBands[3] = {{0, 4}, {5, 91}, {92, 463}};

int levelSamples(int level) { return kWaveformSamples >> level; }
int levelSpace(int level) { return kAlignSpace >> level; }

}  // namespace

AudioAnalyzer::AudioAnalyzer() = default;

// count is in floats, not pairs; an odd last float enters the statistics but is not staged. On
// overflow the oldest pairs give way to the newest.
void AudioAnalyzer::pushSamples(const float* interleaved, std::size_t count) {
    if (interleaved == nullptr || count < 2) return;
    std::lock_guard<std::mutex> lock(stagingMutex_);
    std::size_t pairs = count / 2;
    const float* source = interleaved;
    if (count >= 2 * kStagingPairs) {
        source = interleaved + 2 * (pairs - kStagingPairs);
        pairs = kStagingPairs;
        stagedCount_ = 0;
    } else if (stagedCount_ + pairs > kStagingPairs) {
        // With 16000 pairs staged and 1000 arriving, 616 are dropped and 15384 move to the front,
        // leaving exactly enough room. The ranges can overlap, hence memmove.
        const std::size_t drop = stagedCount_ + pairs - kStagingPairs;
        std::memmove(stagedLeft_.data(), stagedLeft_.data() + drop,
                     (stagedCount_ - drop) * sizeof(float));
        std::memmove(stagedRight_.data(), stagedRight_.data() + drop,
                     (stagedCount_ - drop) * sizeof(float));
        stagedCount_ -= drop;
    }
    for (std::size_t i = 0; i < pairs; ++i) {
        stagedLeft_[stagedCount_ + i] = source[2 * i];
        stagedRight_[stagedCount_ + i] = source[2 * i + 1];
    }
    stagedCount_ += pairs;
    pushCalls += 1;
    pushedFloats += count;
    float peak = tapPeak;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(interleaved[i]));
    tapPeak = peak;
}

std::size_t AudioAnalyzer::stagedPairs() {
    std::lock_guard<std::mutex> lock(stagingMutex_);
    return stagedCount_;
}

// The input rate and the alignment weights keep their values; the weights depend on constants
// alone.
void AudioAnalyzer::resetState() {
    {
        std::lock_guard<std::mutex> lock(stagingMutex_);
        stagedCount_ = 0;
    }
    frame = AudioFrame{};
    pushCalls = 0;
    pushedFloats = 0;
    tapPeak = 0.0f;
    analyzedFrames = starvedFrames = 0;
    analyzedSamples = 0;
    immediate = shortAverage = longAverage = {};
    audioFrames = bandFrames = 0;
    fps = 30.0f;
    alignOffset = lastAlignOffset = {};
    previousWaveform_ = {};
    resampler_.reset(kAnalysisRate, kAnalysisRate);
}

const AudioFrame& AudioAnalyzer::analyze(float framesPerSecond) {
    std::size_t pairs = 0;
    {
        std::lock_guard<std::mutex> lock(stagingMutex_);
        pairs = stagedCount_;
        // Copying out under the lock lets the resampling and the transform run without blocking
        // pushSamples.
        std::copy_n(stagedLeft_.begin(), pairs, workLeft_.begin());
        std::copy_n(stagedRight_.begin(), pairs, workRight_.begin());
        stagedCount_ = 0;
    }
    analyzedFrames += 1;
    analyzedSamples += pairs;
    fps = framesPerSecond;
    if (pairs == 0) {
        starvedFrames += 1;
        for (auto& channel : frame.waveform) {
            for (float& value : channel) value *= kStarveDecay;
        }
        for (auto& channel : frame.spectrum) channel.fill(0.0f);
        computeBands(false);
    } else {
        const int rate = inputSampleRate > 0 ? inputSampleRate : kAnalysisRate;
        // 800 pairs at 48000 Hz give 735 samples. The extra kMaxBlock added below leaves room for
        // output the converters held back from earlier blocks.
        const std::size_t expected = static_cast<std::size_t>(
            std::ceil(static_cast<double>(pairs) * kAnalysisRate / static_cast<double>(rate)));
        const float* left = workLeft_.data();
        const float* right = workRight_.data();
        std::size_t out = pairs;
        if (rate == kAnalysisRate) {
            resampler_.reset(kAnalysisRate, kAnalysisRate);
        } else {
            resampledLeft_.resize(expected + AnalysisResampler::kMaxBlock);
            resampledRight_.resize(expected + AnalysisResampler::kMaxBlock);
            out = resampler_.processWithSoxr(left, right, pairs, rate, kAnalysisRate,
                                             resampledLeft_.data(), resampledRight_.data(),
                                             expected + AnalysisResampler::kMaxBlock);
            left = resampledLeft_.data();
            right = resampledRight_.data();
        }
        const float* sources[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            auto& wave = frame.waveform[static_cast<std::size_t>(c)];
            if (out >= static_cast<std::size_t>(kWaveformSamples)) {
                std::copy_n(sources[c] + (out - kWaveformSamples), kWaveformSamples, wave.begin());
            } else if (out > 0) {
                std::copy(wave.begin() + static_cast<std::ptrdiff_t>(out), wave.end(),
                          wave.begin());
                std::copy_n(sources[c], out, wave.end() - static_cast<std::ptrdiff_t>(out));
            }
            for (float& value : wave) {
                // Rounds to steps of 1/128 within the signed 8-bit range, so 1.0 becomes 127/128
                // while -1.0 stays.
                value = std::clamp(std::nearbyint(value * 128.0f), -128.0f, 127.0f) / 128.0f;
            }
        }
        alignWaves();
        performFFT(frame.waveform[0].data(), frame.waveform[1].data(), kWaveformSamples);
        computeBands(true);
    }
    frame.vol = (frame.bass + frame.mid + frame.treb) / 3.0f;
    frame.vol_att = (frame.bass_att + frame.mid_att + frame.treb_att) / 3.0f;
    return frame;
}

// Sums each band's magnitudes, averaged over both channels, and divides by the band's long
// average, so 1.0 means as loud as usual. On a starved frame hasAudio is false: the short averages
// still decay, but the long averages and the warm-up count stand still.
void AudioAnalyzer::computeBands(bool hasAudio) {
    for (int b = 0; b < 3; ++b) {
        float sum = 0.0f;
        for (int k = kBands[b].first; k <= kBands[b].last; ++k) {
            sum += 128.0f *
                   (frame.spectrum[0][static_cast<std::size_t>(k)] +
                    frame.spectrum[1][static_cast<std::size_t>(k)]) /
                   2.0f;
        }
        immediate[static_cast<std::size_t>(b)] = sum;
    }
    // Raising the stored rates to the frame time gives the per-frame rate: 0.2^30 becomes 0.2 at
    // 30 fps and about 0.447 at 60. The clamp keeps a zero frame rate from dividing by zero.
    const float e = 1.0f / std::clamp(fps, 1.0f, 240.0f);
    const bool warm = hasAudio && audioFrames < kWarmUpFrames;
    const float longRate = std::pow(audioFrames < kWarmUpFrames ? kLongRateWarm : kLongRate, e);
    float levels[3];
    float att[3];
    for (std::size_t b = 0; b < 3; ++b) {
        // Rises faster than it falls: at 30 fps an average of 1 meeting 2 goes to 1.8, while 2
        // meeting 1 goes to 1.5.
        const float r =
            std::pow(immediate[b] > shortAverage[b] ? kShortRateRise : kShortRateFall, e);
        shortAverage[b] = shortAverage[b] * r + immediate[b] * (1.0f - r);
        // Near-silence, at or below 1 % of the long average, is left out, so a pause does not
        // lower the reference and make the next sound read too loud.
        if (hasAudio && immediate[b] > 0.01f * longAverage[b]) {
            longAverage[b] = longAverage[b] * longRate + immediate[b] * (1.0f - longRate);
        }
        // Without a usable reference the level is a neutral 1, which also avoids dividing by zero.
        if (std::fabs(longAverage[b]) < 0.001f) {
            levels[b] = att[b] = 1.0f;
        } else {
            levels[b] = immediate[b] / longAverage[b];
            att[b] = shortAverage[b] / longAverage[b];
        }
        if (warm) levels[b] = att[b] = 1.0f;
        levels[b] = std::min(4.0f, levels[b]);
        att[b] = std::min(4.0f, att[b]);
    }
    frame.bass = levels[0];
    frame.mid = levels[1];
    frame.treb = levels[2];
    frame.bass_att = att[0];
    frame.mid_att = att[1];
    frame.treb_att = att[2];
    if (hasAudio) audioFrames += 1;
    bandFrames += 1;
    // Clears only the statistics; audioFrames and bandFrames keep counting, because the warm-up
    // and this test depend on them.
    if (bandFrames % kStatisticsWindow == 0) {
        analyzedSamples = 0;
        pushCalls = 0;
        pushedFloats = 0;
        tapPeak = 0.0f;
        analyzedFrames = 0;
        starvedFrames = 0;
    }
}

// Finds, per channel, the shift from 0 to 95 samples at which the new waveform best matches the
// window chosen last frame, so a steady tone appears to stand still. The search goes from the
// coarsest of six levels, each half the resolution of the one before, to full resolution, which
// avoids trying all 96 shifts at full length.
void AudioAnalyzer::alignWaves() {
    if (!alignWeightsReady_) {
        for (int l = 0; l < kAlignLevels; ++l) {
            const int compared = levelSamples(l) - levelSpace(l);
            auto& weights = alignWeights_[static_cast<std::size_t>(l)];
            int first = compared;
            int last = -1;
            for (int i = 0; i < compared; ++i) {
                float w = static_cast<float>(i < compared / 2 ? i : compared - 1 - i) * 2.0f /
                          static_cast<float>(compared);
                // Steepens the triangle to 5w - 3.2: up to 0.64 the clamp gives 0, from 0.84 it
                // gives 1. At level 0 only samples 154 to 325 have weight, and the stored range
                // lets the search skip the rest.
                w = (w - 0.8f) * 5.0f + 0.8f;
                w = std::clamp(w, 0.0f, 1.0f);
                weights[static_cast<std::size_t>(i)] = w;
                if (w != 0.0f) {
                    first = std::min(first, i);
                    last = i;
                }
            }
            alignFirstWeight_[static_cast<std::size_t>(l)] = first;
            alignLastWeight_[static_cast<std::size_t>(l)] = last;
        }
        alignWeightsReady_ = true;
    }
    std::array<int, 2> offsets{};
    float fresh[kAlignLevels][kWaveformSamples];
    float old[kAlignLevels][kComparedSamples];
    for (std::size_t c = 0; c < 2; ++c) {
        std::copy(frame.waveform[c].begin(), frame.waveform[c].end(), fresh[0]);
        const int previous = std::clamp(alignOffset[c], 0, kAlignSpace);
        // previousWaveform_ is unshifted, so last frame's offset picks out the window kept then.
        // Even at the largest clamped offset, 96 + 480 ends at 576.
        std::copy_n(previousWaveform_[c].begin() + previous, kComparedSamples, old[0]);
        for (int l = 1; l < kAlignLevels; ++l) {
            for (int i = 0; i < levelSamples(l); ++i) {
                fresh[l][i] = 0.5f * (fresh[l - 1][2 * i] + fresh[l - 1][2 * i + 1]);
            }
            for (int i = 0; i < levelSamples(l) - levelSpace(l); ++i) {
                old[l][i] = 0.5f * (old[l - 1][2 * i] + old[l - 1][2 * i + 1]);
            }
        }
        int from = 0;
        int to = levelSpace(kAlignLevels - 1);
        int best = 0;
        for (int l = kAlignLevels - 1; l >= 0; --l) {
            const auto& weights = alignWeights_[static_cast<std::size_t>(l)];
            const int first = alignFirstWeight_[static_cast<std::size_t>(l)];
            const int last = alignLastWeight_[static_cast<std::size_t>(l)];
            best = from;
            float bestError = 0.0f;
            bool haveBest = false;
            for (int n = from; n < to; ++n) {
                float error = 0.0f;
                for (int i = first; i <= last; ++i) {
                    error += std::fabs((fresh[l][i + n] - old[l][i]) *
                                       weights[static_cast<std::size_t>(i)]);
                }
                // The strict comparison keeps the smallest shift on a tie, so silence yields 0.
                if (!haveBest || error < bestError) {
                    bestError = error;
                    best = n;
                    haveBest = true;
                }
            }
            if (l > 0) {
                // One step here is two at the finer level: best 1 leads to trying 1 to 4, as the
                // upper bound is exclusive.
                from = std::max(2 * best - 1, 0);
                to = std::min(2 * best + 3, levelSpace(l - 1));
            }
        }
        offsets[c] = best;
    }
    // Must be saved before the shift below, because the next call applies alignOffset to the
    // unshifted data.
    previousWaveform_ = frame.waveform;
    alignOffset = offsets;
    lastAlignOffset = offsets;
    for (std::size_t c = 0; c < 2; ++c) {
        const int offset = offsets[c];
        if (offset <= 0) continue;
        auto& wave = frame.waveform[c];
        std::copy_n(wave.begin() + offset, kComparedSamples, wave.begin());
        std::fill(wave.begin() + kComparedSamples, wave.end(), 0.0f);
    }
}

AvTxAudioAnalyzer::AvTxAudioAnalyzer() {
    constexpr double kTwoPi = 6.283185307179586;
    for (int i = 0; i < kFftSize; ++i) {
        // The Hann window spans the 576 waveform samples; the rest of the 1024 inputs stays zero.
        window_[static_cast<std::size_t>(i)] =
            i < kWaveformSamples
                ? static_cast<float>(0.5 * (1.0 - std::cos(kTwoPi * i / kWaveformSamples)))
                : 0.0f;
    }
    for (int k = 0; k < kSpectrumBins; ++k) {
        // The gain is 0 at bin 0, about 0.0139 at bin 256 and 0.125 at bin 511; stopping there
        // keeps the logarithm's argument above zero.
        equalize_[static_cast<std::size_t>(k)] = static_cast<float>(
            -0.02 * std::log(static_cast<double>(kSpectrumBins - k) / kSpectrumBins));
    }
    const float scale = 1.0f;
    av_tx_fn function = nullptr;
    // A null tx_ marks the failure and makes performFFT write zero spectra.
    if (av_tx_init(&tx_, &function, AV_TX_FLOAT_FFT, 0, kFftSize, &scale, 0) < 0) {
        tx_ = nullptr;
    }
    txFunction_ = function;
}

AvTxAudioAnalyzer::~AvTxAudioAnalyzer() { av_tx_uninit(&tx_); }

// Both channels pass through the same member buffers in turn, so calls on one object must not
// overlap.
void AvTxAudioAnalyzer::performFFT(const float* left, const float* right, std::size_t count) {
    const float* channels[2] = {left, right};
    for (std::size_t c = 0; c < 2; ++c) {
        auto& spectrum = frame.spectrum[c];
        if (tx_ == nullptr || txFunction_ == nullptr) {
            spectrum.fill(0.0f);
            continue;
        }
        float buffer[kFftSize] = {};
        const std::size_t m = std::min<std::size_t>(count, kFftSize);
        std::copy_n(channels[c] + (count - m), m, buffer);
        // Runs backwards so that buffer[j - 1] is still unsmoothed; forwards, each average would
        // feed the next. Sample 0 has no predecessor and stays.
        for (std::size_t j = m > 0 ? m - 1 : 0; j >= 1; --j) {
            buffer[j] = (buffer[j] + buffer[j - 1]) / 2.0f;
        }
        for (int i = 0; i < kFftSize; ++i) {
            in_[2 * static_cast<std::size_t>(i)] = buffer[i] * window_[static_cast<std::size_t>(i)];
            in_[2 * static_cast<std::size_t>(i) + 1] = 0.0f;
        }
        txFunction_(tx_, out_.data(), in_.data(), static_cast<std::ptrdiff_t>(2 * sizeof(float)));
        // With real input the upper half of the transform mirrors the lower, so the first 512
        // outputs suffice.
        for (int k = 0; k < kSpectrumBins; ++k) {
            const float re = out_[2 * static_cast<std::size_t>(k)];
            const float im = out_[2 * static_cast<std::size_t>(k) + 1];
            spectrum[static_cast<std::size_t>(k)] =
                std::sqrt(re * re + im * im) * equalize_[static_cast<std::size_t>(k)];
        }
    }
}

}  // namespace visualizer
