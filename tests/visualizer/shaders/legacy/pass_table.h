#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer::legacy_test {

using Old = ShaderTranslatorOld;
using PassFn = std::function<std::string(const std::string&)>;

// One before/after row of a pass table.
struct PassCase {
    const char* what;
    std::string input;
    std::string expected;
};

inline std::ostream& operator<<(std::ostream& os, const PassCase& c) { return os << c.what; }

// Runs every row of `cases` through `pass`.
inline void expectTable(const PassFn& pass, const std::vector<PassCase>& cases) {
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pass(c.input), c.expected) << "input: " << c.input;
    }
}

}  // namespace visualizer::legacy_test
