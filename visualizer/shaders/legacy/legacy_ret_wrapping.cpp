/*
 * Wraps the right-hand sides of assignments to ret and its leading components in _f4, _f3 or _f2
 * calls, so that the value fits the width of the target. Both passes find the target, identify the
 * operator with assignmentAt, take the text up to the statement's semicolon and splice the wrapped
 * form back in. The whole-variable pass skips "ret." targets, which leaves them to the component
 * pass.
 */
#include <array>
#include <string_view>
#include <utility>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// Length of the assignment operator at k ("=" or a compound one), 0 when there is none;
// `equality` is set for "==".
size_t assignmentAt(const std::string& s, size_t k, bool compoundFirst, bool& equality) {
    equality = false;
    const bool compound = k + 1 < s.size() && s[k + 1] == '=' && isArithmetic(s[k]);
    if (compoundFirst && compound) return 2;
    if (k < s.size() && s[k] == '=') {
        if (k + 1 < s.size() && s[k + 1] == '=') {
            // A comparison is not an assignment; the flag lets the caller step over both
            // characters.
            equality = true;
            return 0;
        }
        return 1;
    }
    if (compound) return 2;
    return 0;
}

}  // namespace

std::string ShaderTranslatorOld::wrapRetAssignments(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("ret", p)) != npos) {
        size_t ls = lineStart(out, m);
        // A "//" earlier on the line puts the match inside a comment, so scanning resumes on the
        // next line.
        if (m >= 2 && out.substr(ls, m - ls).find("//") != npos) {
            size_t nl = out.find('\n', m);
            p = nl == npos ? out.size() : nl + 1;
            continue;
        }
        p = m + 3;
        if (!cleanLeft(out, m)) continue;
        if (m + 3 < out.size() && (out[m + 3] == '.' || isIdent(out[m + 3]))) continue;
        size_t k = skipSpaces(out, m + 3);
        bool equality = false;
        size_t op = assignmentAt(out, k, false, equality);
        if (equality) {
            p = k + 2;
            continue;
        }
        if (op == 0) continue;
        size_t s = k + op;
        size_t e = statementEnd(out, s);
        // With no top-level semicolon ahead there is no complete statement to wrap; wraps made so
        // far are kept.
        if (e == npos) return out;
        const std::string r = out.substr(s, e - s);
        size_t lead = skipBlanks(r, 0);
        bool leave = r.compare(lead, 4, "_f4(") == 0;
        long depth = 0;
        for (char c : r) {
            if (c == '(' || c == '{') ++depth;
            if (c == ')' || c == '}') --depth;
            // A top-level comma, as in "float4 ret = a, b = c;", separates declarators, and
            // wrapping would pull the second one into the call as an argument.
            if (c == ',' && depth == 0) leave = true;
        }
        if (leave) {
            p = e + 1;
            continue;
        }
        // "ret = col * 2.0;" becomes "ret = _f4( col * 2.0);", since r still holds its leading
        // space.
        const std::string wrapped = " _f4(" + r + ")";
        out.replace(s, r.size(), wrapped);
        p = s + wrapped.size() + 1;
    }
    return out;
}

// Wraps only a right-hand side that looks wider than its target: one that containsKnownFloat4
// accepts or that mentions ret. "ret.xyz = ret * 0.5;" becomes "ret.xyz = _f3( ret * 0.5);".
std::string ShaderTranslatorOld::wrapRetComponentAssignments(const std::string& text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPatterns = {{
        {"ret.xyz", "_f3"},
        {"ret.rgb", "_f3"},
        {"ret.xy", "_f2"},
        {"ret.rg", "_f2"},
    }};
    std::string out = text;
    for (const auto& [pattern, wrapper] : kPatterns) {
        size_t p = 0;
        size_t m;
        while ((m = out.find(pattern, p)) != npos) {
            p = m + pattern.size();
            if (!cleanLeft(out, m)) continue;
            // Keeps the "ret.xy" pattern from matching the start of "ret.xyz", which has its own
            // wrapper.
            if (identAt(out, p)) continue;
            size_t k = skipSpaces(out, p);
            bool equality = false;
            size_t op = assignmentAt(out, k, true, equality);
            if (equality) {
                p = k + 2;
                continue;
            }
            if (op == 0) continue;
            size_t s = k + op;
            if (s >= out.size()) break;
            size_t e = statementEnd(out, s);
            // Ends the search for this pattern alone; the remaining patterns still run.
            if (e == npos) break;
            const std::string r = out.substr(s, e - s);
            bool wrap = containsKnownFloat4(r);
            if (!wrap && r.size() >= 4) {
                for (std::string_view mark : {" ret", "(ret", "-ret", "+ret", "*ret"}) {
                    wrap = wrap || contains(r, mark);
                }
            }
            if (!wrap) {
                p = e + 1;
                continue;
            }
            const std::string wrapped = " " + std::string(wrapper) + "(" + r + ")";
            out.replace(s, r.size(), wrapped);
            p = s + wrapped.size() + 1;
        }
    }
    return out;
}

}  // namespace visualizer
