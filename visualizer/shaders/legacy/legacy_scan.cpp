/*
 * Character-level helpers that the translation passes use to find statement ends, closing brackets
 * and line starts, and to split and trim text. They keep no state, and the searches report failure
 * as npos, which callers must check before using the result as an index. They do not recognise
 * comments, so a bracket or semicolon inside one counts like any other.
 */
#include "visualizer/shaders/legacy/legacy_scan.h"

namespace visualizer::legacy {

// Semicolons within a for header or a braced block are passed over. The start must lie outside any
// bracket, because an unmatched closing one makes a count negative.
size_t statementEnd(std::string_view s, size_t from) {
    long parens = 0;
    long braces = 0;
    for (size_t i = from; i < s.size(); ++i) {
        switch (s[i]) {
            case '(':
                ++parens;
                break;
            case ')':
                --parens;
                break;
            case '{':
                ++braces;
                break;
            case '}':
                --braces;
                break;
            case ';':
                if (parens == 0 && braces == 0) return i;
                break;
            default:
                break;
        }
    }
    return npos;
}

// Counting starts at 1 for the bracket at `open`, which is itself not checked. In "(a(b)c)" from 0
// the result is 6.
size_t matchBracket(std::string_view s, size_t open, char up, char down) {
    long depth = 1;
    for (size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == up) {
            ++depth;
        } else if (s[i] == down && --depth == 0) {
            return i;
        }
    }
    return npos;
}

size_t matchParen(std::string_view s, size_t open) { return matchBracket(s, open, '(', ')'); }

size_t lineStart(std::string_view s, size_t pos) {
    // Without this check pos - 1 would wrap around and the search would cover the whole text.
    if (pos == 0) return 0;
    // Starting one before pos assigns a newline to the line it ends: in "ab\ncd", position 2 gives
    // 0 and position 4 gives 3.
    size_t nl = s.rfind('\n', pos - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
}

bool lineCommentBefore(std::string_view s, size_t pos) {
    size_t start = lineStart(s, pos);
    size_t c = s.substr(start, pos - start).find("//");
    return c != std::string_view::npos;
}

std::vector<std::string> readLines(const std::string& s) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // A final newline adds no empty last line, while empty lines in between are kept.
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(pos));
            break;
        }
        lines.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string trimSpaces(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return std::string(s.substr(b, e - b));
}

std::string trimBlanks(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace visualizer::legacy
