#include "engine/audio/dsp/biquad_cascade.h"

#include <algorithm>
#include <utility>

namespace player {

namespace {

// The kernels are written once over generic vectors and compiled for each instruction set
// they serve (always inlined into a function of that set). Products and sums are never
// contracted into one rounding, which would change the result: neither set has FMA.
#define VORLIND_CASCADE_INLINE __attribute__((always_inline)) inline

typedef double Pair __attribute__((vector_size(16)));
typedef long long PairBits __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadBits __attribute__((vector_size(32)));

template <typename V>
struct Lanes;
template <>
struct Lanes<Pair> {
    using Bits = PairBits;
    static constexpr size_t kSections = 1;
};
template <>
struct Lanes<Quad> {
    using Bits = QuadBits;
    static constexpr size_t kSections = 2;
};

// The sections one vector holds (left and right of each).
template <typename V>
struct Stage {
    V c0, c1, c2, d1, d2;  // b0, b1, b2, a1, a2
    V s1, s2;              // z1, z2
    V y;                   // the output of the last step
    V place;               // each lane's section number in the pipeline
};

template <typename V, size_t K, bool kEdge>
VORLIND_CASCADE_INLINE void advance(Stage<V> (&v)[K], const float* frame, size_t step,
                                    size_t frames) noexcept {
    using Bits = typename Lanes<V>::Bits;
    // What each section filters in this step: the frame for the first, for the others what
    // the section before gave in the last step.
    V x[K];
    if constexpr (Lanes<V>::kSections == 1) {
        x[0] = frame ? Pair{frame[0], frame[1]} : Pair{0.0, 0.0};
#pragma GCC unroll 10
        for (size_t k = 1; k < K; ++k) x[k] = v[k - 1].y;
    } else {
        const Quad in = frame ? Quad{frame[0], frame[1], 0.0, 0.0} : Quad{0.0, 0.0, 0.0, 0.0};
        x[0] = __builtin_shufflevector(in, v[0].y, 0, 1, 4, 5);
#pragma GCC unroll 10
        for (size_t k = 1; k < K; ++k)
            x[k] = __builtin_shufflevector(v[k - 1].y, v[k].y, 2, 3, 4, 5);
    }
#pragma GCC unroll 10
    for (size_t k = 0; k < K; ++k) {
        const V y = v[k].c0 * x[k] + v[k].s1;
        const V s1 = v[k].c1 * x[k] - v[k].d1 * y + v[k].s2;
        const V s2 = v[k].c2 * x[k] - v[k].d2 * y;
        if constexpr (kEdge) {
            // Section i holds frame step - i of the block, or none.
            const V t = V{} + static_cast<double>(step);
            const V first = t - static_cast<double>(frames);
            const auto live = reinterpret_cast<Bits>(v[k].place <= t) &
                              reinterpret_cast<Bits>(v[k].place > first);
            v[k].s1 = reinterpret_cast<V>((reinterpret_cast<Bits>(s1) & live) |
                                          (reinterpret_cast<Bits>(v[k].s1) & ~live));
            v[k].s2 = reinterpret_cast<V>((reinterpret_cast<Bits>(s2) & live) |
                                          (reinterpret_cast<Bits>(v[k].s2) & ~live));
        } else {
            v[k].s1 = s1;
            v[k].s2 = s2;
        }
        v[k].y = y;
    }
}

// N sections.
template <typename V, size_t N>
VORLIND_CASCADE_INLINE void run(const CascadeSections& s, float* samples, size_t frames) noexcept {
    constexpr size_t kPer = Lanes<V>::kSections;
    constexpr size_t K = (N + kPer - 1) / kPer;
    constexpr size_t kLast = (N - 1) % kPer * 2;  // the last section's left lane in v[K - 1]
    Stage<V> v[K];
    for (size_t k = 0; k < K; ++k) {
        for (size_t h = 0; h < kPer; ++h) {
            // A count that does not fill the last vector leaves it a spare section: the
            // identity, whose output is never read.
            const size_t i = k * kPer + h;
            const bool real = i < N;
            const size_t b = real ? s.order[i] : 0;
            for (size_t c = 0; c < 2; ++c) {
                const size_t lane = 2 * h + c;
                v[k].c0[lane] = real ? s.b0[b] : 1.0;
                v[k].c1[lane] = real ? s.b1[b] : 0.0;
                v[k].c2[lane] = real ? s.b2[b] : 0.0;
                v[k].d1[lane] = real ? s.a1[b] : 0.0;
                v[k].d2[lane] = real ? s.a2[b] : 0.0;
                v[k].s1[lane] = real ? s.z1[b][c] : 0.0;
                v[k].s2[lane] = real ? s.z2[b][c] : 0.0;
                v[k].y[lane] = 0.0;
                v[k].place[lane] = static_cast<double>(i);
            }
        }
    }
    // Step t gives the last section's output for frame t - (N - 1).
    const size_t steps = frames + N - 1;
    const size_t filling = std::min(N - 1, steps);
    size_t t = 0;
    for (; t < filling; ++t)
        advance<V, K, true>(v, t < frames ? samples + 2 * t : nullptr, t, frames);
    for (; t < frames; ++t) {
        advance<V, K, false>(v, samples + 2 * t, t, frames);
        float* out = samples + 2 * (t - (N - 1));
        out[0] = static_cast<float>(v[K - 1].y[kLast]);
        out[1] = static_cast<float>(v[K - 1].y[kLast + 1]);
    }
    for (; t < steps; ++t) {
        advance<V, K, true>(v, nullptr, t, frames);
        float* out = samples + 2 * (t - (N - 1));
        out[0] = static_cast<float>(v[K - 1].y[kLast]);
        out[1] = static_cast<float>(v[K - 1].y[kLast + 1]);
    }
    for (size_t i = 0; i < N; ++i) {
        const Stage<V>& q = v[i / kPer];
        const size_t lane = i % kPer * 2;
        s.z1[s.order[i]][0] = q.s1[lane];
        s.z1[s.order[i]][1] = q.s1[lane + 1];
        s.z2[s.order[i]][0] = q.s2[lane];
        s.z2[s.order[i]][1] = q.s2[lane + 1];
    }
}

template <typename V, size_t... N>
VORLIND_CASCADE_INLINE void runCount(const CascadeSections& s, float* samples, size_t frames,
                                     std::index_sequence<N...>) noexcept {
    ((s.count == N + 1 ? run<V, N + 1>(s, samples, frames) : void()), ...);
}

void runPairs(const CascadeSections& s, float* samples, size_t frames) noexcept {
    runCount<Pair>(s, samples, frames, std::make_index_sequence<CascadeSections::kMaxSections>{});
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void runQuads(const CascadeSections& s, float* samples,
                                              size_t frames) noexcept {
    runCount<Quad>(s, samples, frames, std::make_index_sequence<CascadeSections::kMaxSections>{});
}
#endif

}  // namespace

bool cascadeKernelAvailable(CascadeKernel kernel) {
    switch (kernel) {
        case CascadeKernel::Pairs:
            return true;
        case CascadeKernel::Quads:
#if defined(__x86_64__)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

CascadeKernel bestCascadeKernel() {
    return cascadeKernelAvailable(CascadeKernel::Quads) ? CascadeKernel::Quads
                                                        : CascadeKernel::Pairs;
}

void filterStereoCascade(CascadeKernel kernel, const CascadeSections& sections, float* samples,
                         size_t frames) noexcept {
    if (sections.count == 0 || frames == 0) return;
#if defined(__x86_64__)
    if (kernel == CascadeKernel::Quads) {
        runQuads(sections, samples, frames);
        return;
    }
#endif
    runPairs(sections, samples, frames);
}

}  // namespace player
