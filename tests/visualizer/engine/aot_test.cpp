// Native forms: registry lookup, bindings and their log lines, the runtime functions.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/presets/aot_binding.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/aot_runtime.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::MilkDropEngine;

// Letter case and the extension both count, and a null name finds nothing. The row of Sprite
// Corner has no init form, which is why the tests below expect init=0 for it.
TEST(AotRegistry, LookupByExactFileName) {
    ASSERT_NE(eel2_aot_find_preset("Drift Field.milk"), nullptr);
    EXPECT_EQ(eel2_aot_find_preset("drift field.milk"), nullptr);
    EXPECT_EQ(eel2_aot_find_preset("Drift Field"), nullptr);
    EXPECT_EQ(eel2_aot_find_preset(nullptr), nullptr);
    const eel2_aot_preset_t* row = eel2_aot_find_preset("Sprite Corner.milk");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->hash, visualizer::fnv1a32("Sprite Corner.milk"));
    EXPECT_EQ(row->exprs[visualizer::kAotSlotInit].fn, nullptr);
    EXPECT_NE(row->exprs[visualizer::kAotSlotFrame].fn, nullptr);
    // Two known values of 32-bit FNV-1a: the empty string leaves the offset basis untouched, and
    // "a" is xor-ed in before the multiplication by the prime.
    EXPECT_EQ(visualizer::fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(visualizer::fnv1a32("a"), 0xE40C292Cu);
}

// An engine over the recording renderer and log, and a state holding Sprite Corner.
class AotSetup : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running on an empty preset.
    void SetUp() override {
        ASSERT_TRUE(visualizer::PresetParser::parseFile(
            std::string(VORLIND_PRESET_CORPUS_DIR) + "/Sprite Corner.milk", state.preset));
    }
    // The engine holds the addresses of the renderer and the log, so they are declared before it:
    // members are destroyed in reverse order and these two outlive it.
    presettest::RecordingRenderer renderer;
    presettest::RecordingLog log;
    MilkDropEngine engine{{&renderer, &log}};
    MilkDropEngine::PresetState state;
};

TEST_F(AotSetup, BindsWhatTheRowOffersAndLogsIt) {
    engine.setupExpressionContexts(state);
    EXPECT_FALSE(state.aotInit);
    EXPECT_TRUE(state.aotFrame);
    EXPECT_TRUE(state.aotPixel);
    EXPECT_EQ(log.count("I AOT 'Sprite Corner.milk' bound=2 init=0 frame=1 pixel=1"), 1);

    // Only the path changes while the code stays, so the lookup by name fails. The state still
    // holds the bindings of the first setup, and the check below shows that they are cleared.
    state.preset.path = "/elsewhere/Unknown.milk";
    engine.setupExpressionContexts(state);
    EXPECT_FALSE(state.aotFrame);
    EXPECT_EQ(log.count("I AOT 'Unknown.milk' unavailable"), 1);

    // "00" switches the native forms off just like "1", so the value is not read as a number; "0"
    // and the empty string in the next loop leave them on.
    for (const char* off : {"1", "yes", "00"}) {
        ::setenv("MILKDROP_DISABLE_AOT", off, 1);
        EXPECT_FALSE(engineView(engine).builder().bindNative("Sprite Corner.milk", state)) << off;
    }
    for (const char* on : {"0", ""}) {
        ::setenv("MILKDROP_DISABLE_AOT", on, 1);
        EXPECT_TRUE(engineView(engine).builder().bindNative("Sprite Corner.milk", state))
            << '"' << on << '"';
    }
    ::unsetenv("MILKDROP_DISABLE_AOT");
    // One line for each of the three refused calls; the two successful ones add none.
    EXPECT_EQ(log.count("I AOT 'Sprite Corner.milk' disabled by MILKDROP_DISABLE_AOT"), 3);
}

// A block whose text is no longer the one its native form was made from runs in the
// evaluator; the preset's other blocks stay native.
TEST_F(AotSetup, AnEditedBlockIsNotBound) {
    const eel2_aot_preset_t* row = eel2_aot_find_preset("Sprite Corner.milk");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(
        visualizer::aotSlotMatches(*row, visualizer::kAotSlotFrame, state.preset.perFrameCode));
    EXPECT_FALSE(visualizer::aotSlotMatches(*row, visualizer::kAotSlotInit, ""))
        << "a slot without a form matches nothing";

    // The edits add up: the second round runs on the original code plus a blank plus "q1 = 2;".
    // The first round shows that one trailing blank is enough to break the match.
    for (const char* edit : {" ", "q1 = 2;"}) {
        SCOPED_TRACE(edit);
        state.preset.perFrameCode += edit;
        EXPECT_FALSE(
            visualizer::aotSlotMatches(*row, visualizer::kAotSlotFrame, state.preset.perFrameCode));
        engine.setupExpressionContexts(state);
        EXPECT_FALSE(state.aotFrame);
        EXPECT_GE(state.frameCode, 0) << "the evaluator's program runs instead";
        EXPECT_TRUE(state.aotPixel);
    }
    // Each round logs this note and the summary below once, hence 2. The summary falls from
    // bound=2 to bound=1, since only the pixel form is left.
    EXPECT_EQ(log.count("I AOT 'Sprite Corner.milk': 1 block(s) edited since their native forms "
                        "were made run in the evaluator"),
              2);
    EXPECT_EQ(log.count("I AOT 'Sprite Corner.milk' bound=1 init=0 frame=0 pixel=1"), 2);
}

// Two blocks of one shape ("alpha = alpha + 1;", "beta = beta + 1;") share a generated
// function but each binds its own variable.
TEST(AotRegistry, BlocksOfOneShapeKeepTheirOwnNames) {
    presettest::RecordingRenderer renderer;
    MilkDropEngine engine({&renderer, nullptr});
    // Points into the registry's row of the first round, not at a loop local, so it relies on the
    // rows staying in place.
    const eel2_aot_fn* shared = nullptr;
    for (const char* name : {"alpha", "beta"}) {
        SCOPED_TRACE(name);
        // "alpha" becomes "Twin Alpha.milk": the first letter is raised and name + 1 supplies
        // "lpha".
        const std::string file =
            std::string("Twin ") + static_cast<char>(std::toupper(name[0])) + (name + 1) + ".milk";
        const eel2_aot_preset_t* row = eel2_aot_find_preset(file.c_str());
        ASSERT_NE(row, nullptr);
        const eel2_aot_expr_t& block = row->exprs[visualizer::kAotSlotFrame];
        ASSERT_EQ(block.count, 1);
        EXPECT_STREQ(block.var_names[0], name);
        if (shared != nullptr) EXPECT_EQ(block.fn, *shared) << "one function serves both";
        shared = &block.fn;

        MilkDropEngine::PresetState state;
        ASSERT_TRUE(visualizer::PresetParser::parseFile(
            std::string(VORLIND_PRESET_CORPUS_DIR) + "/" + file, state.preset));
        engine.setupExpressionContexts(state);
        ASSERT_TRUE(state.aotFrame);
        // The variable starts at 0 and each run adds 1. Reading 3 under the preset's own name
        // shows that the shared function wrote to this variable and not to its twin's.
        for (int i = 0; i < 3; ++i) state.aotFrame->run();
        EXPECT_EQ(*state.frameContext->bindVariable(name), 3.0);
    }
}

// The binding tests need a function pointer that is not null; what it does is of no matter.
void noop(double*) {}

TEST(AotBinding, RefusesIncompleteSlots) {
    auto context = visualizer::ExpressionContext::create(nullptr, nullptr);
    const char* const names[] = {"a", nullptr};
    visualizer::AotBinding binding;
    // A slot is a function, its names and their count. The first three calls each spoil one of
    // these.
    EXPECT_FALSE(visualizer::buildAotBinding({nullptr, names, 1}, *context, binding));
    EXPECT_FALSE(visualizer::buildAotBinding({noop, nullptr, 1}, *context, binding));
    EXPECT_FALSE(visualizer::buildAotBinding({noop, names, 0}, *context, binding));
    // The count claims two names but the second is null. "a" is bound before that is noticed,
    // which the next check relies on.
    EXPECT_FALSE(visualizer::buildAotBinding({noop, names, 2}, *context, binding));
    EXPECT_EQ(context->variables.count("a"), 1u) << "names bound before the failure stay";
    ASSERT_TRUE(visualizer::buildAotBinding({noop, names, 1}, *context, binding));
    EXPECT_EQ(binding.frame.size(), 3u);
}

TEST(AotRuntime, SpareCellAndNullBuffers) {
    expr_eval_mem_buffer buffer = expr_eval_memory_buffer_create();
    *eel_megabuf_ref(buffer, 0) = 4.0;
    EXPECT_EQ(*eel_megabuf_ref(buffer, -1), 4.0) << "-1 + 0.0001 truncates to 0";
    // -1.5 + 0.0001 truncates to -1, which lies outside the buffer, so the spare cell is handed
    // out.
    double* spare = eel_megabuf_ref(buffer, -1.5);
    *spare = 9.0;
    // An index past the upper end gets the same cell, and handing it out again clears the 9 just
    // written.
    EXPECT_EQ(eel_megabuf_ref(buffer, 8388608), spare);
    EXPECT_EQ(*spare, 0.0) << "the spare cell reads 0 at every hand-out";
    // A null buffer still gives a cell that can be read, while the block functions below return 0
    // instead of their destination.
    EXPECT_EQ(*eel_megabuf_ref(nullptr, 3), 0.0);
    EXPECT_EQ(eel_memcpy_impl(nullptr, 5, 0, 1), 0.0);
    EXPECT_EQ(eel_memset_impl(nullptr, 5, 1, 1), 0.0);
    // Fills cells 10 to 12 and returns the destination, so 12 is the last cell that holds 7.
    EXPECT_EQ(eel_memset_impl(buffer, 10, 7, 3), 10.0);
    EXPECT_EQ(*eel_megabuf_ref(buffer, 12), 7.0);
    // Cells 10 to 12 go to 20 to 22, so cell 21 gets the 7 from cell 11.
    EXPECT_EQ(eel_memcpy_impl(buffer, 20, 10, 3), 20.0);
    EXPECT_EQ(*eel_megabuf_ref(buffer, 21), 7.0);
    expr_eval_memory_buffer_destroy(buffer);
}

}  // namespace
