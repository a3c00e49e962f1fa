#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The program's command line: pairs of a key written with two leading dashes and a value.
namespace vorlind::cli_args {

using Args = std::map<std::string, std::string>;

inline constexpr int32_t kDefaultOvraPort = 9999;
inline constexpr int32_t kDefaultOvraBufferMs = 150;

// The dictionary of a process's arguments (the first, the program path, is skipped). A
// "--key" followed by any argument stores that argument under "key" (the last occurrence
// wins) and both are consumed; anything else is skipped one argument at a time.
Args parse(const std::vector<std::string>& argv);

// A signed 32-bit decimal: an optional single sign, one or more digits and nothing else;
// none on anything else, overflow included. No range check beyond the 32 bits.
std::optional<int32_t> parseInt32(const std::string& text);

// The value of `key`, parsed as parseInt32; the default when absent or unparsable.
int32_t intValue(const Args& args, const std::string& key, int32_t fallback);

// The value of `key` when present (even empty), else none.
std::optional<std::string> value(const Args& args, const std::string& key);

// A copy of the arguments safe to log: the token's value replaced by "***".
std::string describe(const Args& args);

}  // namespace vorlind::cli_args
