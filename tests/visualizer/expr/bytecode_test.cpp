// The register machine on hand-built programs, the shapes the compiler produces, its
// fall-back to the tree when registers run short, and the allocation-free run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/visualizer/expr/expr_harness.h"
#include "visualizer/expr/bytecode.h"
#include "visualizer/expr/vm.h"

using xevtest::Program;
using xevtest::runBoth;

namespace {

// Builds a program by hand over the given variable slots.
class HandProgram {
public:
    explicit HandProgram(std::vector<double*> slots, uint8_t cached) {
        program_ = xev_bytecode_create();
        for (double* s : slots) xev_bytecode_add_variable(program_, s);
        program_->cachedCount = cached;
        for (uint8_t r = 0; r < cached; ++r) {
            xev_bytecode_add_loaded(program_, r);
            xev_bytecode_add_stored(program_, r);
        }
        buffer_ = xev_memory_create_buffer();
        xev_bytecode_add_mem_buf(program_, buffer_);
    }
    ~HandProgram() {
        xev_bytecode_destroy(program_);
        xev_memory_destroy_buffer(buffer_);
    }
    uint32_t constant(double v) {
        return static_cast<uint32_t>(xev_bytecode_append_constant(program_, v));
    }
    HandProgram& op(xev_opcode code, int d, int a = 0, int b = 0, uint32_t imm = 0) {
        xev_bytecode_append_instruction(
            program_, xev_instruction{code, uint8_t(d), uint8_t(a), uint8_t(b), imm});
        return *this;
    }
    HandProgram& load(int d, double v) { return op(OP_LOAD_CONST, d, 0, 0, constant(v)); }
    double run() { return xev_vm_execute(program_); }
    xev_memory_buffer* buffer() { return buffer_; }

private:
    xev_bytecode* program_;
    xev_memory_buffer* buffer_;
};

TEST(ExprMachine, EmptyAndMinimalPrograms) {
    EXPECT_EQ(xev_vm_execute(nullptr), 0.0);
    HandProgram empty({}, 0);
    EXPECT_EQ(empty.run(), 0.0);

    double x = 5;
    HandProgram one({&x}, 1);
    one.load(0, 1).op(OP_END, 0);
    EXPECT_EQ(one.run(), 1.0);
    EXPECT_EQ(x, 1.0);
}

TEST(ExprMachine, ArithmeticGuardsAndJumps) {
    struct Case {
        xev_opcode op;
        double a, b, expected;
    };
    const Case cases[] = {
        {OP_DIV, 1, 1e-301, 0},    {OP_MOD, 7.9, 3, 1},     {OP_MOD, -7, 3, -1},
        {OP_POW, 0, -1, 0},        {OP_EQ, 0, 1e-301, 1},   {OP_NE, 0, 1e-301, 0},
        {OP_BAND, 1e-6, 1, 0},     {OP_SUMSQ, 3, 4, 25},    {OP_DIFFSQ, 3, 4, -7},
        {OP_BITAND, -1, 255, 255}, {OP_SIGMOID, 0, 1, 0.5},
    };
    for (const Case& c : cases) {
        HandProgram p({}, 0);
        p.load(0, c.a).load(1, c.b).op(c.op, 2, 0, 1).op(OP_END, 2);
        EXPECT_EQ(p.run(), c.expected) << int(c.op);
    }
    // JZ jumps on 1e-301 and JNZ does not.
    for (xev_opcode jump : {OP_JZ, OP_JNZ}) {
        HandProgram p({}, 0);
        p.load(0, 1e-301).load(1, 10).op(jump, 0, 0, 0, 4).load(1, 20).op(OP_END, 1);
        EXPECT_EQ(p.run(), jump == OP_JZ ? 10.0 : 20.0);
    }
}

TEST(ExprMachine, LoopInitCapsAndSkips) {
    HandProgram capped({}, 0);
    capped.load(0, 2000000).op(OP_LOOP_INIT, 0, 0, 0, 2).op(OP_END, 0);
    EXPECT_EQ(capped.run(), 1048576.0);
    for (double n : {-3.0, 0.5}) {
        HandProgram skipped({}, 0);
        skipped.load(0, n).op(OP_LOOP_INIT, 0, 0, 0, 3).load(0, 99).op(OP_END, 0);
        EXPECT_EQ(skipped.run(), n);
    }
}

TEST(ExprMachine, MissingCellPointsAtTheRegisterItself) {
    HandProgram p({}, 0);
    p.load(0, 9000000).load(1, 7).op(OP_MEM, 2, 0, 0, 0).op(OP_STORE_IND, 2, 2, 1).op(OP_END, 2);
    EXPECT_EQ(p.run(), 7.0);
    for (uint32_t block = 0; block < kXevBlockCount; ++block)
        EXPECT_EQ(p.buffer()->blocks[block], nullptr);
}

TEST(ExprMachine, EndStoresOnlyCachedRegisters) {
    double cachedVar = 0, uncached = 0;
    HandProgram p({&cachedVar, &uncached}, 1);
    p.load(0, 3).load(1, 4).op(OP_END, 1);
    EXPECT_EQ(p.run(), 4.0);
    EXPECT_EQ(cachedVar, 3.0);
    EXPECT_EQ(uncached, 0.0);
}

TEST(ExprMachine, SlotAddressingOpcodes) {
    double x = 3, y = 4, z = 0;
    HandProgram p({&x, &y, &z}, 0);
    p.load(10, 2)
        .op(OP_NOP, 0)
        .op(OP_LOAD_VAR, 11, 0, 0, 0)      // R11 = x = 3
        .op(OP_ADD_VAR, 12, 10, 0, 2)      // z += 2 -> 2
        .op(OP_MUL_VAR, 12, 10, 0, 2)      // z *= 2 -> 4
        .op(OP_SUB_VAR, 12, 11, 0, 2)      // z -= 3 -> 1
        .op(OP_SQR_VAR, 13, 0, 0, 1)       // 16
        .op(OP_ADD_VAR_REG, 14, 13, 0, 0)  // x + 16 = 19
        .op(OP_MUL_VAR_REG, 15, 14, 0, 1)  // y * 19 = 76
        .op(OP_SUMSQ_VAR, 16, 0, 0, 1)     // 9 + 16 = 25
        .op(OP_DIFFSQ_VAR, 17, 0, 0, 1)    // 9 - 16 = -7
        .op(OP_COPY_VAR, 18, 1, 0, 0)      // x = y = 4
        .op(OP_STORE_VAR, 19, 15, 0, 1)    // y = 76
        .op(OP_ADD, 20, 16, 17)            // 18
        .op(OP_ADD, 20, 20, 19)            // 94
        .op(OP_END, 20);
    EXPECT_EQ(p.run(), 94.0);
    EXPECT_EQ(x, 4.0);
    EXPECT_EQ(y, 76.0);
    EXPECT_EQ(z, 1.0);
}

std::vector<uint8_t> opcodes(const Program& p) {
    std::vector<uint8_t> out;
    const xev_bytecode* b = p.code()->bytecode;
    for (uint32_t i = 0; i < b->code.count; ++i) out.push_back(b->code.items[i].opcode);
    return out;
}

TEST(ExprCompiler, InstructionShapes) {
    Program set("x = 1");
    EXPECT_EQ(opcodes(set), (std::vector<uint8_t>{OP_LOAD_CONST, OP_END}));
    EXPECT_EQ(set.run(false), 1.0);
    EXPECT_EQ(set.var("x"), 1.0);
    for (const char* text : {"y = x + 2", "y = 2 + x"}) {
        Program p(text);
        EXPECT_EQ(opcodes(p), (std::vector<uint8_t>{OP_ADD_CONST, OP_END})) << text;
    }
    Program sumsq("z = sqr(a) + sqr(b)");
    EXPECT_EQ(opcodes(sumsq), (std::vector<uint8_t>{OP_SUMSQ, OP_END}));
    Program reversed("y = 1 - x");
    EXPECT_EQ(opcodes(reversed), (std::vector<uint8_t>{OP_RSUB_CONST, OP_END}));
    // A value whose last instruction a jump may skip keeps its copy into the variable.
    Program branch("y = if(x, x + 1, x * 2)");
    EXPECT_EQ(opcodes(branch).end()[-2], OP_MOV);
    Program copy("y = x");
    EXPECT_EQ(opcodes(copy), (std::vector<uint8_t>{OP_MOV, OP_END}));
    Program compound("x += 2; x *= y");
    EXPECT_EQ(opcodes(compound), (std::vector<uint8_t>{OP_ADD_CONST, OP_MUL, OP_END}));
    Program fused("while(i += 1; i < 10 && j)");
    const auto ops = opcodes(fused);
    EXPECT_NE(std::find(ops.begin(), ops.end(), OP_WHILE_AND_NEXT), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), OP_LT_CONST), ops.end());
    // Constants are pooled once each, with 0.0 and -0.0 kept apart.
    Program pool("a = 2; b = 2; c = 0; d = -0; atan2(c, d)");
    EXPECT_EQ(pool.code()->bytecode->constants.count, 3u);
    EXPECT_EQ(runBoth("c = 0; d = -0; atan2(c, d)").value, std::atan2(0.0, -0.0));
}

// Sums of two scaled operands (and their sine and cosine), a constant plus a scaled operand
// and the squared distance of two pairs of variables (and its root) run as one instruction, rounded
// step by step as the tree rounds them: the same results for signed zeros, overflow, infinities and
// NaN, and the second operand still evaluated after the first.
TEST(ExprCompiler, FusedFormsAgreeWithTheTree) {
    const std::pair<const char*, xev_opcode> shapes[] = {
        {"y = 2 * x + 3 * z", OP_LIN_ADD},
        {"y = x * 2 + z * 3", OP_LIN_ADD},
        {"y = 2 * x - z * 3", OP_LIN_SUB},
        {"y = 1 + 0.5 * x", OP_AFFINE_ADD},
        {"y = x * 0.5 + 1", OP_AFFINE_ADD},
        {"y = 0.5 * x - 1", OP_AFFINE_SUB},
        {"y = 1 - x * 0.5", OP_AFFINE_RSUB},
        {"y = sqr(x - z) + sqr(w - x)", OP_SUMSQ_SUB},
        {"y = sqrt(sqr(x - z) + sqr(w - x))", OP_DIST_SUB},
        {"y = sin(2 * x + z * 3)", OP_SIN_LIN_ADD},
        {"y = sin(2 * x - 3 * z)", OP_SIN_LIN_SUB},
        {"y = cos(x * 2 + 3 * z)", OP_COS_LIN_ADD},
        {"y = cos(2 * x - 3 * z)", OP_COS_LIN_SUB},
    };
    for (const auto& [text, op] : shapes) {
        Program p(text);
        EXPECT_EQ(opcodes(p), (std::vector<uint8_t>{op, OP_END})) << text;
    }
    const char* programs[] = {
        "y = 2 * x + 3 * z",
        "y = x * 0.1 - z * 0.7",
        "y = 1 + 0.5 * x; w = 0.5 * x - 1; n = 1 - x * 0.5",
        "y = 0.3 * x + 0.6 * (x = x * 2 + 1)",
        "y = 0.3 * x - 0.6 * (x += 1); w = 2 * (z = x) + 3 * z",
        "y = 1e308 * x + 1e308 * z; w = 1e308 - 1e308 * x",
        "y = -0 - 0 * x; w = 0 * x + -0; n = -1 * x - 0 * z",
        "y = 0.1 * x + 0.2 * z + 0.3; w = sin(x * 6.28 + z * 0.9) - 0.5 * cos(z * 3 - x * 2)",
        "y = sqr(x - z) + sqr(z - x); w = sqrt(sqr(x - x) + sqr(z - y)); n = sqrt(y - w)",
        "w = sqrt(sqr(z - x) + sqr(x - 1)) + sqr(x - z) + sqr(w - w); y = sqrt(sqr(x) + sqr(z))",
        "y = cos(2 * x + 3 * (x = z + 1)) + sin(x * 0.5 - z * 1e308); w = sin(-0 * x - 0 * z)",
    };
    const double values[] = {0.0, -0.0, 1.0, -3.5, 1e308, INFINITY, -INFINITY, NAN};
    constexpr size_t kValues = sizeof(values) / sizeof(values[0]);
    for (const char* text : programs) {
        for (size_t i = 0; i < kValues; ++i) {
            // Each x meets two partners, so that every pair of kinds turns up somewhere.
            for (size_t step : {3, 6}) {
                const double x = values[i];
                const double z = values[(i + step) % kValues];
                SCOPED_TRACE(::testing::Message() << text << " with x = " << x << ", z = " << z);
                const auto r = runBoth(text, {{"x", x}, {"z", z}}, {"x", "y", "z", "w", "n"});
                EXPECT_TRUE(r.bytecode);
            }
        }
    }
    // Two pool indices share one immediate; a pool too large for its halves keeps the
    // instructions of one constant each.
    uint32_t imm = 0;
    EXPECT_TRUE(xev_pack_constants(0xffff, 3, &imm));
    EXPECT_EQ(imm & 0xffff, 0xffffu);
    EXPECT_EQ(imm >> 16, 3u);
    EXPECT_FALSE(xev_pack_constants(0x10000, 0, &imm));
    EXPECT_FALSE(xev_pack_constants(0, 0x10000, &imm));
}

std::string variables(int count, const char* prefix) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(prefix) + std::to_string(i) + " = " + std::to_string(i) + "; ";
    return text;
}

// The end stores back only the variables the program can write; the value goes straight into
// the variable where no jump can skip the instruction that computes it.
TEST(ExprCompiler, StoresWrittenVariablesAndAssignsInPlace) {
    Program p("a = b + 1; c += d; e = f; g", {{"b", 2}, {"d", 3}, {"f", 4}, {"g", 5}});
    ASSERT_TRUE(p.hasBytecode());
    const xev_bytecode* b = p.code()->bytecode;
    EXPECT_EQ(b->cachedCount, 7);
    EXPECT_EQ(b->stored.count, 3u);
    EXPECT_EQ(p.run(false), 5.0);
    EXPECT_EQ(p.var("a"), 3.0);
    EXPECT_EQ(p.var("c"), 3.0);
    EXPECT_EQ(p.var("e"), 4.0);

    const char* programs[] = {
        "y = if(x, x + 1, x * 2); z = if(x - 1, 5, x * 3)",
        "y = x && (x + 1); z = (x - 1) || 2",
        "loop(3, y = x * 2 + y; x += 1); z = loop(0, x *= 2)",
        "n = 0; y = while(n += 1; n < 4); z = while(n -= 1; n > 1 && x)",
        "y = 1 - x; y = 2 - y * y; z = sin(y) * 0.5 + cos(x); w = -(y - 0.25)",
        "y = x; y = y + y; x = y * x; w = x = y + 1",
        "megabuf(0) = x; y = megabuf(0) + 1; megabuf(y) = y; z = megabuf(1) - 3",
    };
    for (const char* text : programs) {
        for (double x : {0.0, 1.0, 2.5}) {
            SCOPED_TRACE(std::string(text) + " with x = " + std::to_string(x));
            const auto r = runBoth(text, {{"x", x}}, {"x", "y", "z", "w", "n"});
            EXPECT_TRUE(r.bytecode);
        }
    }
}

// The start loads the variables the run may read before it writes them: not those that
// its first, unconditional instructions assign before any use, and every one whose first
// write a jump, a loop or a memory access may come before.
TEST(ExprCompiler, LoadsOnlyVariablesReadBeforeTheyAreWritten) {
    struct Case {
        const char* text;
        std::vector<std::string> loaded;
    };
    const Case cases[] = {
        {"a = b + 1; c += d; e = f; g", {"b", "c", "d", "f", "g"}},
        {"d = sqrt(sqr(x - cx) + sqr(y - cy)); s = 1 + 0.5 * d; t = s; y = 1; cy = 2",
         {"x", "cx", "y", "cy"}},
        {"y = y * 2; z = 1; z = z + y", {"y"}},
        {"y = 2 * x + 3 * y", {"x", "y"}},
        // Written only behind a branch, a loop or a memory access: loaded all the same.
        {"q = if(x, 1, 2); z = 3", {"q", "x", "z"}},
        {"loop(2, x += 1); z = x", {"x", "z"}},
        {"megabuf(0) = 1; z = 2", {"z"}},
    };
    for (const Case& c : cases) {
        Program p(c.text);
        ASSERT_TRUE(p.hasBytecode()) << c.text;
        const xev_bytecode* b = p.code()->bytecode;
        std::vector<std::string> loaded;
        for (uint32_t i = 0; i < b->loaded.count; ++i) {
            const double* slot = b->variables.items[b->loaded.items[i]];
            for (const auto& entry : p.context()->variables)
                if (&entry->value == slot) loaded.push_back(entry->name);
        }
        std::sort(loaded.begin(), loaded.end());
        std::vector<std::string> want = c.loaded;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(loaded, want) << c.text;
        for (double x : {0.0, 1.0}) {
            SCOPED_TRACE(std::string(c.text) + " with x = " + std::to_string(x));
            const Vars start = {{"x", x}, {"y", 3}, {"z", 5}, {"q", 7}, {"d", 11}, {"s", 13}};
            EXPECT_TRUE(runBoth(c.text, start, {"x", "y", "z", "q", "d", "s", "t"}).bytecode);
        }
    }
}

TEST(ExprCompiler, TwoHundredVariablesStayInRegistersAndMoreFallBackToTheTree) {
    Program fits(variables(200, "v") + "v199 + v0");
    ASSERT_TRUE(fits.hasBytecode());
    EXPECT_EQ(fits.code()->bytecode->cachedCount, 200);
    EXPECT_EQ(fits.run(false), 199.0);

    const std::string many = variables(201, "v") + "v200 + v199";
    Program over(many);
    ASSERT_TRUE(over.ok());
    EXPECT_FALSE(over.hasBytecode());
    EXPECT_EQ(over.run(false), 399.0);
    EXPECT_EQ(over.var("v200"), 200.0);
}

TEST(ExprCompiler, RegisterShortageFallsBackToTheTree) {
    // Each level keeps its left operand in a temporary while the right one is computed.
    std::string deep = "x + 1";
    for (int i = 0; i < 300; ++i) deep = "(x + 1) * (" + deep + ")";
    const auto r = runBoth(deep, {{"x", 0}});
    ASSERT_TRUE(r.compiled);
    EXPECT_FALSE(r.bytecode);
    EXPECT_EQ(r.value, 1.0);

    std::string loops = "x += 1";
    for (int i = 0; i < 300; ++i) loops = "loop(1, " + loops + ")";
    const auto l = runBoth(loops + "; x", {}, {"x"});
    EXPECT_FALSE(l.bytecode);
    EXPECT_EQ(l.value, 1.0);

    // 199 variables leave 57 temporaries; an expression needing 60 falls back.
    std::string nested = "x + 1";
    for (int i = 0; i < 60; ++i) nested = "(x + 1) * (" + nested + ")";
    const auto crowded = runBoth(variables(199, "w") + nested, {{"x", 0}});
    EXPECT_FALSE(crowded.bytecode);
    EXPECT_EQ(crowded.value, 1.0);

    // Temporaries are all handed back: a long program of temporary-hungry statements
    // still fits the registers.
    std::string statements;
    for (int i = 0; i < 500; ++i) statements += "y = (x + 1) * (x + 2) - (x + 3) / (x + 4); ";
    const auto flat = runBoth(statements + "y", {{"x", 1}}, {"y"});
    EXPECT_TRUE(flat.bytecode);
    EXPECT_EQ(flat.value, 6.0 - 0.8);
}

TEST(ExprCompiler, TargetsOnlyTheTreeResolvesRunOnTheTree) {
    for (const char* text : {"(a ? b : c) = d", "exec2(0, x) = 4", "(y += 1) = 5", "(a + b) = 1",
                             "memcpy(megabuf(0), 1, 1)", "memset(c ? megabuf(0) : x, 1, 1) + 1"}) {
        const auto r =
            runBoth(text, {{"a", 1}, {"d", 2}, {"c", 1}}, {"a", "b", "c", "d", "x", "y"});
        EXPECT_TRUE(r.compiled) << text;
        EXPECT_FALSE(r.bytecode) << text;
    }
    for (const char* text : {"megabuf(3) = 4", "x[2] += 1", "gmem[1] = 2", "memcpy(x, 1, 2)"}) {
        Program p(text);
        EXPECT_TRUE(p.hasBytecode()) << text;
    }
}

TEST(ExprCompiler, ExecuteAllocatesNothing) {
    Program p(
        "t = time * 0.5; r = sqrt(sqr(x) + sqr(y)); ang = atan2(y, x);"
        "zoom = 1 + 0.05 * sin(t + r * 3); rot = 0.01 * cos(ang * 2 - t);"
        "loop(4, i += 1; megabuf(i) = megabuf(i - 1) + r);"
        "n = 0; while(n += 1; n < 3 && r);"
        "dx = if(r > 0.5, 0.01, -0.01) * (bass > 1.2); reg01 = zoom;"
        "q = rand(10) + (x != y) + min(x, y) + (ang % 3)",
        {{"x", 0.3}, {"y", -0.2}, {"time", 1.5}, {"bass", 1.3}});
    ASSERT_TRUE(p.hasBytecode());
    p.run(false);
    p.run(true);  // touches every memory block first
    vtest::AllocationScope scope;
    for (int i = 0; i < 10; ++i) {
        expr_eval_code_execute(p.code());
        expr_eval_code_execute_tree(p.code());
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace

// Programs on which the two evaluators once disagreed: a destination variable that a later
// argument assigns to, and conditions whose magnitude is exactly the truth threshold.
TEST(ExprAgreement, DestinationsAndThresholdConditions) {
    const char* programs[] = {
        "memset(memcpy(reg07, 3, 0), reg07 = 3, 16); megabuf(0)",
        "d = 2; memcpy(d, d = 5, 1); megabuf(5) + megabuf(2) * 10 + d * 100",
        "d = 1; memset(d, d = 7, 2); megabuf(1) + megabuf(7) * 10",
        "a = -1e-300; x = (a || 0)",
        "a = 1e-300; x = (a && 1)",
        "a = 1e-300; x = (1 && a)",
        "a = 1e-300; x = (0 || a)",
        "a = 1e-300; x = if(a, 2, 3)",
        "a = 1e-301; x = if(a, 2, 3)",
        "a = 1e-300; n = 0; while(n += 1; a * (n < 3)); n",
    };
    for (const char* text : programs) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(runBoth(text, {}, {"x", "d", "n"}).compiled);
    }
}
