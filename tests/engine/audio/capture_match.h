#pragma once

// A capture compared with what it should hold, for the tests; header-only, so that the
// benchmarks that share the pipeline fixtures do not need the test framework.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace rtest {

// Whether `heard` holds `expected` whole from frame `start` on, sample for sample (to
// 1e-6), with nothing but silence after it; the failure names the first frame that differs.
inline ::testing::AssertionResult holdsExactly(const std::vector<float>& heard,
                                               const std::vector<float>& expected, size_t start) {
    if (start == std::string::npos)
        return ::testing::AssertionFailure()
               << "the start of the audio is nowhere in what was heard";
    const size_t frames = expected.size() / 2;
    for (size_t i = 0; i < expected.size(); ++i) {
        const size_t at = start * 2 + i;
        if (at >= heard.size())
            return ::testing::AssertionFailure() << "only " << (heard.size() / 2 - start) << " of "
                                                 << frames << " frames were heard";
        if (std::fabs(heard[at] - expected[i]) > 1e-6f)
            return ::testing::AssertionFailure()
                   << "frame " << i / 2 << " of " << frames << " differs: heard " << heard[at]
                   << ", expected " << expected[i];
    }
    for (size_t at = start * 2 + expected.size(); at < heard.size(); ++at)
        if (heard[at] != 0.0f)
            return ::testing::AssertionFailure()
                   << "sound after the end, " << (at / 2 - start - frames) << " frames past it";
    return ::testing::AssertionSuccess();
}

}  // namespace rtest
