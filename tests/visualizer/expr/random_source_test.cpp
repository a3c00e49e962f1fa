// The random source: MT19937 seeded with 0x4141F00D, its reset and both modes of rand.

#include <gtest/gtest.h>

#include <random>

#include "tests/visualizer/expr/expr_harness.h"

using xevtest::Program;

namespace {

// Compares the generator number by number with std::mt19937 on the same seed, then checks how rand
// turns a draw into its result in each mode. Generator and mode are shared by the whole process,
// so the sequence is started afresh before draws are compared, and the fixture puts the mode back
// to Scaled after each test, even a failed one.
class ExprRandom : public ::testing::Test {
protected:
    void TearDown() override { xev::setRandMode(xev::RandMode::Scaled); }
};

TEST_F(ExprRandom, MatchesTheStandardGeneratorAcrossRegeneration) {
    xev_tree_reset_rand();
    std::mt19937 reference(0x4141F00Du);
    // 2000 draws use up the 624 words of state three times, so the refill is covered as well.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(xev_genrand_int32(), reference()) << i;
    xev_bytecode_reset_rand();
    std::mt19937 again(0x4141F00Du);
    EXPECT_EQ(xev_genrand_int32(), again());
}

TEST_F(ExprRandom, ScaledModeMultipliesTheDraw) {
    xev::setRandMode(xev::RandMode::Scaled);
    std::mt19937 reference(0x4141F00Du);
    const double factor = 1.0 / 4294967296.0 + 1.0 / 18446744073709551616.0;
    EXPECT_EQ(factor, 2.3283064370807974e-10);
    xev_tree_reset_rand();
    for (double limit : {10.0, 10.9, 1.0, 0.0, -5.0, 0.5, std::nan("")}) {
        double m = std::floor(limit);
        // Written as a negation so that a NaN also becomes 1; m < 1.0 would be false for it.
        if (!(m >= 1.0)) m = 1.0;
        EXPECT_EQ(xev_rand_double(limit), m * factor * reference()) << limit;
    }
}

TEST_F(ExprRandom, ModuloModeTakesTheRemainder) {
    xev::setRandMode(xev::RandMode::Modulo);
    std::mt19937 reference(0x4141F00Du);
    xev_tree_reset_rand();
    EXPECT_EQ(xev_rand_double(7), static_cast<double>(reference() % 7u));
    EXPECT_EQ(xev_rand_double(1), 0.0);
    reference();
    EXPECT_EQ(xev_rand_double(0.5), 0.0);
    reference();
    // Limits whose low 32 bits are zero, or that no integer holds, give 0.
    EXPECT_EQ(xev_rand_double(4294967296.0), 0.0);
    EXPECT_EQ(xev_rand_double(1e300), 0.0);
    EXPECT_EQ(xev_rand_double(INFINITY), 0.0);
}

TEST_F(ExprRandom, BothEvaluatorsDrawTheSameSequenceAfterAReset) {
    xev::setRandMode(xev::RandMode::Scaled);
    Program p("a = rand(100); b = rand(x); c = rand(0)", {{"x", 1000}});
    ASSERT_TRUE(p.hasBytecode());
    p.run(false);
    const double a = p.var("a"), b = p.var("b"), c = p.var("c");
    p.run(true);
    EXPECT_EQ(p.var("a"), a);
    EXPECT_EQ(p.var("b"), b);
    EXPECT_EQ(p.var("c"), c);
    std::mt19937 reference(0x4141F00Du);
    EXPECT_EQ(a, 100 * 2.3283064370807974e-10 * reference());
    // rand(0) counts as rand(1). The bound is inclusive because the largest draw, 4294967295,
    // times the factor rounds to exactly 1.
    EXPECT_LE(c, 1.0);
}

}  // namespace
