/*
 * Turns band settings into filter coefficients and runs the active bands, in index order, over
 * interleaved floats. The owner's call to computeCoefficients fills one band and publishes the
 * whole set; processPortableFloat picks up the newest set when a block starts. Stereo goes to the
 * cascade kernel and other layouts to a scalar loop with the same recurrence, both on the state in
 * z1_ and z2_. Neither path reads enabled or the overall gain.
 */
#include "engine/audio/dsp/biquad_equalizer.h"

#include <cmath>

namespace player {

namespace {
constexpr float kDefaultFrequencies[BiquadEQ::kBands] = {31,   62,   125,  250,  500,
                                                         1000, 2000, 4000, 8000, 16000};
}  // namespace

BiquadEQ::BiquadEQ(uint32_t rate, bool allPeaking)
    : sampleRate(rate), kernel_(bestCascadeKernel()) {
    for (size_t i = 0; i < kBands; ++i) {
        bands[i].frequency = kDefaultFrequencies[i];
        bands[i].gainDb = 0.0f;
        bands[i].q = 1.0f;
        bands[i].type = 0;
    }
    if (!allPeaking) {
        bands[0].type = 1;
        bands[kBands - 1].type = 2;
    }
    // All slots start as inactive unity sections, so blocks processed before the first publish
    // pass through unchanged.
    for (auto& s : slots_) {
        for (size_t i = 0; i < kBands; ++i) s.b0[i] = 1.0;
    }
}

void BiquadEQ::computeCoefficients(Band& band) {
    if (std::fabs(band.gainDb) < 0.1f) {
        band.active = false;
        band.b0 = 1.0;
        band.b1 = band.b2 = band.a1 = band.a2 = 0.0;
    } else {
        band.active = true;
        // The divisor is 40 because a peaking band's gain at its centre is A squared: +6 dB gives
        // A of about 1.41 and a centre gain of about 2.
        const double A = std::pow(10.0, static_cast<double>(band.gainDb) / 40.0);
        const double w0 =
            2.0 * M_PI * static_cast<double>(band.frequency) / static_cast<double>(sampleRate);
        const double c = std::cos(w0);
        const double s = std::sin(w0);
        const double alpha = s / (2.0 * static_cast<double>(band.q));
        const double k = 2.0 * std::sqrt(A) * alpha;
        double b0, b1, b2, a0, a1, a2;
        if (band.type == 1) {
            b0 = A * ((A + 1) - (A - 1) * c + k);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - k);
            a0 = (A + 1) + (A - 1) * c + k;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - k;
        } else if (band.type == 2) {
            b0 = A * ((A + 1) + (A - 1) * c + k);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - k);
            a0 = (A + 1) - (A - 1) * c + k;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - k;
        } else {
            b0 = 1 + alpha * A;
            b1 = -2 * c;
            b2 = 1 - alpha * A;
            a0 = 1 + alpha / A;
            a1 = -2 * c;
            a2 = 1 - alpha / A;
        }
        // Dividing by a0 makes the leading denominator term 1, which the filter loops assume.
        band.b0 = b0 / a0;
        band.b1 = b1 / a0;
        band.b2 = b2 / a0;
        band.a1 = a1 / a0;
        band.a2 = a2 / a0;
    }
    // A Band that lies outside the array gets its coefficients but reaches no slot.
    if (&band >= bands && &band < bands + kBands) publish();
}

void BiquadEQ::publish() {
    CoefficientSet& s = slots_[back_];
    for (size_t i = 0; i < kBands; ++i) {
        s.active[i] = bands[i].active;
        s.b0[i] = bands[i].b0;
        s.b1[i] = bands[i].b1;
        s.b2[i] = bands[i].b2;
        s.a1[i] = bands[i].a1;
        s.a2[i] = bands[i].a2;
    }
    // The release half makes the slot's contents visible before its index. At the start back_ is 2
    // and middle_ 1, so the first publish stores 2 | 4 = 6 and leaves back_ at 1. A set the device
    // thread has not taken yet simply becomes the next one to overwrite.
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

void BiquadEQ::processPortableFloat(float* samples, size_t frames, uint8_t channels) {
    if (frames == 0 || channels == 0) return;
    // The relaxed load only decides whether to swap; the exchange's acquire half makes the
    // coefficients visible. Swapping without the fresh mark would bring back an older set.
    if (middle_.load(std::memory_order_relaxed) & kFresh) {
        front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~kFresh;
    }
    const CoefficientSet& s = slots_[front_];
    static_assert(
        kBands == CascadeSections::kMaxSections && kMaxChannels == CascadeSections::kStateChannels,
        "the cascade's array shapes");
    if (channels == 2) {
        size_t order[kBands];
        CascadeSections sections;
        // Packs the active bands: 0, 3 and 9 give order {0, 3, 9} and a count of 3.
        for (size_t b = 0; b < kBands; ++b)
            if (s.active[b]) order[sections.count++] = b;
        sections.order = order;
        sections.b0 = s.b0;
        sections.b1 = s.b1;
        sections.b2 = s.b2;
        sections.a1 = s.a1;
        sections.a2 = s.a2;
        sections.z1 = z1_;
        sections.z2 = z2_;
        filterStereoCascade(kernel_, sections, samples, frames);
        return;
    }
    // Channels past the eighth have no state and pass through unfiltered.
    const size_t filtered = channels < kMaxChannels ? channels : kMaxChannels;
    for (size_t f = 0; f < frames; ++f) {
        float* frame = samples + f * channels;
        for (size_t j = 0; j < filtered; ++j) {
            double x = frame[j];
            for (size_t b = 0; b < kBands; ++b) {
                if (!s.active[b]) continue;
                const double y = s.b0[b] * x + z1_[b][j];
                // Uses the old z2_, so it must come before the next line.
                z1_[b][j] = s.b1[b] * x - s.a1[b] * y + z2_[b][j];
                z2_[b][j] = s.b2[b] * x - s.a2[b] * y;
                x = y;
            }
            frame[j] = static_cast<float>(x);
        }
    }
}

}  // namespace player
