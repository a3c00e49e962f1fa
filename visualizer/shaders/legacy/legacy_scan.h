#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Byte-level scanning shared by the legacy translator's passes. Positions are byte indices;
// bytes from 128 up belong to no class. Every scan stops at the end of the text.
namespace visualizer::legacy {

inline constexpr size_t npos = std::string::npos;

inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isIdent(char c) { return isAlpha(c) || isDigit(c) || c == '_'; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when the byte at `pos` exists and is an identifier byte.
inline bool identAt(std::string_view s, size_t pos) { return pos < s.size() && isIdent(s[pos]); }
// True when the byte before `pos` exists and is an identifier byte.
inline bool identBefore(std::string_view s, size_t pos) { return pos > 0 && isIdent(s[pos - 1]); }

inline size_t skipSpaces(std::string_view s, size_t pos) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    return pos;
}
inline size_t skipBlanks(std::string_view s, size_t pos) {
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    return pos;
}
// End of the run of identifier bytes starting at `pos`.
inline size_t identEnd(std::string_view s, size_t pos) {
    while (pos < s.size() && isIdent(s[pos])) ++pos;
    return pos;
}
// Start of the run of identifier bytes ending just before `end`.
inline size_t identStart(std::string_view s, size_t end) {
    while (end > 0 && isIdent(s[end - 1])) --end;
    return end;
}

inline bool isArithmetic(char c) { return c == '*' || c == '+' || c == '-' || c == '/'; }

// The "(" that opens the ")" at `close`, npos when there is none.
inline size_t matchBackward(std::string_view s, size_t close) {
    long depth = 1;
    size_t i = close;
    while (i > 0) {
        --i;
        if (s[i] == ')') ++depth;
        if (s[i] == '(' && --depth == 0) return i;
    }
    return npos;
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
inline bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// A name occurrence [m, m + len) whose neighbours are no identifier bytes.
inline bool cleanLeft(std::string_view s, size_t m) { return !identBefore(s, m); }
inline bool cleanRight(std::string_view s, size_t end) { return !identAt(s, end); }
inline bool cleanEdges(std::string_view s, size_t m, size_t len) {
    return cleanLeft(s, m) && cleanRight(s, m + len);
}

// The first ";" at or after `from` with parenthesis and brace counts both 0 (either may go
// below 0 on the way); npos when the text ends first.
size_t statementEnd(std::string_view s, size_t from);

// The ")" matching the "(" at `open`, counting parentheses only; npos when unmatched.
size_t matchParen(std::string_view s, size_t open);

// The same for a given pair of brackets, the scan starting just after `open`.
size_t matchBracket(std::string_view s, size_t open, char up, char down);

// Position after the last "\n" before `pos`, or 0.
size_t lineStart(std::string_view s, size_t pos);

// True when a "//" lies wholly between the start of the line holding `pos` and `pos`.
bool lineCommentBefore(std::string_view s, size_t pos);

// The text's lines: a line ends at "\n" (not part of it), the last one counts without a final
// newline, a final newline adds no empty line, an empty text has none.
std::vector<std::string> readLines(const std::string& s);

std::string trimSpaces(std::string_view s);
std::string trimBlanks(std::string_view s);

}  // namespace visualizer::legacy
