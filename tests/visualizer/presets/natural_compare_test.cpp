// The deck's name order: cases, and a property check that it is a strict weak ordering
// (std::sort's precondition) over generated names.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "visualizer/presets/natural_compare.h"

namespace {

using visualizer::naturalCompare;

TEST(NaturalCompare, Table) {
    // Digit runs compare by value, so 2 comes before 10. At equal value the run with more leading
    // zeros comes first, and that settles the order before later characters are seen: "a01c"
    // precedes "a1b". The 21-digit pair does not fit a 64-bit integer, so values cannot be
    // compared by converting them.
    struct Case {
        const char* a;
        const char* b;
    };
    // a sorts strictly before b.
    const Case before[] = {
        {"a2", "a10"},
        {"a01", "a1"},
        {"x00", "x0"},
        {"a", "a0"},
        {"apple", "Banana"},
        {"a", "ab"},
        {"Alpha 9", "alpha 10"},
        {"a01c", "a1b"},
        {"a001", "a01"},
        {"", "a"},
        {"a9z", "a10a"},
        {"\xC3\xA9t\xC3\xA9", "a"},
        {"a 1", "a1"},
        {"x1y2", "x1y10"},
        {"00a", "0"},
        {"123456789012345678901", "123456789012345678902"},
        {"a_", "ab"},
    };
    for (const Case& c : before) {
        // Both directions are checked, because a comparison that answered true both ways would
        // pass the first line alone.
        EXPECT_TRUE(naturalCompare(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(naturalCompare(c.b, c.a)) << c.b << " !< " << c.a;
    }
    // Neither sorts first.
    const Case same[] = {{"Alpha", "alpha"}, {"A1", "a1"}, {"", ""}};
    for (const Case& c : same) {
        EXPECT_FALSE(naturalCompare(c.a, c.b)) << c.a;
        EXPECT_FALSE(naturalCompare(c.b, c.a)) << c.b;
    }
}

std::vector<std::string> generatedNames(uint32_t seed, int count) {
    // Few symbols, so that equal prefixes, digit runs with leading zeros, case pairs and
    // high bytes meet often.
    static const char kSymbols[] = {'a', 'A', 'b', '0', '0', '1', '9', ' ', '.', '\xC3', '~'};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(0, 6);
    // The upper bound is inclusive, hence the minus one. '0' is listed twice and so turns up twice
    // as often as the other symbols.
    std::uniform_int_distribution<std::size_t> symbol(0, sizeof kSymbols - 1);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name;
        for (int k = length(rng); k > 0; --k) name.push_back(kSymbols[symbol(rng)]);
        names.push_back(name);
    }
    return names;
}

TEST(NaturalCompare, IsAStrictWeakOrdering) {
    // The triple loop makes 90 * 90 * 90 = 729000 combinations, so the count has to stay small.
    const std::vector<std::string> names = generatedNames(20261216, 90);
    auto less = [](const std::string& a, const std::string& b) { return naturalCompare(a, b); };
    auto equivalent = [&](const std::string& a, const std::string& b) {
        return !less(a, b) && !less(b, a);
    };
    for (const auto& a : names) {
        ASSERT_FALSE(less(a, a)) << "irreflexive: " << a;
        for (const auto& b : names) {
            if (less(a, b)) {
                ASSERT_FALSE(less(b, a)) << "asymmetric: " << a << " / " << b;
            }
            for (const auto& c : names) {
                if (less(a, b) && less(b, c)) {
                    ASSERT_TRUE(less(a, c)) << "transitive: " << a << " / " << b << " / " << c;
                }
                // Names can tie while being different, as with "A1" and "a1". Ties must form
                // consistent groups, which the transitivity of less alone does not guarantee.
                if (equivalent(a, b) && equivalent(b, c)) {
                    ASSERT_TRUE(equivalent(a, c))
                        << "transitive equivalence: " << a << " / " << b << " / " << c;
                }
            }
        }
    }
}

TEST(NaturalCompare, SortedRangeIsOrderedPairwise) {
    std::vector<std::string> names = generatedNames(7, 3000);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return naturalCompare(a, b); });
    // Comparing neighbours is enough once the order is known to be transitive. Writing i + 1 <
    // size() instead of subtracting avoids wrap-around for an empty list.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        ASSERT_FALSE(naturalCompare(names[i + 1], names[i])) << names[i] << " / " << names[i + 1];
    }
}

}  // namespace
