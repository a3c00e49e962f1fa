/*
 * Converts interleaved audio between sample rates and channel layouts through two libswresample
 * contexts that configure builds with the same settings. The 16-bit path has a context to itself,
 * while integer input bound for double output is scaled into a scratch vector and then takes the
 * double path. Each context buffers its own pending samples, so a stream has to stay on the path
 * it began on.
 */
#include "engine/audio/dsp/swr_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace player {

FFmpegResampler::~FFmpegResampler() { freeContexts(); }

void FFmpegResampler::freeContexts() {
    swr_free(&s16_);
    swr_free(&dbl_);
}

bool FFmpegResampler::configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate,
                                uint8_t outChannels, uint8_t sampleBits) {
    (void)sampleBits;
    freeContexts();
    configured_ = false;
    flushed_ = false;
    inRate_ = inRate;
    outRate_ = outRate;
    inChannels_ = inChannels;
    outChannels_ = outChannels;
    ratio_ = inRate ? static_cast<float>(outRate) / static_cast<float>(inRate) : 1.0f;
    // By now the old contexts are gone and configured_ is false, so after a zero rate or channel
    // count the convert and flush calls return 0 until a later configure succeeds.
    if (inRate == 0 || outRate == 0 || inChannels == 0 || outChannels == 0) return false;

    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    // The chain stops at the first failure, which can leave one context already allocated; the
    // failure branch below frees whatever exists.
    bool ok = swr_alloc_set_opts2(&s16_, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(outRate),
                                  &inLayout, AV_SAMPLE_FMT_S16, static_cast<int>(inRate), 0,
                                  nullptr) >= 0 &&
              swr_init(s16_) >= 0 &&
              swr_alloc_set_opts2(&dbl_, &outLayout, AV_SAMPLE_FMT_DBL, static_cast<int>(outRate),
                                  &inLayout, AV_SAMPLE_FMT_DBL, static_cast<int>(inRate), 0,
                                  nullptr) >= 0 &&
              swr_init(dbl_) >= 0;
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (!ok) {
        freeContexts();
        return false;
    }
    configured_ = true;
    return true;
}

size_t FFmpegResampler::process(const int16_t* in, size_t inFrames, int16_t* out,
                                size_t outCapacity) {
    if (!configured_) return 0;
    flushed_ = false;
    auto* o = reinterpret_cast<uint8_t*>(out);
    const auto* i = reinterpret_cast<const uint8_t*>(in);
    int n = swr_convert(s16_, &o, static_cast<int>(outCapacity), &i, static_cast<int>(inFrames));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t FFmpegResampler::processDouble(const double* in, size_t inFrames, double* out,
                                      size_t outCapacity) {
    if (!configured_) return 0;
    flushed_ = false;
    auto* o = reinterpret_cast<uint8_t*>(out);
    const auto* i = reinterpret_cast<const uint8_t*>(in);
    int n = swr_convert(dbl_, &o, static_cast<int>(outCapacity), &i, static_cast<int>(inFrames));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t FFmpegResampler::processToDouble(const int16_t* in, size_t inFrames, double* out,
                                        size_t outCapacity) {
    if (!configured_) return 0;
    const size_t samples = inFrames * inChannels_;
    if (intScratch_.size() < samples) intScratch_.resize(samples);
    // Scaling by 2^15 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (size_t k = 0; k < samples; ++k) intScratch_[k] = in[k] * (1.0 / 32768.0);
    return processDouble(intScratch_.data(), inFrames, out, outCapacity);
}

size_t FFmpegResampler::processToDouble32(const int32_t* in, size_t inFrames, double* out,
                                          size_t outCapacity) {
    if (!configured_) return 0;
    const size_t samples = inFrames * inChannels_;
    if (intScratch_.size() < samples) intScratch_.resize(samples);
    // A double holds a 32-bit integer exactly, so scaling by 2^31 loses no bits.
    for (size_t k = 0; k < samples; ++k) intScratch_[k] = in[k] * (1.0 / 2147483648.0);
    return processDouble(intScratch_.data(), inFrames, out, outCapacity);
}

size_t FFmpegResampler::flushDouble(double* out, size_t outCapacity) {
    if (!configured_ || flushed_) return 0;
    auto* o = reinterpret_cast<uint8_t*>(out);
    // Null input tells the library that the stream has ended, so it releases what it still holds.
    // With room for 512 frames and 700 pending, successive calls give 512, then 188, then 0.
    int n = swr_convert(dbl_, &o, static_cast<int>(outCapacity), nullptr, 0);
    // A drain that filled the room may have more behind it: the next call goes on with it.
    if (n < 0 || static_cast<size_t>(n) < outCapacity) flushed_ = true;
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void FFmpegResampler::reset() {
    if (!configured_) return;
    // Rebuilding both contexts drops the samples they had buffered. The 32 has no effect, since
    // configure ignores sampleBits.
    configure(inRate_, inChannels_, outRate_, outChannels_, 32);
}

}  // namespace player
