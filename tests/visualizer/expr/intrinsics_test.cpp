// Values of every intrinsic function, their guards, constant folding, statement
// dropping and the loop caps. Every case runs on the register machine and on the tree,
// once on variables and once with the arguments written as constants (folded).

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tests/visualizer/expr/expr_harness.h"
#include "visualizer/expr/intrinsics.h"

using xevtest::Program;
using xevtest::runBoth;
using xevtest::Vars;

namespace {

// Checks small expressions against known results in both evaluators. The value table runs each
// text on variables, then writes the arguments into the text as numbers and expects the compiler
// to reduce it to a single constant node of the same value. The later tests look at the tree left
// after folding and dropping, at what assignments and loops leave in the variables, and at the
// threshold for truth. Here run(false) means the register machine and run(true) the tree.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two NaNs count as equal whatever their payload; everything else must match bit for bit. That
// tells 0.0 from -0.0, which == would not: -a at 0 must give -0.0, and abs(-0.0) must give 0.0.
bool identical(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// A first guess made from the bits, then one Newton step, so the result is only near 1/sqrt(x):
// for 4 the guess is about 0.483 and the result about 0.499. Results are compared by bits, so the
// order of the operations in r matters. Zero gives 1.5 times the guess, not infinity, and a NaN
// becomes 0.
double referenceInvsqrt(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    bits = 0x5FE6EB50C7B537A9ULL - (bits >> 1);
    double y;
    std::memcpy(&y, &bits, 8);
    const double r = ((y * y) * (x * -0.5) + 1.5) * y;
    return std::isnan(r) ? 0.0 : r;
}

std::string literal(double v);

struct Case {
    const char* text;  // over the variables a, b, c
    double a, b, c;
    double expected;
};

// Replaces the one-letter variable names a, b and c by the literals.
std::string substitute(const std::string& text, const Case& c) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // A letter is a variable only with no letter or digit beside it, so in abs(a) the first a
        // stays and the second is replaced. The casts are needed because isalnum is undefined for
        // negative char values.
        const bool alone =
            (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
            (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1])));
        if (alone && (ch == 'a' || ch == 'b' || ch == 'c')) {
            out += literal(ch == 'a' ? c.a : ch == 'b' ? c.b : c.c);
        } else {
            out += ch;
        }
    }
    return out;
}

// The parentheses keep a sign with its number: -8 in a ^ b must be the base, not a minus applied
// to a power. 17 significant digits read back as the same double, and 1e999 becomes infinity by
// overflow. NaN has no branch here, so the caller must leave it out.
std::string literal(double v) {
    if (std::isinf(v)) return v > 0 ? "(1e999)" : "(-1e999)";
    char text[64];
    std::snprintf(text, sizeof text, "(%.17g)", v);
    return text;
}

TEST(ExprIntrinsics, ValuesOfEveryFunction) {
    // The lowest 64-bit signed integer: dividing it by -1 overflows in C++, so the % row expects a
    // plain 0.
    const double kMin64 = -9223372036854775808.0;
    // Several rows sit on either side of a limit. 1e-6 is true for && but false for band and bor,
    // where 1e-4 is true; 1e-301 counts as zero for ! and ==, 1e-299 does not. % works on
    // truncated integers and keeps the sign of the left one: 7.9 % 3 is 1, -7 % 3 is -1. With a
    // NaN, min and max give the second operand: max(NaN, 1) is 1, max(1, NaN) is NaN.
    const Case cases[] = {
        {"a | b", 3, 4.7, 0, 7},
        {"a & b", -1, 255, 0, 255},
        {"a | b", 1e30, 1, 0, 1},  // unrepresentable operands count as 0
        {"a & b", kNaN, 1, 0, 0},
        {"a | b", kInf, 2, 0, 2},
        {"if(a, b, c)", 0, 2, 3, 3},
        {"_if(a, b, c)", -1, 2, 3, 2},
        {"if(a, b, c)", kNaN, 2, 3, 3},
        {"a && b", 1e-6, 1, 0, 1},
        {"a && b", 0, 1, 0, 0},
        {"a && b", 2, 0, 0, 0},
        {"a || b", 0, 0, 0, 0},
        {"a || b", 0, 2, 0, 1},
        {"a || b", 3, 0, 0, 1},
        {"band(a, b)", 1e-6, 1, 0, 0},
        {"band(a, b)", 1e-4, -1, 0, 1},
        {"bor(a, b)", 1e-6, 1e-6, 0, 0},
        {"bor(a, b)", 1e-4, 0, 0, 1},
        {"!a", 0, 0, 0, 1},
        {"!a", 1e-301, 0, 0, 1},
        {"!a", 1e-299, 0, 0, 0},
        {"bnot(a)", 2, 0, 0, 0},
        {"a == b", 0, 1e-301, 0, 1},
        {"a == b", 0, 1e-299, 0, 0},
        {"equal(a, b)", 2, 2, 0, 1},
        {"a != b", 1, 1, 0, 0},
        {"a != b", 1, 2, 0, 1},
        {"a < b", 1, 2, 0, 1},
        {"below(a, b)", 2, 1, 0, 0},
        {"a > b", 2, 1, 0, 1},
        {"above(a, b)", kNaN, 1, 0, 0},
        {"a <= b", 2, 2, 0, 1},
        {"a >= b", 1, 2, 0, 0},
        {"a < 2", 1, 0, 0, 1},
        {"a <= 2", 3, 0, 0, 0},
        {"a + b", 1.5, 2.25, 0, 3.75},
        {"a - b", 1.5, 2.25, 0, -0.75},
        {"a * b", 1.5, -2, 0, -3},
        {"a / b", 6, 3, 0, 2},
        {"a / b", 1, 0, 0, 0},
        {"a / b", 0, 0, 0, 0},
        {"a / b", 1, 1e-301, 0, 0},
        {"a / b", 1, kNaN, 0, 0},
        {"a % b", 5, 0, 0, 0},
        {"a % b", -7, 3, 0, -1},
        {"a % b", 7.9, 3, 0, 1},
        {"a % b", 7, -3, 0, 1},
        {"a % b", kMin64, -1, 0, 0},
        {"a % b", kNaN, 3, 0, 0},
        {"a % b", 1e300, 7, 0, 0},
        {"a % b", 5, 1e300, 0, 0},
        {"sin(a)", 1, 0, 0, std::sin(1.0)},
        {"cos(a)", 1, 0, 0, std::cos(1.0)},
        {"tan(a)", 1, 0, 0, std::tan(1.0)},
        {"asin(a)", 2, 0, 0, 0},
        {"asin(a)", 0.5, 0, 0, std::asin(0.5)},
        {"acos(a)", -2, 0, 0, 0},
        {"acos(a)", kNaN, 0, 0, kNaN},
        {"atan(a)", 1, 0, 0, std::atan(1.0)},
        {"atan2(a, b)", 1, 2, 0, std::atan2(1.0, 2.0)},
        {"sqr(a)", -3, 0, 0, 9},
        {"sqrt(a)", -4, 0, 0, 2},
        {"pow(a, b)", 2, 10, 0, 1024},
        {"a ^ b", 0, -1, 0, 0},
        {"a ^ b", -8, 1.0 / 3.0, 0, 0},
        {"a ^ b", 0, 0, 0, 1},
        {"a ^ b", kNaN, -1, 0, 0},
        {"a ^ b", 10, 400, 0, kInf},
        {"a ^ b", 1e-310, -1, 0, 0},
        {"exp(a)", 1, 0, 0, std::exp(1.0)},
        {"-a", 0, 0, 0, -0.0},
        {"-a", -2, 0, 0, 2},
        {"log(a)", 0, 0, 0, 0},
        {"log(a)", -1, 0, 0, 0},
        {"log(a)", 10, 0, 0, std::log(10.0)},
        {"log(a)", kNaN, 0, 0, kNaN},
        {"log10(a)", 1000, 0, 0, 3},
        {"abs(a)", -3, 0, 0, 3},
        {"abs(a)", -0.0, 0, 0, 0.0},
        {"min(a, b)", 1, 2, 0, 1},
        {"min(a, b)", kNaN, 1, 0, 1},
        {"max(a, b)", kNaN, 1, 0, 1},
        {"max(a, b)", 1, kNaN, 0, kNaN},
        {"sign(a)", -0.0, 0, 0, 0},
        {"sign(a)", -5, 0, 0, -1},
        {"sign(a)", 3, 0, 0, 1},
        {"sign(a)", kNaN, 0, 0, 1},
        {"floor(a)", -1.5, 0, 0, -2},
        {"int(a)", 2.7, 0, 0, 2},
        {"ceil(a)", 1.2, 0, 0, 2},
        {"invsqrt(a)", 4, 0, 0, referenceInvsqrt(4)},
        {"invsqrt(a)", 0, 0, 0, referenceInvsqrt(0)},
        {"invsqrt(a)", -1, 0, 0, referenceInvsqrt(-1)},
        {"invsqrt(a)", kNaN, 0, 0, 0},
        {"sigmoid(a, b)", 0, 1, 0, 0.5},
        {"sigmoid(a, b)", 2, 3, 0, 1.0 / (std::exp(-6.0) + 1.0)},
        {"sigmoid(a, b)", -1000, 1, 0, 0},
        {"exec2(a, b)", 1, 2, 0, 2},
        {"exec3(a, b, c)", 1, 2, 3, 3},
        {"sqr(a) + sqr(b)", 3, 4, 0, 25},
        {"sqr(a) - sqr(b)", 3, 4, 0, -7},
        {"a + 2", 1, 0, 0, 3},
        {"2 + a", 1, 0, 0, 3},
        {"a - 2", 1, 0, 0, -1},
        {"3 * a", 2, 0, 0, 6},
    };
    for (const Case& c : cases) {
        const Vars vars{{"a", c.a}, {"b", c.b}, {"c", c.c}};
        const auto r = runBoth(c.text, vars);
        ASSERT_TRUE(r.compiled) << c.text;
        EXPECT_TRUE(r.bytecode) << c.text;
        EXPECT_TRUE(identical(r.value, c.expected))
            << c.text << " a=" << c.a << " b=" << c.b << ": " << r.value << ", expected "
            << c.expected;

        // printf writes a NaN as letters, not as a number, so these rows have no constant form.
        if (std::isnan(c.a) || std::isnan(c.b) || std::isnan(c.c)) continue;
        const std::string folded = substitute(c.text, c);
        Program p(folded);
        ASSERT_TRUE(p.ok()) << folded;
        // Nothing may be left to compute at run time, guards included: (1) / (0) must already be
        // the constant 0.
        EXPECT_EQ(p.code()->tree->function, xev::kFnConst) << folded;
        EXPECT_TRUE(identical(p.run(false), c.expected)) << folded << ": " << p.run(false);
    }
}

TEST(ExprIntrinsics, FoldingAndDropping) {
    struct FoldCase {
        const char* text;
        int rootFunction;
        // Negative means the result is not compared, as for the draw of rand(10).
        double value;
    };
    // if(1, 2, x) stays an if because x is not constant. In 3; x = 1 the 3 has no effect and goes,
    // and a list of one statement gives way to that statement, so the root is the assignment. In x
    // = 1; 3 the 3 stays, since the last statement is the value of the list.
    const FoldCase cases[] = {
        {"sin(0) + 2", xev::kFnConst, 2},    {"1/0", xev::kFnConst, 0},
        {"0/0", xev::kFnConst, 0},           {"loop(3, 5)", xev::kFnConst, 5},
        {"if(1, 2, x)", xev::kFnIf, 2},      {"3; x = 1", xev::kFnSet, 1},
        {"x; y; z = 2", xev::kFnSet, 2},     {"x = 1; 3", xev::kFnList, 3},
        {"rand(10); x = 1", xev::kFnSet, 1}, {"x = 1; rand(10); y = 2", xev::kFnList, 2},
        {"rand(10)", xev::kFnRand, -1},
    };
    for (const FoldCase& c : cases) {
        Program p(c.text);
        ASSERT_TRUE(p.ok()) << c.text;
        EXPECT_EQ(p.code()->tree->function, c.rootFunction) << c.text;
        if (c.value >= 0) {
            EXPECT_EQ(p.run(false), c.value) << c.text;
        }
    }
    // The list keeps only the statements with effects.
    Program list("x = 1; rand(10); 4; y = 2");
    int statements = 0;
    for (auto* s = list.code()->tree->statements; s; s = s->next) ++statements;
    EXPECT_EQ(statements, 2);

    // A dropped rand draws nothing: the next draw is the sequence's first.
    Program dropped("rand(1000000); x = 1");
    xev_tree_reset_rand();
    expr_eval_code_execute(dropped.code());
    expr_eval_code_execute_tree(dropped.code());
    // This is the first number after the reset only if neither run drew one; a draw in either
    // evaluator would make it the second or a later one.
    const uint32_t next = xev_genrand_int32();
    xev_tree_reset_rand();
    EXPECT_EQ(next, xev_genrand_int32());
}

// One text, its starting variables and what it must leave behind. Variables not in vars start at
// 0, and only names in after are checked.
struct StateCase {
    const char* text;
    Vars vars;
    std::vector<std::pair<std::string, double>> after;
    double value;
    bool valueAgrees;  // false: the loop value, where the machine gives its counter
};

TEST(ExprIntrinsics, StatementsLoopsAndAssignments) {
    // A loop count is truncated and capped at 1048576, so 3.9 means 3 rounds. Where the body never
    // runs, as for -3, NaN or 1e30, the value is the count itself. while repeats until its body
    // gives zero, under the same cap. Reading order shows too: x + (x = 5) from 1 is 1 + 5, but x
    // += (x = 3) runs the right side first and is 3 + 3.
    const StateCase cases[] = {
        {"x = 5; x = x + 1", {}, {{"x", 6}}, 6, true},
        {"loop(0, x += 1)", {}, {{"x", 0}}, 0, true},
        {"loop(-3, x += 1)", {}, {{"x", 0}}, -3, true},
        {"loop(3.9, x += 1)", {}, {{"x", 3}}, 3, false},
        {"loop(2000000, x += 1)", {}, {{"x", 1048576}}, 1048576, false},
        {"loop(n, x += 1)", {{"n", std::nan("")}}, {{"x", 0}}, std::nan(""), true},
        {"loop(n, x += 1)", {{"n", 1e30}}, {{"x", 0}}, 1e30, true},
        {"loop(3, loop(2, x += 1))", {}, {{"x", 6}}, 6, false},
        {"while(n += 1; x -= 1)", {{"x", 5}}, {{"x", 0}, {"n", 5}}, 0, true},
        {"while(x += 1)", {}, {{"x", 1048576}}, 1048576, true},
        {"while(i += 1; i < 10 && j)", {{"j", 1}}, {{"i", 10}}, 0, true},
        {"while(i += 1; i < 10 && j)", {{"j", 0}}, {{"i", 1}}, 0, true},
        {"while(i += 1; i > 0 && j)", {{"j", 1}}, {{"i", 1048576}}, 1, true},
        {"while(i += 1; i > 5)", {}, {{"i", 1}}, 0, true},
        {"x = a && b", {{"a", 2}, {"b", 3}}, {{"x", 1}, {"a", 2}, {"b", 3}}, 1, true},
        {"x = a && b", {{"a", 2}, {"b", 0}}, {{"x", 0}}, 0, true},
        {"x = a || (b = 7)", {{"a", 1}}, {{"x", 1}, {"b", 0}}, 1, true},
        {"x + (x = 5)", {{"x", 1}}, {{"x", 5}}, 6, true},
        {"max(x, x += 2)", {{"x", 1}}, {{"x", 3}}, 3, true},
        {"sqr(x) + sqr(x = 2)", {{"x", 3}}, {{"x", 2}}, 13, true},
        {"x += 2", {{"x", 1}}, {{"x", 3}}, 3, true},
        {"x -= 2", {{"x", 1}}, {{"x", -1}}, -1, true},
        {"x *= 3", {{"x", 2}}, {{"x", 6}}, 6, true},
        {"x *= y", {{"x", 2}, {"y", 4}}, {{"x", 8}}, 8, true},
        {"x /= 0", {{"x", 2}}, {{"x", 0}}, 0, true},
        {"x /= y", {{"x", 3}, {"y", 2}}, {{"x", 1.5}}, 1.5, true},
        {"x %= 3", {{"x", 8}}, {{"x", 2}}, 2, true},
        {"x |= 4.7", {{"x", 3}}, {{"x", 7}}, 7, true},
        {"x &= 6", {{"x", 3}}, {{"x", 2}}, 2, true},
        {"x ^= 2", {{"x", 3}}, {{"x", 9}}, 9, true},
        {"x += (x = 3)", {{"x", 1}}, {{"x", 6}}, 6, true},
        {"x = y += 1", {{"y", 1}}, {{"x", 2}, {"y", 2}}, 2, true},
        {"(y += 1) = 5", {{"y", 1}}, {{"y", 5}}, 5, true},
        {"(a + b) = 1", {{"a", 2}, {"b", 3}}, {{"a", 2}, {"b", 3}}, 1, true},
        {"exec2(0, x) = 4", {}, {{"x", 4}}, 4, true},
        {"_set(x, 1)", {}, {{"x", 1}}, 1, true},
        {"assign(x, y)", {{"y", 3}}, {{"x", 3}}, 3, true},
        {"y = x + 2", {{"x", 1}}, {{"y", 3}}, 3, true},
        {"y = 2 + x", {{"x", 1}}, {{"y", 3}}, 3, true},
        {"z = sqr(a) + sqr(b)", {{"a", 1}, {"b", 2}}, {{"z", 5}}, 5, true},
        {"if(c, x = 1, y = 2)", {{"c", 1}}, {{"x", 1}, {"y", 0}}, 1, true},
        {"if(c, x = 1, y = 2)", {{"c", 0}}, {{"x", 0}, {"y", 2}}, 2, true},
        {"c ? x : y", {{"c", 1}, {"x", 4}, {"y", 5}}, {}, 4, true},
    };
    for (const StateCase& c : cases) {
        // Two programs, because a second run on the same variables would start from the results of
        // the first.
        Program vm(c.text, c.vars);
        Program tree(c.text, c.vars);
        ASSERT_TRUE(vm.ok()) << c.text << ": " << vm.error();
        const double v = vm.run(false);
        const double t = tree.run(true);
        EXPECT_TRUE(identical(t, c.value)) << c.text << ": tree " << t;
        if (c.valueAgrees) {
            EXPECT_TRUE(identical(v, c.value)) << c.text << ": machine " << v;
        }
        for (const auto& [name, value] : c.after) {
            EXPECT_EQ(vm.var(name), value) << c.text << ": machine " << name;
            EXPECT_EQ(tree.var(name), value) << c.text << ": tree " << name;
        }
    }
    // The machine's loop value is its counter: 0 once the body ran.
    Program loop("loop(3, x += 1)");
    EXPECT_EQ(loop.run(false), 0.0);
    // Variables outlive a run: x is 3 after the machine's run, so the tree counts on to 6 and
    // returns its last x += 1.
    EXPECT_EQ(loop.run(true), 6.0);
}

TEST(ExprIntrinsics, ConditionsBelowTheTruthThresholdAreFalseInBothEvaluators) {
    // Both evaluators test magnitudes against 1e-300, so a denormal condition is false.
    Program p("if(a, 1, 2)", {{"a", 1e-310}});
    // 1e-310 is not equal to 0, so a plain test for nonzero would take the first branch and give
    // 1.
    EXPECT_EQ(p.run(true), 2.0);
    EXPECT_EQ(p.run(false), 2.0);
}

}  // namespace
