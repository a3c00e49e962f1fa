#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/audio/mixer/mixer_output_fade.h"

using player::MixerOutputFade;

namespace {

constexpr uint32_t kFadeRate = 48000;

// Scales `frames` stereo frames of full level in blocks of 480 and returns the level
// of the last frame.
float run(MixerOutputFade& f, size_t frames) {
    std::vector<double> block(480 * 2);
    double last = 0;
    for (size_t done = 0; done < frames; done += 480) {
        std::fill(block.begin(), block.end(), 1.0);
        const size_t n = std::min<size_t>(480, frames - done);
        f.apply(block.data(), n, 2);
        last = block[(n - 1) * 2];
    }
    return static_cast<float>(last);
}

}  // namespace

TEST(MixerOutputFade, FadesRunToTheirEndAndThenRest) {
    MixerOutputFade f;
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.factor(), 1.0f);

    // Out over 100 ms: falling while it runs, silent at its end, and it stays there.
    f.startOut(100, kFadeRate);
    EXPECT_LT(f.factor(), 1.0f);
    EXPECT_FALSE(f.silent());
    const float mid = run(f, kFadeRate / 20);
    EXPECT_GT(mid, 0.02f);
    EXPECT_LT(mid, 0.05f) << "-30 dB half way";
    run(f, kFadeRate / 20 + 480);
    EXPECT_TRUE(f.silent());
    EXPECT_EQ(f.gain(), 0.0f);
    EXPECT_EQ(f.factor(), 1.0f) << "ended";
    EXPECT_EQ(run(f, 4800), 0.0f);

    // In over 150 ms from silence: not silent from its start, full level and idle at its end.
    f.startIn(150, kFadeRate);
    EXPECT_FALSE(f.silent());
    EXPECT_GT(f.factor(), 1.0f);
    EXPECT_LT(run(f, 480), 0.01f) << "starts low";
    run(f, kFadeRate * 150 / 1000);
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.gain(), 1.0f);
    EXPECT_EQ(f.factor(), 1.0f);

    // A fade out turned round half way comes back up from where it was.
    f.startOut(100, kFadeRate);
    const float turned = run(f, kFadeRate / 20);
    f.startIn(100, kFadeRate);
    EXPECT_GT(run(f, 480), turned);
    run(f, kFadeRate / 10);
    EXPECT_TRUE(f.idle());

    // 0 ms jumps and holds.
    f.startOut(0, kFadeRate);
    EXPECT_TRUE(f.silent());
    EXPECT_EQ(run(f, 960), 0.0f);
    f.startIn(0, kFadeRate);
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(run(f, 960), 1.0f);
}

// The device thread scales blocks all the time, also while the output is paused; a resume
// lands while one of them is being scaled. That block's result is for the old fade: it must
// not overwrite the resume, which would leave the output silent for good while the mixer
// plays on.
TEST(MixerOutputFade, AFadeStartedWhileABlockIsScaledIsNeverLost) {
    MixerOutputFade f;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> blocks{0};
    std::thread audio([&] {
        std::vector<double> block(2);
        while (!done.load()) {
            block[0] = block[1] = 1.0;
            f.apply(block.data(), 1, 2);
            blocks.fetch_add(1);
        }
    });
    // Waits for the next block begun after this call to have been scaled. The audio thread
    // never stops between blocks, so this is a short spin, bounded all the same.
    auto nextBlockScaled = [&] {
        const uint64_t seen = blocks.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (blocks.load() < seen + 2) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    int lost = 0;
    for (int i = 0; i < 50000 && lost == 0; ++i) {
        f.startOut(0, kFadeRate);
        const bool slow = i % 2 == 1;
        f.startIn(slow ? 150 : 0, kFadeRate);
        ASSERT_TRUE(nextBlockScaled());
        // A fade in has left silence (it starts at -60 dB and only rises); a jump is at full
        // level.
        const bool kept = slow ? f.gain() > 0.0f : f.gain() == 1.0f;
        if (!kept) {
            ++lost;
            ADD_FAILURE() << "resume " << i << " lost: gain " << f.gain() << ", factor "
                          << f.factor();
        }
    }
    done = true;
    audio.join();
}
