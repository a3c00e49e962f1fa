// Contexts, variables, the reg00 to reg99 block and the memory buffers with their index
// rules and limits.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/visualizer/expr/expr_harness.h"

using xevtest::Program;
using xevtest::runBoth;

namespace {

// Checks where variables and buffer cells live and which indexes reach them, through the C
// functions and through expressions run on both evaluators. Each context has its own variables and
// its own buffer, while the register block and the global buffer are shared by contexts created
// without a block or buffer from the host. The shared registers belong to the process, so the test
// that uses them clears them first. Code is destroyed before its context, and contexts before the
// shared buffer they were given.
TEST(ExprContext, VariablesMatchWithoutCaseAndKeepFirstSpelling) {
    expr_eval_context* ctx = expr_eval_context_create(nullptr, nullptr);
    double* foo = expr_eval_context_register_variable(ctx, "Foo");
    EXPECT_EQ(expr_eval_context_register_variable(ctx, "FOO"), foo);
    EXPECT_EQ(ctx->variables.front()->name, "Foo");
    *foo = 4;
    // Values go back to 0 in place: foo must still point to the same slot afterwards.
    expr_eval_context_reset_variables(ctx);
    EXPECT_EQ(*foo, 0.0);
    expr_eval_context_destroy(ctx);
}

TEST(ExprContext, GlobalRegistersAreSharedUnlessTheHostGivesABlock) {
    expr_eval_global_variables_reset();
    expr_eval_context* a = expr_eval_context_create(nullptr, nullptr);
    expr_eval_context* b = expr_eval_context_create(nullptr, nullptr);
    double own[100] = {};
    expr_eval_context* c = expr_eval_context_create(nullptr, own);

    double* reg05 = expr_eval_context_register_variable(a, "REG05");
    EXPECT_EQ(expr_eval_context_register_variable(a, "reg05"), reg05);
    EXPECT_EQ(expr_eval_context_register_variable(b, "Reg05"), reg05);
    EXPECT_EQ(expr_eval_context_register_variable(c, "reg05"), &own[5]);
    // Near misses with one digit, three digits or letters are ordinary variables, so two contexts
    // give different slots.
    for (const char* ordinary : {"reg5", "reg100", "regab"}) {
        EXPECT_NE(expr_eval_context_register_variable(a, ordinary),
                  expr_eval_context_register_variable(b, ordinary))
            << ordinary;
    }

    expr_eval_code* set = expr_eval_code_compile(a, "reg42 = 7");
    expr_eval_code* get = expr_eval_code_compile(b, "reg42 + 1");
    expr_eval_code_execute(set);
    EXPECT_EQ(expr_eval_code_execute(get), 8.0);
    own[7] = 3;
    // Clears the shared block only: reg42 reads 0, so get gives 1, while the host's own[7] stays
    // 3.
    expr_eval_global_variables_reset();
    EXPECT_EQ(expr_eval_code_execute(get), 1.0);
    EXPECT_EQ(own[7], 3.0);

    expr_eval_code_destroy(set);
    expr_eval_code_destroy(get);
    expr_eval_context_destroy(a);
    expr_eval_context_destroy(b);
    expr_eval_context_destroy(c);
}

TEST(ExprMemory, ElementIndexLimits) {
    expr_eval_mem_buffer buffer = expr_eval_memory_buffer_create();
    // The index space is 128 blocks of 65536 cells, so 8388607 is the last valid index.
    EXPECT_NE(xev_memory_allocate(buffer, 8388607), nullptr);
    EXPECT_EQ(xev_memory_allocate(buffer, 8388608), nullptr);
    EXPECT_EQ(xev_memory_allocate(nullptr, 0), nullptr);
    double* cell = xev_memory_allocate(buffer, 70000);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(*cell, 0.0);  // a fresh block reads zero
    // 70000 lies in block 1 (65536 to 131071). Blocks are created on first use, so block 2 is
    // still missing.
    EXPECT_NE(buffer->blocks[1], nullptr);
    EXPECT_EQ(buffer->blocks[2], nullptr);
    // Frees the blocks but not the buffer itself, which the next line still reads.
    xev_memory_free(buffer);
    EXPECT_EQ(buffer->blocks[1], nullptr);
    expr_eval_memory_buffer_destroy(buffer);
    expr_eval_memory_buffer_destroy(nullptr);
}

TEST(ExprMemory, LanguageIndexRules) {
    struct Case {
        const char* text;
        double value;
        uint32_t cell;  // where the 9 landed, or kNone
    };
    // Lies outside the eight cells compared below, so such a case expects all of them to be 0.
    constexpr uint32_t kNone = UINT32_MAX;
    // The rows fit an index that has a small amount added and is then truncated: 2.99995 reaches
    // cell 3 and -1 cell 0, while -1.0001 falls outside. x[3] adds its index to the value of x, so
    // 2 + 3 is cell 5. An assignment outside the buffer still has the value 9 but stores nothing.
    const Case cases[] = {
        {"megabuf(-1) = 9", 9, 0},
        {"megabuf(-1.0001) = 9", 9, kNone},
        {"megabuf(8388608) = 9", 9, kNone},
        {"megabuf(2.99995) = 9", 9, 3},
        {"megabuf(i) = 9", 9, kNone},  // i = NaN
        {"megabuf(1e20) = 9", 9, kNone},
        {"megabuf(-3e9) = 9", 9, kNone},
        {"x = 2; x[3] = 9", 9, 5},
        {"x = 4; x[] = 9", 9, 4},
        {"_mem(6) = 9", 9, 6},
        {"megabuf(5) = 7; megabuf(5) += 2", 9, 5},
        {"megabuf(9000000) += 9", 9, kNone},
    };
    for (const Case& c : cases) {
        Program vm(c.text, {{"i", std::numeric_limits<double>::quiet_NaN()}});
        Program tree(c.text, {{"i", std::numeric_limits<double>::quiet_NaN()}});
        ASSERT_TRUE(vm.hasBytecode()) << c.text;
        EXPECT_EQ(vm.run(false), c.value) << c.text;
        EXPECT_EQ(tree.run(true), c.value) << c.text;
        for (uint32_t i = 0; i < 8; ++i) {
            const double expected = i == c.cell ? 9.0 : 0.0;
            EXPECT_EQ(vm.mem(i), expected) << c.text << " cell " << i;
            EXPECT_EQ(tree.mem(i), expected) << c.text << " cell " << i;
        }
    }
    EXPECT_EQ(runBoth("megabuf(8388608)").value, 0.0);
    Program last("megabuf(8388607) = 2");
    last.run(false);
    EXPECT_EQ(last.mem(8388607), 2.0);
}

TEST(ExprMemory, GlobalBufferIsSharedAndSeparateFromOwnBuffer) {
    expr_eval_mem_buffer shared = expr_eval_memory_buffer_create();
    expr_eval_context* a = expr_eval_context_create(shared, nullptr);
    expr_eval_context* b = expr_eval_context_create(shared, nullptr);
    expr_eval_context* plain = expr_eval_context_create(nullptr, nullptr);
    EXPECT_EQ(expr_eval_context_get_global_memory(plain), xev_memory_global());
    EXPECT_EQ(expr_eval_context_get_global_memory(a), shared);

    expr_eval_code* write =
        expr_eval_code_compile(a, "gmem[2] = 5; gmegabuf(3) = 6; megabuf(2) = 1");
    expr_eval_code* read = expr_eval_code_compile(b, "_gmem(2) * 10 + gmem[3] + megabuf(2)");
    expr_eval_code_execute(write);
    // 5 * 10 + 6 + 0: the last term is 0 because megabuf(2) = 1 went to the own buffer of a; a
    // shared one would give 57.
    EXPECT_EQ(expr_eval_code_execute(read), 56.0);
    EXPECT_EQ(expr_eval_code_execute_tree(read), 56.0);

    expr_eval_code_destroy(write);
    expr_eval_code_destroy(read);
    expr_eval_context_destroy(a);
    expr_eval_context_destroy(b);
    expr_eval_context_destroy(plain);
    expr_eval_memory_buffer_destroy(shared);
    expr_eval_memory_global_destroy();
    EXPECT_NE(xev_memory_global(), nullptr);  // a new, empty one on next use
    expr_eval_memory_global_destroy();
}

struct Range {
    uint32_t first;
    uint32_t count;
};

TEST(ExprMemory, CopyAndSetClipToTheIndexSpace) {
    expr_eval_mem_buffer buffer = expr_eval_memory_buffer_create();
    for (uint32_t i = 0; i < 20; ++i) *xev_memory_allocate(buffer, i) = i + 100;

    // Source -3 truncates to -2: the first two elements are cut off on both sides.
    double d = 5, s = -3, n = 10;
    EXPECT_EQ(xev_memory_copy(buffer, &d, &s, &n), &d);
    // The cut moves the start to 7 and leaves 8 elements, so cells 7 to 14 receive the old cells 0
    // to 7. Cell 7 is in both ranges: a plain forward copy would overwrite it before reading it
    // and leave 100 instead of 107 in cell 14.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(*xev_memory_allocate(buffer, 7 + i), 100.0 + i);
    EXPECT_EQ(*xev_memory_allocate(buffer, 15), 115.0);

    double v = 1, big = 8388600, count = 100;
    xev_memory_set(buffer, &big, &v, &count);
    int written = 0;
    for (uint32_t i = 8388590; i < 8388608; ++i) written += *xev_memory_allocate(buffer, i) == 1.0;
    // Of the 100 cells asked for, only 8388600 to 8388607 exist.
    EXPECT_EQ(written, 8);

    // Across a block boundary, forward and overlapping.
    double from = 65530, to = 65533, len = 10;
    for (uint32_t i = 65530; i < 65545; ++i) *xev_memory_allocate(buffer, i) = i;
    xev_memory_copy(buffer, &to, &from, &len);
    EXPECT_EQ(*xev_memory_allocate(buffer, 65533), 65530.0);
    EXPECT_EQ(*xev_memory_allocate(buffer, 65535), 65532.0);

    // Unrepresentable positions and counts do nothing.
    double nan = std::numeric_limits<double>::quiet_NaN(), huge = 1e300, zero = 0, one = 1;
    EXPECT_EQ(xev_memory_copy(buffer, &nan, &zero, &one), &nan);
    xev_memory_copy(buffer, &zero, &one, &huge);
    xev_memory_set(buffer, &zero, &one, &nan);
    xev_memory_set(nullptr, &zero, &one, &one);
    xev_memory_copy(nullptr, &zero, &one, &one);
    // None of the five calls may have changed cell 0. A count of 1e300 is ignored as a whole, not
    // clipped as the 100 above was.
    EXPECT_EQ(*xev_memory_allocate(buffer, 0), 100.0);
    expr_eval_memory_buffer_destroy(buffer);
}

TEST(ExprMemory, LanguageCopyAndSet) {
    const auto set = runBoth("memset(dst, 5, 3)", {{"dst", 10}}, {"dst"});
    EXPECT_EQ(set.value, 10.0);
    Program p("megabuf(0) = 1; megabuf(1) = 2; memcpy(dst, src, n); megabuf(dst + 1)",
              {{"dst", 4}, {"src", 0}, {"n", 2}});
    EXPECT_EQ(p.run(false), 2.0);
    EXPECT_EQ(p.mem(4), 1.0);
    EXPECT_EQ(runBoth("memcpy(dst, 10, 5)", {{"dst", 3}}).value, 3.0);
    // 5 + 5 + 0: cells 10 to 12 are set, and 13 is the first one past the end.
    EXPECT_EQ(
        runBoth("memset(dst, 5, 3); megabuf(10) + megabuf(12) + megabuf(13)", {{"dst", 10}}).value,
        10.0);
    // The destination's value is read when the copy runs.
    EXPECT_EQ(runBoth("memset(d, d = 2, 1)", {{"d", 7}}).value, 2.0);
    EXPECT_EQ(runBoth("freembuf(x)", {{"x", 3}}).value, 3.0);
}

}  // namespace
