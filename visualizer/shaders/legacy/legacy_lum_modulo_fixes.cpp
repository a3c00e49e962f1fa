/*
 * Applies six independent rewrites to shader text: one renames a variable that hides the lum
 * function, four adjust component selections and constructor arguments, and one turns % into fmod.
 * They follow a common pattern: find a token, check what stands next to it, locate the operand or
 * closing parenthesis, edit a copy in place and move the search offset behind the edit. That last
 * step matters, since an offset left in front of the edit could match the same token again.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

bool isSwizzleLetter(char c) {
    return c == 'x' || c == 'y' || c == 'z' || c == 'w' || c == 'r' || c == 'g' || c == 'b' ||
           c == 'a';
}

// Matched as plain substrings. Two entries bring their own parenthesis and so match calls alone;
// for the others the next "(" is taken as the start of the arguments.
constexpr std::array<std::string_view, 8> kFloat4Funcs = {
    "GetBlur1", "GetBlur2", "GetBlur3",       "GetPixel",
    "GP",       "GB",       "sampleTexture(", "sampleTexture ("};

}  // namespace

// In C++ a variable is in scope within its own initialiser, so in "float lum = lum(c);" the
// variable hides the function it means to call. Renaming gives "float lum_val = lum(c);".
std::string ShaderTranslatorOld::fixLumShadowing(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("float lum ", p)) != npos) {
        const size_t matchEnd = m + 10;
        p = matchEnd;
        size_t k = skipSpaces(out, matchEnd);
        if (k >= out.size() || out[k] != '=') continue;
        k = skipSpaces(out, k + 1);
        // Just a declaration initialised by a lum call, bare or inside the _f1 wrapper, is
        // renamed.
        if (out.compare(k, 4, "lum(") != 0 && out.compare(k, 9, "_f1( lum(") != 0) continue;
        out.replace(m + 6, 3, "lum_val");
        // 6 steps over "float " and 7 over the new name, so the search for uses begins behind the
        // declaration.
        const size_t e = m + 6 + 7;
        size_t u = e;
        size_t at;
        // Uses are renamed to the end of the text and not to the end of a scope. Where a
        // parenthesis follows, lum is the function and keeps its name.
        while ((at = out.find("lum", u)) != npos) {
            if (!cleanEdges(out, at, 3)) {
                u = at + 3;
                continue;
            }
            size_t after = skipSpaces(out, at + 3);
            if (after < out.size() && out[after] == '(') {
                u = after;
                continue;
            }
            out.replace(at, 3, "lum_val");
            u = at + 7;
        }
        p = e;
    }
    return out;
}

std::string ShaderTranslatorOld::fixLumSwizzle(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("lum(", p)) != npos) {
        p = m + 4;
        if (!cleanLeft(out, m)) continue;
        size_t close = matchParen(out, m + 3);
        if (close == npos) continue;
        const size_t a = close + 1;
        // A selection of one letter is dropped, so "lum(c).x" becomes "lum(c)". In "lum(c).xy" a
        // second letter follows and the text stays.
        if (a + 1 < out.size() && out[a] == '.' && isSwizzleLetter(out[a + 1]) &&
            (a + 2 >= out.size() || !isAlpha(out[a + 2]))) {
            out.erase(a, 2);
        }
        p = a;
    }
    return out;
}

// Splits a lone four-component argument into two pairs: "float2x2(arg)" becomes
// "float2x2(float2(arg.xy), float2(arg.zw))", provided containsKnownFloat4 accepts the argument.
std::string ShaderTranslatorOld::fixFloat2x2SingleArg(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("float2x2(", p)) != npos) {
        p = m + 9;
        if (!cleanLeft(out, m)) continue;
        size_t close = matchParen(out, m + 8);
        if (close == npos) continue;
        p = close + 1;
        const std::string arg = trimSpaces(std::string_view(out).substr(m + 9, close - m - 9));
        if (arg.empty()) continue;
        // A comma at depth 0 means several arguments. The one in "GetPixel(a, b)" lies at depth 1
        // and leaves the argument single.
        long depth = 0;
        bool comma = false;
        for (char c : arg) {
            if (c == '(' || c == '[') ++depth;
            if (c == ')' || c == ']') --depth;
            if (c == ',' && depth == 0) comma = true;
        }
        if (comma || !containsKnownFloat4(arg)) continue;
        const std::string inner = "float2(" + arg + ".xy), float2(" + arg + ".zw)";
        out.replace(m + 9, close - m - 9, inner);
        p = m + 9 + inner.size() + 1;
    }
    return out;
}

// Narrows ret to three components before an operator and a float3( call: "ret * float3(" becomes
// "ret.xyz * float3(", and "ret *= float3(" becomes "ret.xyz *= float3(".
std::string ShaderTranslatorOld::fixRetTimesFloat3InF4(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("ret", p)) != npos) {
        p = m + 3;
        if (!cleanLeft(out, m)) continue;
        const size_t a = m + 3;
        if (a >= out.size()) continue;
        // Turns away longer names such as ret2 and a ret that already selects components.
        if (isIdent(out[a]) || out[a] == '.') continue;
        size_t k = skipSpaces(out, a);
        if (k >= out.size() || !isArithmetic(out[k])) continue;
        ++k;
        if (k < out.size() && out[k] == '=') ++k;
        k = skipSpaces(out, k);
        if (out.compare(k, 7, "float3(") == 0) {
            out.insert(a, ".xyz");
            p = m + 7;
        }
    }
    return out;
}

// Works line by line on float3 declarations with an initialiser and adds .xyz behind the listed
// calls, so "float3 c = GetPixel(uv);" becomes "float3 c = GetPixel(uv).xyz;".
std::string ShaderTranslatorOld::fixFloat3InitFromFloat4Func(const std::string& text) {
    std::string out = text;
    size_t lineBegin = 0;
    while (lineBegin < out.size()) {
        size_t nl = out.find('\n', lineBegin);
        size_t lineEnd = nl == npos ? out.size() : nl;
        const std::string line = out.substr(lineBegin, lineEnd - lineBegin);
        std::string rewritten = line;
        size_t decl = line.size() >= 7 ? line.find("float3 ") : npos;
        bool candidate =
            decl != npos && !(decl > 0 && (isAlpha(line[decl - 1]) || isDigit(line[decl - 1])));
        size_t eq = candidate ? line.find('=', decl + 7) : npos;
        if (eq != npos && !(eq + 1 < line.size() && line[eq + 1] == '=')) {
            std::string right = line.substr(eq + 1);
            for (std::string_view entry : kFloat4Funcs) {
                size_t at = right.find(entry);
                while (at != npos) {
                    // The search starts at the entry and not behind it, because two entries
                    // already contain the parenthesis.
                    size_t open = right.find('(', at);
                    if (open == npos || open + 1 >= right.size()) break;
                    // Matching sees this line alone, so a call that closes on a later line is left
                    // as it is.
                    size_t close = matchParen(right, open);
                    if (close == npos) break;
                    size_t next = close + 1;
                    // An existing selection is kept. This also stops one entry from adding .xyz to
                    // a call that another entry has already treated.
                    if (!(next < right.size() && right[next] == '.')) {
                        right.insert(next, ".xyz");
                        next += 4;
                    }
                    at = right.find(entry, next);
                }
            }
            rewritten = line.substr(0, eq + 1) + right;
        }
        if (rewritten != line) out.replace(lineBegin, line.size(), rewritten);
        // The next line is found from the rewritten length, since the insertions may have made
        // this line longer.
        size_t newEnd = lineBegin + rewritten.size();
        if (newEnd >= out.size()) break;
        lineBegin = newEnd + 1;
    }
    return out;
}

// C++ has no % for floating-point operands, so the operator becomes fmod where the text suggests
// floats. The operand types are judged from spelling alone.
std::string ShaderTranslatorOld::fixFloatModulo(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find('%', p)) != npos) {
        if (m + 1 < out.size() && out[m + 1] == '%') {
            p = m + 2;
            continue;
        }
        p = m + 1;
        size_t t = m;
        while (t > 0 && out[t - 1] == ' ') --t;
        if (t == 0) continue;
        const char c = out[t - 1];
        size_t start;
        if (c == ')') {
            size_t open = npos;
            long depth = 1;
            for (size_t i = t - 1; i > 0; --i) {
                char b = out[i - 1];
                if (b == ')') ++depth;
                if (b == '(' && --depth == 0) {
                    open = i - 1;
                    break;
                }
            }
            // A ")" without its "(" leaves the operator alone.
            if (open == npos) continue;
            // An operand converted by int( keeps the integer operator, as in "int(x) % 3". The
            // second test covers a group that comes first inside int(, as in "int((a + b) % 3)".
            if ((open >= 3 && out.compare(open - 3, 3, "int") == 0) ||
                (open >= 4 && out.compare(open - 4, 4, "int(") == 0)) {
                continue;
            }
            // A call's name belongs to its operand, so that fmod( wraps the whole call.
            start = identStart(out, open);
        } else if (isIdent(c) || c == '.') {
            // Dots are taken along, so that 1.5 and v.x stay whole.
            start = t - 1;
            while (start > 0 && (isIdent(out[start - 1]) || out[start - 1] == '.')) --start;
        } else {
            continue;
        }
        std::string left = out.substr(start, m - start);
        while (!left.empty() && left.back() == ' ') left.pop_back();

        size_t r = skipSpaces(out, m + 1);
        if (r >= out.size()) continue;
        size_t rightEnd;
        if (out[r] == '(') {
            size_t close = matchParen(out, r);
            rightEnd = close == npos ? out.size() : close + 1;
        } else if (isIdent(out[r])) {
            rightEnd = r;
            while (rightEnd < out.size() && (isIdent(out[rightEnd]) || out[rightEnd] == '.')) {
                ++rightEnd;
            }
        } else {
            continue;
        }
        const std::string right = out.substr(r, rightEnd - r);

        // "time % 2" becomes "fmod(time, 2)" because of the left name. "i % 2" stays, as nothing
        // on the left hints at a float and the right side is all digits, while "i % n" is
        // converted.
        bool leftFloat = contains(left, "time") || contains(left, "Time") || contains(left, ".") ||
                         contains(left, "frame");
        if (!leftFloat) {
            bool digitsOnly = !right.empty();
            for (char d : right) digitsOnly = digitsOnly && isDigit(d);
            if (digitsOnly || contains(right, ".")) continue;
        }
        const std::string replacement = "fmod(" + left + ", " + right + ")";
        out.replace(start, rightEnd - start, replacement);
        // The result can be the left operand of the next operator: "time % a % b" becomes
        // "fmod(time, a) % b" and then "fmod(fmod(time, a), b)".
        p = start + replacement.size();
    }
    return out;
}

}  // namespace visualizer
