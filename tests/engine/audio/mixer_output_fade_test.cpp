#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

// The fade whose level the scaled block must not overwrite, and the page that stops the
// block half way so that a resume lands while it is being scaled.
MixerOutputFade* gFade = nullptr;
uint32_t gResumeMs = 0;
void* gGuard = nullptr;
size_t gPageBytes = 0;
std::atomic<int> gResumes{0};  // lock-free: the signal handler counts in it

// Runs on the scaling thread, inside apply(), when it reaches the guard page: the resume
// starts there, between the block's read of the fade and its hand-back. The fade's calls
// are lock-free atomics, which a signal handler may make.
void resumeMidBlock(int, siginfo_t* info, void*) {
    auto* at = static_cast<char*>(info->si_addr);
    auto* guard = static_cast<char*>(gGuard);
    if (at < guard || at >= guard + gPageBytes) {
        signal(SIGSEGV, SIG_DFL);  // a real fault: crash on the retry
        return;
    }
    gFade->startIn(gResumeMs, kFadeRate);
    gResumes.fetch_add(1);
    mprotect(gGuard, gPageBytes, PROT_READ | PROT_WRITE);
}

}  // namespace

// The device thread scales blocks all the time, also while the output is paused; a resume
// lands while one of them is being scaled. That block's result is for the old fade: it must
// not overwrite the resume, which would leave the output silent for good while the mixer
// plays on. A page of the block is kept from the scaling loop, so that it stops there and
// the resume is started at that very point; both kinds of resume, a jump and a fade in.
TEST(MixerOutputFade, AFadeStartedWhileABlockIsScaledIsNeverLost) {
    gPageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = 16 * gPageBytes;
    const size_t frames = bytes / (2 * sizeof(double));
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* block = static_cast<double*>(mem);
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = resumeMidBlock;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);

    for (const uint32_t ms : {0u, 150u}) {
        SCOPED_TRACE(ms == 0 ? "jump" : "fade in");
        MixerOutputFade f;
        f.startOut(0, kFadeRate);  // paused: the output is silent
        std::fill(block, block + frames * 2, 1.0);
        gFade = &f;
        gResumeMs = ms;
        gGuard = static_cast<char*>(mem) + 8 * gPageBytes;
        gResumes.store(0);
        ASSERT_EQ(mprotect(gGuard, gPageBytes, PROT_NONE), 0);
        f.apply(block, frames, 2);
        ASSERT_EQ(gResumes.load(), 1) << "the resume started while the block was scaled";
        EXPECT_EQ(block[0], 0.0) << "the block was scaled by the silence it read";
        if (ms == 0) {
            EXPECT_EQ(f.gain(), 1.0f) << "the jump stands";
            EXPECT_TRUE(f.idle());
        } else {
            EXPECT_GT(f.gain(), 0.0f) << "the fade in stands";
            EXPECT_GT(f.factor(), 1.0f);
            EXPECT_GT(run(f, 4800), 0.001f) << "and rises";
        }
    }
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(mem, bytes);
}
