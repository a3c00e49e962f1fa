#include "engine/analysis/true_peak_meter.h"

#include <algorithm>
#include <cmath>

namespace player {

namespace {

// Point p (1..3) lies p/4 of a sample after sample n and is read from samples n-5 .. n+6.
constexpr int kBefore = TruePeakMeter::kTaps / 2 - 1;
constexpr int kAfter = TruePeakMeter::kTaps / 2;
constexpr size_t kBlock = 64;  // read points passed over together when too small to matter

struct Interpolator {
    std::array<std::array<float, TruePeakMeter::kTaps>, TruePeakMeter::kPhases> taps{};
    float reach = 0;  // the most a point can be, as a multiple of the largest sample it reads
};

double bessel0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Windowed sinc (Kaiser, beta 6) over the 12 samples around each point, each phase scaled to
// unity at DC so that a constant reads as itself.
Interpolator makeInterpolator() {
    Interpolator f;
    constexpr double kBeta = 6.0;
    const double half = TruePeakMeter::kTaps / 2.0;
    for (int p = 0; p < TruePeakMeter::kPhases; ++p) {
        const double frac = (p + 1) / 4.0;
        double sum = 0, abs = 0;
        for (int k = 0; k < TruePeakMeter::kTaps; ++k) {
            const double t = static_cast<double>(k - kBefore) - frac;  // sample minus point
            const double sinc = t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
            const double r = t / half;
            const double window =
                std::fabs(r) >= 1 ? 0 : bessel0(kBeta * std::sqrt(1 - r * r)) / bessel0(kBeta);
            f.taps[static_cast<size_t>(p)][static_cast<size_t>(k)] =
                static_cast<float>(sinc * window);
            sum += sinc * window;
        }
        for (float& h : f.taps[static_cast<size_t>(p)]) {
            h = static_cast<float>(h / sum);
            abs += std::fabs(h);
        }
        f.reach = std::max(f.reach, static_cast<float>(abs));
    }
    return f;
}

const Interpolator& interpolator() {
    static const Interpolator f = makeInterpolator();
    return f;
}

}  // namespace

TruePeakMeter::TruePeakMeter(int channels)
    : channels_(channels > 0 ? static_cast<size_t>(channels) : 1),
      pending_(channels_, std::vector<float>(static_cast<size_t>(kAfter), 0.0f)) {}

void TruePeakMeter::scan(const float* x, size_t positions) {
    const Interpolator& f = interpolator();
    // The points of window i lie between x[i + kBefore] and x[i + kBefore + 1].
    for (size_t start = 0; start < positions; start += kBlock) {
        const size_t n = std::min(kBlock, positions - start);
        float most = 0;
        for (size_t i = start; i < start + n + kTaps - 1; ++i)
            most = std::max(most, std::fabs(x[i]));
        peak_ = std::max(peak_, most);
        if (most * f.reach <= peak_) continue;
        for (size_t i = start; i < start + n; ++i) {
            const float* w = x + i;
            for (const auto& taps : f.taps) {
                float y = 0;
                for (int k = 0; k < kTaps; ++k) y += taps[static_cast<size_t>(k)] * w[k];
                peak_ = std::max(peak_, std::fabs(y));
            }
        }
    }
}

void TruePeakMeter::add(const float* interleaved, size_t frames) {
    for (size_t c = 0; c < channels_; ++c) {
        std::vector<float>& kept = pending_[c];
        work_.reserve(kept.size() + frames);
        work_.assign(kept.begin(), kept.end());
        for (size_t i = 0; i < frames; ++i) work_.push_back(interleaved[i * channels_ + c]);
        // Each read point needs kAfter samples after it; the rest waits for the next chunk.
        const size_t total = work_.size();
        if (total < static_cast<size_t>(kTaps)) {
            kept = work_;
            continue;
        }
        const size_t positions = total - (kTaps - 1);
        scan(work_.data(), positions);
        kept.assign(work_.begin() + static_cast<std::ptrdiff_t>(positions), work_.end());
    }
}

double TruePeakMeter::peak() const {
    // The last samples' points, with silence after them.
    TruePeakMeter rest = *this;
    std::vector<float> silence(static_cast<size_t>(kAfter) * channels_, 0.0f);
    rest.add(silence.data(), static_cast<size_t>(kAfter));
    return rest.peak_;
}

}  // namespace player
