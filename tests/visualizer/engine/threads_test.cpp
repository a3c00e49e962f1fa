// A compile thread sets a preset up (its init code draws random numbers) while the render
// thread runs another preset's frames: the shared random source hands every draw out once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/expr/random_source.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::MilkDropEngine;

// Both halves start from the same generator state: one thread draws 40000 numbers in a row, then
// two threads draw 20000 each, and the results must hold the same numbers.
TEST(PresetThreads, RandomDrawsFromTwoThreadsAreTheOneSequenceShared) {
    constexpr int kDraws = 20000;
    xev_tree_reset_rand();
    std::vector<uint32_t> expected;
    for (int i = 0; i < 2 * kDraws; ++i) expected.push_back(xev_genrand_int32());

    xev_tree_reset_rand();
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    // This thread appends only to b and the test thread only to a, so the vectors need no lock;
    // the generator is the one thing the two loops share.
    std::thread other([&] {
        for (int i = 0; i < kDraws; ++i) b.push_back(xev_genrand_int32());
    });
    for (int i = 0; i < kDraws; ++i) a.push_back(xev_genrand_int32());
    // The join must come before b is read, since until then the other thread may still be
    // appending to it.
    other.join();
    a.insert(a.end(), b.begin(), b.end());
    // How the threads interleave changes from run to run, so only the sorted contents can be
    // compared. A draw handed out twice leaves one value too many and another missing.
    std::sort(a.begin(), a.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(a, expected) << "no draw lost or handed out twice";
}

TEST(PresetThreads, CompileThreadSetsUpWhileTheRenderThreadRuns) {
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    visualizer::PresetParser::parseString(
        "per_frame_1=x = rand(100) + megabuf(1); megabuf(1) = x * 0.5; reg01 = x;\n",
        engineView(engine).current().preset);
    engine.setupExpressionContexts(engineView(engine).current());
    engineView(engine).current().startTime = 0.0;

    // Sized before the thread starts and never resized, because the thread works on references
    // into it.
    std::vector<MilkDropEngine::PresetState> built(8);
    std::thread compiler([&] {
        for (auto& state : built) {
            visualizer::PresetParser::parseString(
                "per_frame_init_1=i = 0; loop(200, gmegabuf(i) = rand(10); i += 1); q1 = "
                "rand(5);\nper_frame_1=q2 = q1;\n",
                state.preset);
            engine.setupExpressionContexts(state);
        }
    });
    for (int frame = 0; frame < 2000; ++frame) {
        engineView(engine).inputs().frameCount = frame;
        engine.runFrameEquations(engineView(engine).current());
    }
    compiler.join();
    for (auto& state : built) {
        // q1 is set to rand(5) in the init code, so it lands in 0 up to but not including 5.
        EXPECT_GE(state.qAfterInit[0], 0.0);
        EXPECT_LT(state.qAfterInit[0], 5.0);
        engineView(engine).builder().retire(state);
    }
}

}  // namespace
