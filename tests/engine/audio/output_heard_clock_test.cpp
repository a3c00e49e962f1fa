#include "engine/audio/mixer/output_heard_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

// A device off its nominal rate, reading a block at every deadline of its own clock with half
// a second queued beyond each read: a frame is heard once the device has played that queue at
// its pace, which the clock knows from the reads.
TEST(OutputHeardClock, TheDevicesQueueIsHeardAtTheDevicesPace) {
    for (double ppm : {-300.0, 250.0}) {
        SCOPED_TRACE(ppm);
        player::OutputHeardClock clock;
        clock.configure(48000);
        const double spf = 1.0 / (48000 * (1 + ppm * 1e-6));
        const int64_t queued = 24000, block = 1024;
        const double t0 = 1000.0;
        int64_t lastNs = 0;
        uint64_t frame = 0;
        for (; frame < 48000u * 20; frame += block) {
            lastNs = static_cast<int64_t>(std::llround((t0 + frame * spf) * 1e9));
            clock.note(lastNs, frame, 1, frame, queued);
        }
        const uint64_t last = frame - block;
        const double truth = t0 + (static_cast<double>(last) + queued) * spf;
        EXPECT_NEAR(clock.heardNs(1, last, lastNs) * 1e-9 - truth, 0.0, 2e-6);
        // And a frame mixed a second ahead of that read, heard a second of the device later.
        EXPECT_NEAR(clock.heardNs(1, last + 48000, lastNs) * 1e-9 - (truth + 48000 * spf), 0.0,
                    2e-6);
    }
}
