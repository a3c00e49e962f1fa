#include "engine/audio/dsp/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr const char* kTag = "soxr";

// How far a converter reaches depends only on its settings, and measuring it costs a few
// converters' work: every track of a gapless run at one rate would measure it again. The
// settings measured last are kept, for any thread.
struct KnownReach {
    uint32_t inRate, outRate;
    unsigned channels;
    uint8_t quality;
    uint64_t reach;
};
constexpr size_t kKnownReaches = 16;
std::mutex gKnownReachLock;
std::vector<KnownReach> gKnownReaches;  // newest last

uint64_t knownReach(uint32_t inRate, uint32_t outRate, unsigned channels, uint8_t quality) {
    std::lock_guard<std::mutex> lock(gKnownReachLock);
    for (const auto& k : gKnownReaches)
        if (k.inRate == inRate && k.outRate == outRate && k.channels == channels &&
            k.quality == quality)
            return k.reach;
    return 0;
}

void rememberReach(const KnownReach& known) {
    std::lock_guard<std::mutex> lock(gKnownReachLock);
    if (gKnownReaches.size() >= kKnownReaches) gKnownReaches.erase(gKnownReaches.begin());
    gKnownReaches.push_back(known);
}

// min/max rather than nested tests, so that the copy out of the store vectorises.
inline double clampUnit(double v) { return std::min(std::max(v, -1.0), 1.0); }

inline double toDouble(int16_t v) { return v * (1.0 / 32768.0); }
inline double toDouble(int32_t v) { return v * (1.0 / 2147483648.0); }
inline double toDouble(float v) { return v; }
inline double toDouble(double v) { return v; }

template <typename Out>
inline Out fromDouble(double v);
template <>
inline int16_t fromDouble<int16_t>(double v) {
    return static_cast<int16_t>(clampUnit(v) * 32767.0);
}
template <>
inline float fromDouble<float>(double v) {
    return static_cast<float>(clampUnit(v));
}
template <>
inline double fromDouble<double>(double v) {
    return clampUnit(v);
}

}  // namespace

void SoxrResampler::SoxrDeleter::operator()(soxr* s) const { soxr_delete(s); }

SoxrResampler::QualityDesign SoxrResampler::design(uint8_t quality) {
    switch (quality) {
        case 1:
            return {0.02, 136.45};
        case 2:
            return {0.02, 180.15};
        default:
            return {0.04, 109.0};
    }
}

SoxrResampler::SoxrResampler(uint8_t quality) : quality_(quality) {}

SoxrResampler::~SoxrResampler() = default;

soxr* SoxrResampler::createSoxr(uint32_t inRate, uint32_t outRate, unsigned channels,
                                uint8_t quality, const char** error) {
    const QualityDesign d = design(quality);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    q.precision = d.attenuationDb / 6.02;
    q.passband_end = 1.0 - d.transitionBand;
    q.stopband_begin = 1.0;
    q.phase_response = 50;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(inRate, outRate, channels, &err, &io, &q, &rt);
    if (!s || err) {
        if (s) soxr_delete(s);
        if (error) *error = err ? err : "unknown";
        return nullptr;
    }
    return s;
}

SoxrResampler::Converter SoxrResampler::makeConverter() const {
    const char* err = nullptr;
    soxr* s = createSoxr(inRate_, outRate_, outChannels_, quality_, &err);
    if (!s) logError(kTag, "Failed to create converter %u->%u Hz: %s", inRate_, outRate_, err);
    return Converter(s);
}

bool SoxrResampler::configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate,
                              uint8_t outChannels, uint8_t sampleBits) {
    converter_.reset();
    configured_ = false;
    clearRun();
    reach_ = 0;
    inRate_ = inRate;
    outRate_ = outRate;
    inChannels_ = inChannels;
    outChannels_ = outChannels;
    sampleBits_ = sampleBits;
    ratio_ = inRate ? static_cast<float>(outRate) / static_cast<float>(inRate) : 1.0f;
    if (inRate == 0 || outRate == 0 || outChannels == 0) return false;
    converter_ = makeConverter();
    if (!converter_) return false;
    // A block's output stays within kMaxBlockOutput: at a large ratio (a few hertz up to a
    // few hundred kilohertz) a block of kMaxBlock frames would make gigabytes.
    const double ratio = static_cast<double>(outRate) / static_cast<double>(inRate);
    maxBlock_ = std::max<size_t>(
        1, std::min<size_t>(kMaxBlock, static_cast<size_t>(kMaxBlockOutput / ratio)));
    // soxr releases its output in bursts of its own block size, larger than one block's
    // share: what does not fit the caller's room waits here for the next call. Room for a
    // few blocks' output.
    storeFrames_ = static_cast<size_t>(std::ceil(maxBlock_ * ratio)) * 4 + 16384;
    if (!scratch_.assign(kMaxBlock * outChannels) || !store_.assign(storeFrames_ * outChannels)) {
        logError(kTag, "Failed to allocate converter buffers %u->%u Hz", inRate, outRate);
        converter_.reset();
        return false;
    }
    configured_ = true;
    return true;
}

bool SoxrResampler::reserveHeld(size_t frames) {
    if (!configured_) return false;
    const double ratio = static_cast<double>(outRate_) / static_cast<double>(inRate_);
    const size_t want = static_cast<size_t>(std::ceil(maxBlock_ * ratio)) * 4 + 16384 + frames;
    if (want <= storeFrames_) return true;
    platform::ZeroedBuffer<double> bigger;
    if (!bigger.assign(want * outChannels_)) return false;
    std::copy(store_.data(), store_.data() + heldFrames_ * outChannels_, bigger.data());
    store_ = std::move(bigger);
    storeFrames_ = want;
    return true;
}

void SoxrResampler::clearRun() {
    heldFrames_ = 0;
    fed_ = 0;
    produced_ = 0;
    end_ = End::None;
    bodyOwed_ = 0;
    tailOwed_ = 0;
    tailFrames_ = 0;
    silenceFed_ = 0;
    silenceLimit_ = 0;
}

template <typename Out>
Out SoxrResampler::toOutput(double v) const {
    if constexpr (std::is_same_v<Out, int16_t>) {
        return fromDouble<int16_t>(v);
    } else {
        return static_cast<Out>(clamp_ ? clampUnit(v) : v);
    }
}

SoxrResampler::Run SoxrResampler::runConverter(const double* in, size_t frames, double* direct,
                                               size_t directFrames, size_t& directDone) {
    soxr* s = converter_.get();
    const size_t channels = outChannels_;
    Run run;
    double sink[256];
    const size_t sinkFrames = sizeof(sink) / sizeof(sink[0]) / channels;
    for (;;) {
        // Straight into the caller's output while it has room and nothing is held before
        // it, which saves a copy of every frame in steady play.
        const bool toCaller = direct && directDone < directFrames;
        const bool room = heldFrames_ < storeFrames_;
        double* dst = toCaller ? direct + directDone * channels
                      : room   ? store_.data() + heldFrames_ * channels
                               : sink;
        const size_t cap = toCaller ? directFrames - directDone
                           : room   ? storeFrames_ - heldFrames_
                                    : sinkFrames;
        size_t idone = 0;
        size_t odone = 0;
        soxr_process(s, in + run.consumed * channels, frames - run.consumed, &idone, dst, cap,
                     &odone);
        run.consumed += idone;
        run.produced += odone;
        if (toCaller) {
            directDone += odone;
        } else if (room) {
            heldFrames_ += odone;
        } else {
            run.lost += odone;
        }
        if (run.consumed >= frames && odone < cap) break;
        if (idone == 0 && odone == 0) break;
    }
    fed_ += run.consumed;
    produced_ += run.produced;
    return run;
}

template <typename Out>
size_t SoxrResampler::deliver(Out* out, size_t outCapacity) {
    const size_t channels = outChannels_;
    const size_t give = std::min(heldFrames_, outCapacity);
    const double* store = store_.data();
    const size_t samples = give * channels;
    for (size_t i = 0; i < samples; ++i) out[i] = toOutput<Out>(store[i]);
    if (give < heldFrames_)
        std::memmove(store_.data(), store + samples,
                     (heldFrames_ - give) * channels * sizeof(double));
    heldFrames_ -= give;
    return give;
}

void SoxrResampler::noteTruncation(size_t produced, size_t fit) {
    ++truncations_;
    if (truncations_ <= kMaxTruncationWarnings) {
        logWarn(kTag, "Output truncated: %d frames produced, %d fit (ratio %.2f)",
                static_cast<int>(produced), static_cast<int>(fit), static_cast<double>(ratio_));
    }
}

template <typename In, typename Out>
size_t SoxrResampler::convert(const In* in, size_t inFrames, Out* out, size_t outCapacity) {
    if (inFrames == 0 || !configured_ || !converter_ || outChannels_ == 0) return 0;
    if (end_ != End::None) {
        // New input after a drain starts a fresh signal.
        soxr_clear(converter_.get());
        clearRun();
    }
    const size_t n = std::min(inFrames, maxBlock_);
    const size_t channels = outChannels_;
    const double* block = nullptr;
    if constexpr (std::is_same_v<In, double>) {
        // Interleaved doubles of every channel already: soxr reads them where they are.
        if (inChannels_ == outChannels_) block = in;
    }
    if (!block) {
        const size_t inStride = inChannels_ ? inChannels_ : 1;
        double* scratch = scratch_.data();
        if (inChannels_ == outChannels_) {
            for (size_t i = 0; i < n * channels; ++i) scratch[i] = toDouble(in[i]);
        } else {
            for (size_t i = 0; i < n; ++i)
                for (size_t c = 0; c < channels; ++c)
                    scratch[i * channels + c] =
                        toDouble(in[i * inStride + (c < inChannels_ ? c : 0)]);
        }
        block = scratch;
    }
    // Doubles out: soxr may write them where they go, clamped in place after.
    double* direct = nullptr;
    if constexpr (std::is_same_v<Out, double>) {
        if (heldFrames_ == 0) direct = out;
    }
    size_t directDone = 0;
    const size_t lost = runConverter(block, n, direct, direct ? outCapacity : 0, directDone).lost;
    if constexpr (std::is_same_v<Out, double>) {
        if (clamp_)
            for (size_t i = 0; i < directDone * channels; ++i) out[i] = clampUnit(out[i]);
    }
    const size_t given =
        directDone + deliver(out + directDone * channels, outCapacity - directDone);
    if (lost > 0) noteTruncation(lost + heldFrames_ + given, given + heldFrames_);
    return given;
}

template <typename Out>
size_t SoxrResampler::pumpSilence(Out* out, size_t outCapacity, uint64_t& owed) {
    // soxr's own end of input (a null input) pushes its zeros through in one piece, which
    // grows a buffer of each channel's stages from 80 to 144 KiB at 44.1 -> 48 kHz, quality
    // 1: memory resident from the end of every track on. The same zeros go in here as
    // ordinary input, in blocks smaller than a chain's, out of the input scratch, and the
    // output stops where soxr's flush would end it, after the frames its input counts:
    // sample for sample what the flush gives.
    static_assert(kDrainBlock <= kMaxBlock, "the zeros come out of the input scratch");
    soxr* s = converter_.get();
    const size_t channels = outChannels_;
    const double* zeros = scratch_.data();
    size_t given = deliver(out, outCapacity);
    while (given < outCapacity && owed > 0) {
        if (silenceFed_ > silenceLimit_) {
            // The converter stopped giving what its input owes: what is missing is cut,
            // rather than silence fed for ever.
            noteTruncation(static_cast<size_t>(owed), 0);
            owed = 0;
            break;
        }
        double* direct = nullptr;
        if constexpr (std::is_same_v<Out, double>) {
            if (heldFrames_ == 0) direct = out + given * channels;
        }
        double* dst = direct ? direct : store_.data() + heldFrames_ * channels;
        const size_t room = direct ? outCapacity - given : storeFrames_ - heldFrames_;
        const size_t cap = static_cast<size_t>(std::min<uint64_t>(room, owed));
        size_t idone = 0;
        size_t odone = 0;
        soxr_process(s, zeros, kDrainBlock, &idone, dst, cap, &odone);
        silenceFed_ = odone > 0 ? 0 : silenceFed_ + idone;
        owed -= odone;
        produced_ += odone;
        if (direct) {
            if (clamp_)
                for (size_t i = 0; i < odone * channels; ++i) direct[i] = clampUnit(direct[i]);
            given += odone;
        } else {
            heldFrames_ += odone;
            given += deliver(out + given * channels, outCapacity - given);
        }
        // Neither input taken nor output given: nothing more will come.
        if (idone == 0 && odone == 0) silenceFed_ = silenceLimit_ + 1;
    }
    return given;
}

template <typename Out>
size_t SoxrResampler::drain(Out* out, size_t outCapacity) {
    if (!configured_ || !converter_ || outCapacity == 0) return 0;
    if (end_ == End::None) {
        end_ = End::Body;
        // What soxr's flush would give: the input's whole length at the output rate, less
        // what has come out already. The tail past it spans at least the converter's delay,
        // which is at least its reach.
        const uint64_t total = framesFor(inRate_, outRate_, fed_);
        bodyOwed_ = total > produced_ ? total - produced_ : 0;
        tailFrames_ = std::max<uint64_t>(bodyOwed_, 1);
        tailOwed_ = tailFrames_;
        // soxr may take seconds of input before it gives anything (its decimating stages
        // work in blocks of the input rate): only that much silence without output is
        // taken for a converter that has stopped.
        silenceLimit_ = 4 * static_cast<uint64_t>(inRate_) + 64 * kMaxBlock;
        std::fill(scratch_.data(), scratch_.data() + kDrainBlock * outChannels_, 0.0);
    }
    if (end_ != End::Body) return 0;
    const size_t given = pumpSilence(out, outCapacity, bodyOwed_);
    if (bodyOwed_ == 0 && heldFrames_ == 0) end_ = End::Tail;
    return given;
}

size_t SoxrResampler::tailDouble(double* out, size_t outCapacity) {
    if (!configured_ || !converter_ || end_ != End::Tail || outCapacity == 0) return 0;
    const size_t given = pumpSilence(out, outCapacity, tailOwed_);
    if (tailOwed_ == 0 && heldFrames_ == 0) end_ = End::Done;
    return given;
}

uint64_t SoxrResampler::reachFrames() {
    if (!configured_) return 0;
    if (reach_ != 0) return reach_;
    reach_ = knownReach(inRate_, outRate_, outChannels_, quality_);
    if (reach_ != 0) return reach_;
    Converter probe = makeConverter();
    if (!probe) return 0;
    // soxr's delay once its first output is out bounds the reach from above (its filters
    // hold at least half their length back, and its blocks more).
    const size_t channels = outChannels_;
    std::vector<double> block(maxBlock_ * channels, 0.0);
    std::vector<double> sink(4096 * channels);
    const size_t sinkFrames = 4096;
    uint64_t fed = 0;
    const uint64_t limit = 64ull * inRate_ + 64 * kMaxBlock;
    while (fed <= limit) {
        size_t idone = 0;
        size_t odone = 0;
        soxr_process(probe.get(), block.data(), maxBlock_, &idone, sink.data(), 1, &odone);
        fed += idone;
        if (odone > 0 || (idone == 0 && odone == 0)) break;
    }
    const double bound = std::max(soxr_delay(probe.get()), 1.0);
    // The reach itself: how far before its own place an input frame's weight shows at the
    // output. An impulse far enough into silence on a fresh converter shows where its
    // pre-ringing begins (one whose ringing reaches back to the start was not far enough);
    // weights below kReachFloor of the frame's are left out.
    constexpr double kReachFloor = 1e-14;
    for (uint64_t at = static_cast<uint64_t>(std::ceil(bound * inRate_ / outRate_)) + 1;; at *= 2) {
        probe = makeConverter();
        if (!probe) return 0;
        const double place = static_cast<double>(at) * outRate_ / inRate_;
        uint64_t first = static_cast<uint64_t>(place);
        uint64_t out = 0;
        for (uint64_t i = 0; out <= static_cast<uint64_t>(place) && i <= at + limit;) {
            const size_t n =
                i == at ? 1
                        : static_cast<size_t>(i < at ? std::min<uint64_t>(maxBlock_, at - i)
                                                     : maxBlock_);
            for (size_t c = 0; c < channels; ++c) block[c] = i == at ? 1.0 : 0.0;
            size_t idone = 0;
            size_t odone = 0;
            soxr_process(probe.get(), block.data(), n, &idone, sink.data(), sinkFrames, &odone);
            for (size_t k = 0; k < odone && out + k < first; ++k)
                if (std::fabs(sink[k * channels]) > kReachFloor) first = out + k;
            out += odone;
            i += idone;
            if (idone == 0 && odone == 0) break;
        }
        if (first > 0 || at > limit) {
            reach_ = static_cast<uint64_t>(
                         std::ceil(std::max(place - static_cast<double>(first), 1.0))) +
                     2;
            break;
        }
    }
    rememberReach({inRate_, outRate_, outChannels_, quality_, reach_});
    return reach_;
}

size_t SoxrResampler::process(const int16_t* in, size_t inFrames, int16_t* out,
                              size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processToDouble(const int16_t* in, size_t inFrames, double* out,
                                      size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processDouble(const double* in, size_t inFrames, double* out,
                                    size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processFloat(const float* in, size_t inFrames, float* out,
                                   size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::processToDouble32(const int32_t* in, size_t inFrames, double* out,
                                        size_t outCapacity) {
    return convert(in, inFrames, out, outCapacity);
}
size_t SoxrResampler::flushDouble(double* out, size_t outCapacity) {
    return drain(out, outCapacity);
}
size_t SoxrResampler::flushFloat(float* out, size_t outCapacity) { return drain(out, outCapacity); }

uint64_t SoxrResampler::framesFor(uint32_t inRate, uint32_t outRate, uint64_t inputFrames) {
    if (inRate == 0) return 0;
    // 128 bits: a day of 768 kHz audio times the rate still fits.
    const unsigned __int128 twice = static_cast<unsigned __int128>(inputFrames) * outRate * 2;
    return static_cast<uint64_t>((twice + inRate) / (static_cast<unsigned __int128>(inRate) * 2));
}

bool SoxrResampler::outputFramesFor(uint64_t inputFrames, uint64_t& outputFrames) const {
    outputFrames = framesFor(inRate_, outRate_, inputFrames);
    return inRate_ != 0 && outRate_ != 0;
}

void SoxrResampler::reset() {
    if (converter_) soxr_clear(converter_.get());
    clearRun();
}

}  // namespace player
