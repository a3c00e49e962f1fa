#include "tests/support/heard_offsets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Music-like noise: white noise through a one-pole low-pass, so that its correlation has
// one clear peak.
std::vector<float> noise(size_t frames) {
    std::vector<float> out(frames);
    uint32_t lcg = 5;
    float y = 0;
    for (float& v : out) {
        lcg = lcg * 1664525u + 1013904223u;
        const float x = static_cast<float>(lcg >> 8) / static_cast<float>(1 << 24) - 0.5f;
        y += (x - y) * 0.3f;
        v = y;
    }
    return out;
}

// A device whose clock runs `ppm` off, playing `music` from frame `from` in blocks of
// `block` frames with `latency` frames after each block's deadline, every frame m of the
// music heard at `t0` + m frames of that clock.
vtest::HeardCapture capture(const std::vector<float>& music, size_t from, uint32_t block,
                            uint32_t latency, double ppm, double t0) {
    vtest::HeardCapture c;
    c.latency = latency;
    const double spf = 1.0 / (c.rate * (1 + ppm * 1e-6));
    c.mono.assign(music.begin() + static_cast<std::ptrdiff_t>(from), music.end());
    for (uint64_t f = 0; f + block <= c.mono.size(); f += block) {
        const double due = t0 + (static_cast<double>(f + from) - latency) * spf;
        c.blocks.push_back({f, static_cast<int64_t>(std::llround(due * 1e9))});
    }
    return c;
}

}  // namespace

// Two devices that hear the music together, each at its clock's pace: B − A is nothing,
// however far their clocks are off the nominal rate and however long their latencies. Taken
// at the nominal rate, the latency and the place in a block put them apart by tens of µs.
TEST(HeardOffsets, DevicesOffTheirRateHeardTogetherAreTogether) {
    struct Case {
        const char* name;
        double ppm;
        uint32_t blockA, latencyA, blockB, latencyB;
    };
    const Case cases[] = {
        {"300 ppm slow, latencies 2400 and 9600", -300.0, 2400, 2400, 1024, 9600},
        {"200 ppm fast, latencies 512 and 4800", 200.0, 512, 512, 2400, 4800},
    };
    const std::vector<float> music = noise(48000 * 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vtest::HeardCapture a = capture(music, 1000, c.blockA, c.latencyA, c.ppm, 10.0);
        const vtest::HeardCapture b = capture(music, 3777, c.blockB, c.latencyB, c.ppm, 10.0);
        for (double t : {11.0, 11.7, 12.3}) {
            const vtest::HeardOffset o = vtest::heardOffset(a, b, t);
            ASSERT_GT(o.score, 0.99) << t;
            EXPECT_NEAR(o.ms, 0.0, 0.001) << t;
            // The inverse: the frame heard at a moment is heard then.
            EXPECT_NEAR(b.secondsAt(b.frameAt(t)), t, 1e-9);
        }
    }
}
