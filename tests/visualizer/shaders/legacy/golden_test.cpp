// Whole outputs of three small shaders written for these tests, reviewed by hand once: the
// frame around them, the helpers as lambdas, the width wrappers and the late fixes together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pass_table.h"

namespace visualizer::legacy_test {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LegacyGolden, WholeOutputs) {
    const std::filesystem::path dir = std::filesystem::path(VORLIND_LEGACY_DIR) / "golden";
    for (const char* name : {"warp_swirl", "comp_grade", "comp_misc"}) {
        SCOPED_TRACE(name);
        const std::string shader = readFile(dir / (std::string(name) + ".txt"));
        const std::string expected = readFile(dir / (std::string(name) + ".metal"));
        ASSERT_FALSE(shader.empty());
        ASSERT_FALSE(expected.empty());
        const bool warp = std::string(name).rfind("warp", 0) == 0;
        std::vector<std::string> extras;
        EXPECT_EQ(Old::translateToMSL(shader, warp, &extras), expected);
        if (std::string(name) == "comp_grade") {
            EXPECT_EQ(extras, std::vector<std::string>{"sampler_paper"});
        } else {
            EXPECT_TRUE(extras.empty());
        }
    }
}

}  // namespace
}  // namespace visualizer::legacy_test
