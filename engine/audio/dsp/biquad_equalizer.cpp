#include "engine/audio/dsp/biquad_equalizer.h"

#include <cmath>
#include <utility>

namespace player {

namespace {
constexpr float kDefaultFrequencies[BiquadEQ::kBands] = {31,   62,   125,  250,  500,
                                                         1000, 2000, 4000, 8000, 16000};
}

BiquadEQ::BiquadEQ(uint32_t rate, bool allPeaking) : sampleRate(rate) {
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
        band.b0 = b0 / a0;
        band.b1 = b1 / a0;
        band.b2 = b2 / a0;
        band.a1 = a1 / a0;
        band.a2 = a2 / a0;
    }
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
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

namespace {

// Two doubles, one per stereo channel, filtered side by side: both channels share the
// coefficients, so each operation of the filter serves the pair. Lane by lane the
// arithmetic is that of the scalar path, in the same order, with the same results.
typedef double Pair __attribute__((vector_size(16)));

// N active bands, their indices in `bands`: a constant N lets the state live in registers
// for the whole block.
template <size_t N>
void filterStereo(float* samples, size_t frames, const size_t* bands, const double (&b0)[10],
                  const double (&b1)[10], const double (&b2)[10], const double (&a1)[10],
                  const double (&a2)[10], double (&z1)[10][8], double (&z2)[10][8]) noexcept {
    Pair c0[N], c1[N], c2[N], d1[N], d2[N], s1[N], s2[N];
    for (size_t i = 0; i < N; ++i) {
        const size_t b = bands[i];
        c0[i] = Pair{b0[b], b0[b]};
        c1[i] = Pair{b1[b], b1[b]};
        c2[i] = Pair{b2[b], b2[b]};
        d1[i] = Pair{a1[b], a1[b]};
        d2[i] = Pair{a2[b], a2[b]};
        s1[i] = Pair{z1[b][0], z1[b][1]};
        s2[i] = Pair{z2[b][0], z2[b][1]};
    }
    for (size_t f = 0; f < frames; ++f) {
        float* frame = samples + f * 2;
        Pair x = {frame[0], frame[1]};
        for (size_t i = 0; i < N; ++i) {
            const Pair y = c0[i] * x + s1[i];
            s1[i] = c1[i] * x - d1[i] * y + s2[i];
            s2[i] = c2[i] * x - d2[i] * y;
            x = y;
        }
        frame[0] = static_cast<float>(x[0]);
        frame[1] = static_cast<float>(x[1]);
    }
    for (size_t i = 0; i < N; ++i) {
        const size_t b = bands[i];
        z1[b][0] = s1[i][0];
        z1[b][1] = s1[i][1];
        z2[b][0] = s2[i][0];
        z2[b][1] = s2[i][1];
    }
}

template <size_t... N>
void filterStereoFor(size_t active, std::index_sequence<N...>, float* samples, size_t frames,
                     const size_t* bands, const double (&b0)[10], const double (&b1)[10],
                     const double (&b2)[10], const double (&a1)[10], const double (&a2)[10],
                     double (&z1)[10][8], double (&z2)[10][8]) noexcept {
    ((active == N ? filterStereo<N>(samples, frames, bands, b0, b1, b2, a1, a2, z1, z2) : void()),
     ...);
}

}  // namespace

void BiquadEQ::processPortableFloat(float* samples, size_t frames, uint8_t channels) {
    if (frames == 0 || channels == 0) return;
    if (middle_.load(std::memory_order_relaxed) & kFresh) {
        front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~kFresh;
    }
    const CoefficientSet& s = slots_[front_];
    static_assert(kBands == 10 && kMaxChannels == 8, "filterStereo's array shapes");
    if (channels == 2) {
        size_t activeBands[kBands];
        size_t active = 0;
        for (size_t b = 0; b < kBands; ++b)
            if (s.active[b]) activeBands[active++] = b;
        if (active != 0) {
            filterStereoFor(active, std::make_index_sequence<kBands + 1>{}, samples, frames,
                            activeBands, s.b0, s.b1, s.b2, s.a1, s.a2, z1_, z2_);
        }
        return;
    }
    const size_t filtered = channels < kMaxChannels ? channels : kMaxChannels;
    for (size_t f = 0; f < frames; ++f) {
        float* frame = samples + f * channels;
        for (size_t j = 0; j < filtered; ++j) {
            double x = frame[j];
            for (size_t b = 0; b < kBands; ++b) {
                if (!s.active[b]) continue;
                const double y = s.b0[b] * x + z1_[b][j];
                z1_[b][j] = s.b1[b] * x - s.a1[b] * y + z2_[b][j];
                z2_[b][j] = s.b2[b] * x - s.a2[b] * y;
                x = y;
            }
            frame[j] = static_cast<float>(x);
        }
    }
}

}  // namespace player
