#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Byte-level helpers shared by the two macro passes.
namespace visualizer::hlsl::text {

inline bool isIdentByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s);
std::string_view trimTrailingBlanks(std::string_view s);

// Replaces every whole-word occurrence of `name` (bytes on both sides, when
// present, are no identifier bytes; the byte before is judged on the text as
// already rewritten) and goes on after the inserted text. Returns false and
// leaves `text` untouched when the result would be longer than `limit`.
bool replaceWholeWords(std::string& text, std::string_view name, std::string_view replacement,
                       size_t limit, size_t* count = nullptr);

}  // namespace visualizer::hlsl::text
