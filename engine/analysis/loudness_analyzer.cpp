/*
 * Measures a track's loudness, peak, waveform and ramps in one pass over the decoded audio. Each
 * decoded chunk updates the sample peak, is resampled if the analysis rate differs from the
 * source's, and then feeds the ebur128 meter and the true-peak meter. Along the way a momentary
 * loudness is noted once per block, and after the last chunk that series is reduced to the
 * seekprint and searched for the ramps. The reducing functions work on plain vectors and touch no
 * decoder state.
 */
#include "engine/analysis/loudness_analyzer.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "engine/analysis/analysis_channel_map.h"
#include "engine/analysis/true_peak_meter.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/foundation/logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace player {

namespace {

constexpr const char* kTag = "LoudnessAnalyzer";

struct SwrFree {
    // swr_free wants the address of a pointer and nulls it; here that is the deleter's own copy,
    // which is enough because unique_ptr drops its pointer anyway.
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct Ebur128Free {
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

SpeakerPosition speakerOf(AVChannel channel) {
    switch (channel) {
        case AV_CHAN_FRONT_LEFT:
            return SpeakerPosition::FrontLeft;
        case AV_CHAN_FRONT_RIGHT:
            return SpeakerPosition::FrontRight;
        case AV_CHAN_FRONT_CENTER:
            return SpeakerPosition::FrontCenter;
        case AV_CHAN_BACK_LEFT:
            return SpeakerPosition::BackLeft;
        case AV_CHAN_BACK_RIGHT:
            return SpeakerPosition::BackRight;
        case AV_CHAN_NONE:
            return SpeakerPosition::Unknown;
        // Side and low-frequency channels land here and are then placed by position. In FFmpeg's
        // 5.1(side) order the side pair sits at 4 and 5 and so still becomes the surrounds, while
        // the low-frequency channel at 3 is unused.
        default:
            return SpeakerPosition::Other;
    }
}

int ebur128ChannelOf(LoudnessChannel c) {
    switch (c) {
        case LoudnessChannel::Left:
            return EBUR128_LEFT;
        case LoudnessChannel::Right:
            return EBUR128_RIGHT;
        case LoudnessChannel::Center:
            return EBUR128_CENTER;
        case LoudnessChannel::LeftSurround:
            return EBUR128_LEFT_SURROUND;
        case LoudnessChannel::RightSurround:
            return EBUR128_RIGHT_SURROUND;
        case LoudnessChannel::Unused:
            break;
    }
    return EBUR128_UNUSED;
}

// A channel layout that frees itself.
struct Layout {
    AVChannelLayout value{};
    explicit Layout(int channels) { av_channel_layout_default(&value, channels); }
    ~Layout() { av_channel_layout_uninit(&value); }
    // Not copyable, since a layout can own an allocated channel map that two destructors would
    // free twice.
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
};

}  // namespace

// Every early return hands back the untouched default result, with `valid` false; the flag is set
// only after all measures are in. Cancelling is noticed between chunks, not inside a decode call.
AnalysisResult LoudnessAnalyzer::analyzeFile(const std::string& path,
                                             const std::atomic<bool>& cancel) const {
    // FFmpeg's log level is left alone: it is process-wide, and the decoder's own messages
    // already go to the logger.
    AnalysisResult result;
    FFmpegDecoder decoder;
    if (!decoder.open(path)) {
        logWarn(kTag, "Failed to open: %s (%s)", path.c_str(), decoder.getLastError());
        return result;
    }
    const AudioFormat format = decoder.getFormat();
    const int sourceRate = static_cast<int>(format.sampleRate);
    const int channels = static_cast<int>(format.channels);
    if (sourceRate == 0 || channels == 0) {
        logWarn(kTag, "Invalid format: %d ch, %d Hz", channels, sourceRate);
        return result;
    }
    const int rate = analysisRate(sourceRate);
    const int block = blockFrames(rate);
    logInfo(kTag, "Analyzing: %s (%d Hz, %d ch \xe2\x86\x92 %d Hz, %d ch)", path.c_str(),
            sourceRate, channels, rate, channels);

    // A source at or under the measuring rate is measured as it is decoded.
    Layout layout(channels);
    // Stays null when the rates match; the later steps test it to choose between the direct and
    // the resampled path.
    std::unique_ptr<SwrContext, SwrFree> swr;
    if (rate != sourceRate) {
        SwrContext* rawSwr = nullptr;
        // Layout and sample format are the same on both sides, so only the rate changes and the
        // channel positions used for the meter below hold for the resampled audio too.
        if (swr_alloc_set_opts2(&rawSwr, &layout.value, AV_SAMPLE_FMT_FLT, rate, &layout.value,
                                AV_SAMPLE_FMT_FLT, sourceRate, 0, nullptr) < 0 ||
            !rawSwr) {
            swr_free(&rawSwr);
            logWarn(kTag, "Failed to create analysis resampler");
            return result;
        }
        swr.reset(rawSwr);
        if (swr_init(swr.get()) < 0) {
            logWarn(kTag, "Failed to init analysis resampler");
            return result;
        }
    }
    std::unique_ptr<ebur128_state, Ebur128Free> meter(
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                     EBUR128_MODE_M | EBUR128_MODE_I));
    if (!meter) {
        logWarn(kTag, "Failed to init ebur128");
        return result;
    }

    // The speakers come from the codec's own layout. Positions beyond what it reports, or all of
    // them without a codec context, are passed on as Unknown and get the default for their index.
    const AVCodecContext* codec = decoder.codecContext();
    const int reported = codec ? codec->ch_layout.nb_channels : 0;
    for (int p = 0; p < channels; ++p) {
        const SpeakerPosition speaker = p < reported
                                            ? speakerOf(av_channel_layout_channel_from_index(
                                                  &codec->ch_layout, static_cast<unsigned>(p)))
                                            : SpeakerPosition::Unknown;
        // Replaces the channel map that ebur128_init chose from the channel count alone. It must
        // be done before the first frames are added, as the weights apply while they are
        // processed.
        ebur128_set_channel(meter.get(), static_cast<unsigned>(p),
                            ebur128ChannelOf(loudnessChannelFor(speaker, p)));
    }

    std::vector<float> decoded(static_cast<size_t>(kDecodeFrames) * channels);
    std::vector<float> resampled(swr ? static_cast<size_t>(kResampleFrames) * channels : 0);
    std::vector<float> momentary;
    momentary.reserve(2048);
    float runningPeak = 0.0f;
    uint64_t totalFrames = 0;
    int blockAccumulator = 0;

    // Works on interleaved floats, hence a single plane each way. A null `in` makes swr_convert
    // hand out what it has buffered, and an error is folded into 0 frames, which callers skip.
    auto resample = [&](const float* in, int inFrames) -> int {
        const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(in)};
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(resampled.data())};
        const int got =
            swr_convert(swr.get(), outPlanes, kResampleFrames, in ? inPlanes : nullptr, inFrames);
        return got > 0 ? got : 0;
    };
    TruePeakMeter truePeak(channels);
    // Feeds both meters and notes the momentary loudness whenever a block's worth of frames has
    // come in. The remainder carries over: with a block of 1000 and 2500 new frames, two values
    // are pushed and 500 frames wait for the next call.
    auto measure = [&](const float* frames, int count) {
        ebur128_add_frames_float(meter.get(), frames, static_cast<size_t>(count));
        truePeak.add(frames, static_cast<size_t>(count));
        totalFrames += static_cast<uint64_t>(count);
        blockAccumulator += count;
        while (blockAccumulator >= block) {
            double value = 0;
            // Silence gives minus infinity with a success code, so such values do enter the series
            // and the functions reading it have to cope with them.
            if (ebur128_loudness_momentary(meter.get(), &value) == EBUR128_SUCCESS)
                momentary.push_back(static_cast<float>(value));
            blockAccumulator -= block;
        }
    };

    if (!cancel.load()) {
        for (;;) {
            const size_t frames = decoder.decode(decoded.data(), kDecodeFrames);
            if (frames == 0) break;
            const size_t samples = frames * static_cast<size_t>(channels);
            // The sample peak is taken before resampling, because lowering the rate removes high
            // frequencies and can flatten the peaks they form.
            for (size_t i = 0; i < samples; ++i)
                runningPeak = std::max(runningPeak, std::fabs(decoded[i]));
            if (!swr) {
                measure(decoded.data(), static_cast<int>(frames));
            } else {
                const int out = resample(decoded.data(), static_cast<int>(frames));
                if (out > 0) measure(resampled.data(), out);
            }
            if (cancel.load()) break;
        }
    }
    // Bypasses `measure` on purpose: the tail counts for loudness and true peak, but adds neither
    // a waveform value nor length to the duration.
    if (!cancel.load() && swr) {
        // What the resampler still holds is measured but adds no time.
        const int out = resample(nullptr, 0);
        if (out > 0) {
            ebur128_add_frames_float(meter.get(), resampled.data(), static_cast<size_t>(out));
            truePeak.add(resampled.data(), static_cast<size_t>(out));
        }
    }
    if (cancel.load()) {
        logInfo(kTag, "Analysis cancelled");
        return result;
    }

    double global = 0;
    if (ebur128_loudness_global(meter.get(), &global) != EBUR128_SUCCESS) global = -HUGE_VAL;
    result.lufs = static_cast<float>(global);
    // The larger of the decoded sample peak and the true peak counts. A linear 1.0 gives 0 dB and
    // 0.5 about -6 dB; zero has no logarithm and gets the fixed -100.
    const double peak = std::max(static_cast<double>(runningPeak), truePeak.peak());
    result.peak = peak > 0 ? static_cast<float>(20.0 * std::log10(peak)) : -100.0f;
    result.seekprint = subsampleWaveform(momentary, kSeekprintPoints);
    // Frames were counted at the analysis rate, so that is the divisor: 480000 frames at 48000 Hz
    // are 10 seconds.
    const float duration = static_cast<float>(static_cast<double>(totalFrames) / rate);
    extractRamps(momentary, kRampStepSeconds, duration, result.startRamp, result.endRamp);
    result.valid = true;
    logInfo(kTag, "Analysis complete: LUFS=%.1f peak=%.1f dBTP duration=%.1fs waveform=%d pts",
            result.lufs, result.peak, duration, static_cast<int>(momentary.size()));
    return result;
}

// Splits the values into `count` nearly equal runs and keeps the loudest of each, so short peaks
// survive. A series no longer than `count` is returned as it is.
std::vector<float> LoudnessAnalyzer::subsampleWaveform(const std::vector<float>& values,
                                                       size_t count) {
    const size_t n = values.size();
    if (n == 0 || count == 0) return {};
    if (count >= n) return values;
    std::vector<float> out(count);
    const float w = static_cast<float>(n) / static_cast<float>(count);
    for (size_t i = 0; i < count; ++i) {
        // With 5 values and a count of 2, w is 2.5 and the runs are [0, 2) and [2, 5): each starts
        // where the one before ended.
        const size_t from = static_cast<size_t>(std::floor(static_cast<float>(i) * w));
        const size_t to =
            std::min(n, static_cast<size_t>(std::floor(static_cast<float>(i + 1) * w)));
        // A run of nothing but minus infinity comes out as -200, a finite floor.
        float best = -200.0f;
        for (size_t j = from; j < to; ++j)
            if (values[j] > best) best = values[j];
        out[i] = best;
    }
    return out;
}

// Finds, for each threshold, the first and the last block that reaches it. A higher threshold is
// met by a subset of the blocks that meet a lower one, so the times in both ramps never decrease.
void LoudnessAnalyzer::extractRamps(const std::vector<float>& momentary, float blockSeconds,
                                    float durationSeconds, std::vector<RampPoint>& startRamp,
                                    std::vector<RampPoint>& endRamp) {
    startRamp.clear();
    endRamp.clear();
    // Written as a negation so that a NaN duration is turned away as well.
    if (!(durationSeconds > 0.0f) || momentary.empty()) return;
    constexpr size_t kCount = RAMP_THRESHOLDS.size();
    std::array<std::optional<RampPoint>, kCount> first{};
    std::array<std::optional<RampPoint>, kCount> last{};
    for (size_t i = 0; i < momentary.size(); ++i) {
        const float t = static_cast<float>(i) * blockSeconds;
        // Shifts the level to be relative to -15 LUFS: -14 becomes 1 and -21 becomes -6. Silence
        // is pinned to -51, which still reaches the -90 and -60 thresholds, so any block can start
        // or end a ramp.
        float level = momentary[i] + 15.0f;
        level = std::isfinite(level) ? std::clamp(level, -51.0f, 51.0f) : -51.0f;
        for (size_t k = 0; k < kCount; ++k) {
            if (level < RAMP_THRESHOLDS[k]) continue;
            if (!first[k]) first[k] = RampPoint{t, level};
            last[k] = RampPoint{t, level};
        }
    }
    // One block often answers several thresholds in a row. A track opening at level 1 reaches the
    // 13 thresholds from -90 to 0 in its first block, and they collapse into one point.
    auto append = [](std::vector<RampPoint>& ramp, RampPoint p) {
        if (!ramp.empty() && ramp.back().t == p.t && ramp.back().db == p.db) return;
        ramp.push_back(p);
    };
    for (size_t k = 0; k < kCount; ++k)
        if (first[k]) append(startRamp, *first[k]);
    // End times count backwards from the end of the track: a last block at 8.5 s of 10 s is stored
    // as 1.5.
    for (size_t k = 0; k < kCount; ++k)
        if (last[k]) append(endRamp, RampPoint{durationSeconds - last[k]->t, last[k]->db});
}

// Turns loudness levels into bar heights from 0 to 1, scaled to the loudest. Levels of -35 and
// below, minus infinity included, become 0, and 0 becomes 100 before the curves are applied.
std::vector<float> LoudnessAnalyzer::processSeekprintData(const std::vector<float>& levels) {
    std::vector<float> h;
    h.reserve(levels.size());
    for (float level : levels) h.push_back((std::max(level, -35.0f) + 35.0f) / 35.0f * 100.0f);
    if (h.empty()) return h;
    // Squares the height to widen the gap between loud and quiet: 100 becomes 150, but 50 only
    // 37.5.
    for (float& v : h) v = (v / 100.0f) * 1.5f * v;
    float m = std::max(0.0f, *std::max_element(h.begin(), h.end()));
    // When all heights are 0 the scaling is skipped, here and below, which avoids dividing by zero
    // and leaves a flat row of zeros.
    if (m > 0.0f)
        for (float& v : h) v *= 40.90909f / m;
    // Bends the curve once more before the final scaling. Levels 0 and -17.5, at a ratio of 4 to 1
    // after the squaring, end as 1 and about 0.19.
    for (float& v : h) v = std::pow(v, 1.2f) / 2.4f;
    m = std::max(0.0f, *std::max_element(h.begin(), h.end()));
    if (m > 0.0f)
        for (float& v : h) v /= m;
    return h;
}

}  // namespace player
