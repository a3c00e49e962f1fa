#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/audio/mixer/mixer_output_fade.h"
#include "tests/support/poll.h"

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
//
// The audio thread scales one long block (a second) at the test's request, so the resume
// has a wide window to land in. Whether it did is read off the block itself: its first
// frame is 0 only when the block read the silence from before the resume, and the block
// ends after the resume returned only when its hand-back came after the resume. The test
// counts those hits and stops once it has enough of both kinds of resume, so the case is
// shown a known number of times instead of hoped for across blind iterations.
TEST(MixerOutputFade, AFadeStartedWhileABlockIsScaledIsNeverLost) {
    constexpr size_t kBlockFrames = kFadeRate;
    constexpr int kHitsWanted = 20;  // of each kind of resume
    constexpr int kMaxRounds = 4000;
    MixerOutputFade f;
    std::vector<double> block(kBlockFrames * 2);
    std::atomic<bool> quit{false};
    std::atomic<int> asked{0};
    std::atomic<int> begun{0};
    std::atomic<int> scaled{0};
    std::thread audio([&] {
        int next = 1;
        while (!quit.load()) {
            if (asked.load() < next) {
                std::this_thread::yield();
                continue;
            }
            std::fill(block.begin(), block.end(), 1.0);
            begun.store(next);
            f.apply(block.data(), kBlockFrames, 2);
            scaled.store(next);
            ++next;
        }
    });
    auto spinUntil = [](auto&& done) {
        const auto deadline = std::chrono::steady_clock::now() + vtest::kWaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    int hits[2] = {0, 0};
    int lost = 0;
    for (int round = 1; round <= kMaxRounds && lost == 0; ++round) {
        const bool slow = round % 2 == 0;
        if (hits[slow] >= kHitsWanted && hits[!slow] >= kHitsWanted) break;
        f.startOut(0, kFadeRate);  // no block is being scaled: the output is silent now
        asked.store(round);
        // A failed wait ends the loop rather than the test, so the audio thread is joined.
        if (!spinUntil([&] { return begun.load() == round; })) {
            ADD_FAILURE() << "block " << round << " never began";
            break;
        }
        f.startIn(slow ? 150 : 0, kFadeRate);
        const bool beforeHandBack = scaled.load() < round;
        if (!spinUntil([&] { return scaled.load() == round; })) {
            ADD_FAILURE() << "block " << round << " never ended";
            break;
        }
        if (beforeHandBack && block[0] == 0.0) ++hits[slow];
        // A fade in has left silence (it starts at -60 dB and only rises); a jump is at full
        // level.
        const bool kept = slow ? f.gain() > 0.0f : f.gain() == 1.0f;
        if (!kept) {
            ++lost;
            ADD_FAILURE() << "resume " << round << (slow ? " (fade in)" : " (jump)")
                          << " lost: gain " << f.gain() << ", factor " << f.factor();
        }
    }
    quit = true;
    audio.join();
    EXPECT_GE(hits[0], kHitsWanted) << "jumps that landed while a block was scaled";
    EXPECT_GE(hits[1], kHitsWanted) << "fades in that landed while a block was scaled";
}
