#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/bridge/resampler_priming.h"
#include "tests/support/alloc_counter.h"

using player::primeFramesFor;
using player::primeWithSilence;
using player::SoxrResampler;

namespace {

constexpr std::uint32_t kPrimeWireRate = 44100;

TEST(ResamplerPriming, SilenceIsAWholeNumberOfTheRatePairsPeriod) {
    struct Row {
        std::uint32_t inRate;
        std::size_t atLeast;
        std::size_t frames;
    } rows[] = {
        {48000, 8192, 8320},    // period 160
        {48000, 48000, 48000},  // already a whole number of periods
        {96000, 8192, 8320},    // period 320
        {88200, 1001, 1002},    // period 2
        {22050, 1001, 1001},    // period 1
        {47999, 8192, 13714},   // period 6857
        {47993, 8192, 8192},    // the period (47993) is longer: left as asked
        {0, 500, 500},
    };
    for (const Row& r : rows)
        EXPECT_EQ(primeFramesFor(r.inRate, kPrimeWireRate, r.atLeast), r.frames) << r.inRate;
}

// What a converter makes of the same sine in the tap's runs, either fresh or primed with
// silence that is then dropped from the front of its output: sample for sample the same
// but for a fresh converter's first few frames, so priming moves the tap's audio by not
// even a frame. Then the primed converter allocates nothing in steady play (every malloc
// is counted under ThreadSanitizer).
TEST(ResamplerPriming, APrimedConverterKeepsAFreshOnesTimingAndNoLongerAllocates) {
    for (std::uint32_t rate : {48000u, 96000u, 32000u}) {
        SCOPED_TRACE(rate);
        SoxrResampler fresh(0), primed(0);
        ASSERT_TRUE(fresh.configure(rate, 2, kPrimeWireRate, 2, 16));
        ASSERT_TRUE(primed.configure(rate, 2, kPrimeWireRate, 2, 16));
        constexpr std::size_t kRun = 1024;
        std::size_t skip = primeWithSilence(primed, rate, kPrimeWireRate, rate, kRun);
        EXPECT_GT(skip, 0u);

        std::vector<double> in(2 * kRun), out(2 * 4096);
        std::vector<double> heardFresh, heardPrimed;
        std::size_t steadyAllocations = 0;
        for (std::size_t run = 0; run < 3 * rate / kRun; ++run) {
            for (std::size_t i = 0; i < kRun; ++i) {
                const double t = static_cast<double>(run * kRun + i) / rate;
                in[2 * i] = in[2 * i + 1] = 0.5 * std::sin(2 * M_PI * 997.0 * t);
            }
            std::size_t n = fresh.processDouble(in.data(), kRun, out.data(), 4096);
            heardFresh.insert(heardFresh.end(), out.begin(), out.begin() + 2 * n);
            vtest::AllocationScope scope;
            n = primed.processDouble(in.data(), kRun, out.data(), 4096);
            steadyAllocations += scope.count();
            const std::size_t dropped = std::min(skip, n);
            skip -= dropped;
            heardPrimed.insert(heardPrimed.end(), out.begin() + 2 * dropped, out.begin() + 2 * n);
        }
        EXPECT_EQ(steadyAllocations, 0u);
        const std::size_t common = std::min(heardFresh.size(), heardPrimed.size());
        ASSERT_GT(common, 2 * kPrimeWireRate);
        // A fresh converter's first few frames differ a little from ones that follow
        // silence; a frame of offset would differ by up to 0.07 throughout.
        double first = 0, steady = 0;
        for (std::size_t i = 0; i < common; ++i) {
            const double d = std::fabs(heardFresh[i] - heardPrimed[i]);
            (i < 2 * 2048 ? first : steady) = std::max(i < 2 * 2048 ? first : steady, d);
        }
        EXPECT_LT(first, 1e-3);
        EXPECT_LT(steady, 1e-6);
    }
}

}  // namespace
