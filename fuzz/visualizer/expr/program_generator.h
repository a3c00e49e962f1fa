#pragma once

// Writes an expression-language program chosen by the fuzzer's bytes, from the
// language's grammar. Loops get small bounded counts, and constructs whose results the
// two evaluators are documented to differ on are kept out:
// - a loop's value (the machine gives its counter): loops stand only as statements that
//   another statement follows;
// - conditions of magnitude below 1e-300: `?:` and `if` test comparisons and logical
//   operators only, which give exactly 0 or 1.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace xevfuzz {

inline constexpr const char* kVariables[] = {"v0", "v1", "v2", "v3", "Q4", "reg07", "x", "y"};

std::string generateProgram(FuzzedDataProvider& data);

}  // namespace xevfuzz
