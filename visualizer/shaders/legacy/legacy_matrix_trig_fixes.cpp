/*
 * Rewrites shader source text from HLSL idioms that Metal rejects or reads differently into Metal
 * forms, one idiom per pass. Each pass edits a copy of its input, moving a search position forward
 * and leaving a candidate that fails a check as it stands. The passes share no state, so they
 * affect each other only through the text handed on. That makes order matter:
 * fixSincosVectorElement needs the two-argument sincos that fixSincos writes, and fixCrossToScalar
 * and fixFloat2x3Multiply look for the _cross name that applyHlslReplacements introduces.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// The arguments strictly between the parentheses at `open` and `close`, split at commas of
// bracket depth 0.
std::vector<std::string> splitArguments(std::string_view s, size_t open, size_t close) {
    std::vector<std::string> args;
    long depth = 0;
    size_t from = open + 1;
    for (size_t i = open + 1; i < close; ++i) {
        char c = s[i];
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        // Commas inside a nested call stay with their argument: "float2(a, b), c" gives two
        // pieces, not three.
        if (c == ',' && depth == 0) {
            args.emplace_back(s.substr(from, i - from));
            from = i + 1;
        }
    }
    // The last piece is added even when it is empty, so the count is the number of top-level
    // commas plus one and "()" yields one empty argument. Pieces keep their surrounding spaces;
    // callers trim them.
    args.emplace_back(s.substr(from, close - from));
    return args;
}

// A run of these characters covers a name with its member path, such as "uv.x"; a space or a
// bracket ends the run.
bool isOperandByte(char c) { return isIdent(c) || c == '.'; }

}  // namespace

// Drops ".r" after a parenthesised group that already holds a scalar, since Metal has no swizzle
// on a scalar. The group counts as scalar when a single-component access appears at its own level:
// "(uv.x * 2.0).r" becomes "(uv.x * 2.0)".
std::string ShaderTranslatorOld::fixRedundantSwizzleOnScalar(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t c;
    while ((c = out.find(").r", p)) != npos) {
        p = c + 3;
        // A further letter means a longer swizzle such as ".rgb", which is not redundant in this
        // sense.
        if (c + 3 < out.size() && isAlpha(out[c + 3])) continue;
        if (c == 0) continue;
        size_t open = matchBackward(out, c);
        if (open == npos) continue;
        std::string_view g = std::string_view(out).substr(open, c - open + 1);
        bool scalar = false;
        for (std::string_view suffix : {".x", ".y", ".z"}) {
            for (size_t k = g.find(suffix); !scalar && k != std::string_view::npos;
                 k = g.find(suffix, k + 1)) {
                // ".xy" also begins with ".x" but yields a vector, so a following letter
                // disqualifies the match.
                if (k + 2 < g.size() && isAlpha(g[k + 2])) continue;
                // Counts the parentheses still open between the group's own "(" and the match. In
                // "(f(uv.x)).r" the count is 1, so the component is merely an argument of f and
                // says nothing about the group's type.
                long depth = 0;
                for (size_t i = 1; i < k; ++i) {
                    if (g[i] == '(') ++depth;
                    if (g[i] == ')') --depth;
                }
                if (depth <= 0) scalar = true;
            }
            if (scalar) break;
        }
        if (scalar) {
            out.erase(c + 1, 2);
            // The search resumes at the same parenthesis, so a second ".r" that has moved up
            // against it is found too.
            p = c;
        }
    }
    return out;
}

// HLSL's sincos(x, s, c) returns nothing and writes both results, while Metal's returns the sine
// and writes the cosine through a reference. The second argument therefore becomes the assignment
// target: "sincos(a, s, c)" turns into "s = sincos(a, c)", and the statement's own semicolon stays
// behind it.
std::string ShaderTranslatorOld::fixSincos(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    size_t p;
    while ((p = out.find("sincos", pos)) != npos) {
        pos = p + 6;
        if (identBefore(out, p)) continue;
        size_t open = p + 6;
        while (open < out.size() && isBlank(out[open])) ++open;
        if (open >= out.size()) break;
        if (out[open] != '(') {
            pos = open;
            continue;
        }
        size_t close = matchParen(out, open);
        if (close == npos) continue;
        std::vector<std::string> args = splitArguments(out, open, close);
        // Calls with another argument count pass unchanged, among them the two-argument Metal
        // form, so running the pass again does no harm.
        if (args.size() != 3) {
            pos = close + 1;
            continue;
        }
        const std::string replacement = trimSpaces(args[1]) + " = sincos(" + trimSpaces(args[0]) +
                                        ", " + trimSpaces(args[2]) + ")";
        out.replace(p, close + 1 - p, replacement);
        // Continuing after the replacement keeps the sincos just written from being matched again.
        pos = p + replacement.size();
    }
    return out;
}

// Groups a centring offset of 0.5 before a matrix product: "uv - 0.5 * float2x2(" becomes "(uv -
// 0.5) * float2x2(". Without the parentheses the product would bind first and the matrix would
// multiply the constant alone. The code walks left from the "*" over the constant, the sign and
// the operand, and gives up at the first mismatch.
std::string ShaderTranslatorOld::fixFloat2x2Precedence(const std::string& text) {
    static constexpr std::string_view kPattern = "* float2x2(";
    std::string out = text;
    size_t pos = 0;
    size_t m;
    while ((m = out.find(kPattern, pos)) != npos) {
        pos = m + 11;
        size_t q = m;
        while (q > 0 && out[q - 1] == ' ') --q;
        if (q == 0) continue;
        q -= 1;
        // Here q is the last character of the constant. For "10.5" these three characters match as
        // well, but the sign test below then meets the "1" and rejects it.
        if (q < 2 || out.compare(q - 2, 3, "0.5") != 0) continue;
        size_t opAt = q - 2;
        while (opAt > 0 && out[opAt - 1] == ' ') --opAt;
        if (opAt == 0) continue;
        opAt -= 1;
        if (out[opAt] != '-' && out[opAt] != '+') continue;
        size_t u = opAt;
        while (u > 0 && out[u - 1] == ' ') --u;
        if (u == 0) continue;
        u -= 1;
        size_t s;
        // A parenthesised operand is taken back to its opening bracket and on over a name in front
        // of it, so a call such as "f(uv) - 0.5" is enclosed whole.
        if (out[u] == ')') {
            size_t open = matchBackward(out, u);
            s = open == npos ? 0 : identStart(out, open);
        } else if (isIdent(out[u])) {
            // The operand takes its member path along ("uv.x"), so that the parenthesis does
            // not land between a name and its swizzle.
            s = u + 1;
            while (s > 0 && isOperandByte(out[s - 1])) --s;
        } else {
            continue;
        }
        // The closing parenthesis goes in first because it lies further right; inserting at s
        // first would shift q.
        out.insert(q + 1, ")");
        out.insert(s, "(");
        // The pattern has 11 characters and the two insertions moved it right by 2, so m + 13 is
        // just past it.
        pos = m + 13;
    }
    return out;
}

// Pairs four scalar arguments into two vectors: "float2x2(a, b, c, d)" becomes "float2x2(float2(a,
// b), float2(c, d))". Metal takes these vectors as columns, so a and b form the first column.
std::string ShaderTranslatorOld::fixFloat2x2Constructor(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    size_t p;
    while ((p = out.find("float2x2(", pos)) != npos) {
        pos = p + 9;
        if (identBefore(out, p)) continue;
        size_t close = matchParen(out, p + 8);
        if (close == npos) continue;
        std::vector<std::string> args = splitArguments(out, p + 8, close);
        pos = close + 1;
        if (args.size() != 4) continue;
        bool vector = false;
        for (std::string& a : args) {
            a = trimSpaces(a);
            // An argument that mentions a vector type suggests the call is not a plain list of
            // four scalars, so the whole call is left alone.
            vector = vector || contains(a, "float2") || contains(a, "float3");
        }
        if (vector) continue;
        const std::string inner =
            "float2(" + args[0] + ", " + args[1] + "), float2(" + args[2] + ", " + args[3] + ")";
        out.replace(p + 9, close - p - 9, inner);
        // Skips the 9 characters of "float2x2(", the new arguments and the closing parenthesis.
        pos = p + 9 + inner.size() + 1;
    }
    return out;
}

// Turns a divisor made of a cross product times a name into a dot product, since "*" between two
// vectors works per component and gives no scalar. "x /(_cross(a, b) * n)" becomes "x
// /dot(_cross(a, b), n)"; the group's own parentheses are replaced along with its content.
std::string ShaderTranslatorOld::fixCrossToScalar(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    size_t p;
    while ((p = out.find("_cross(", pos)) != npos) {
        pos = p + 7;
        if (identBefore(out, p)) continue;
        size_t close = matchParen(out, p + 6);
        if (close == npos) continue;
        size_t e = close + 1;
        size_t k = skipSpaces(out, e);
        // Nothing but spaces followed the call, so no later match can exist and the scan ends.
        if (k >= out.size()) break;
        if (out[k] != '*') {
            pos = k;
            continue;
        }
        size_t w = skipSpaces(out, k + 1);
        if (w >= out.size()) break;
        size_t operandEnd = identEnd(out, w);
        if (operandEnd == w) {
            pos = w;
            continue;
        }
        size_t r = skipSpaces(out, operandEnd);
        if (r >= out.size()) break;
        // The second factor must be a bare name closed at once by ")"; a longer expression keeps
        // its form.
        if (out[r] != ')') {
            pos = r;
            continue;
        }
        size_t o = p;
        while (o > 0 && out[o - 1] == ' ') --o;
        // The group has to open right before the call, with "/" directly in front of its
        // parenthesis. Other products of a cross result may be meant per component.
        if (o == 0 || out[o - 1] != '(' || o - 1 < 1 || out[o - 2] != '/') {
            pos = r;
            continue;
        }
        o -= 1;
        const std::string replacement =
            "dot(" + out.substr(p, e - p) + ", " + out.substr(w, operandEnd - w) + ")";
        out.replace(o, r + 1 - o, replacement);
        pos = o + replacement.size();
    }
    return out;
}

// An HLSL float2x3 has two rows of three, whereas Metal's has two columns of three, so the product
// with a three-component vector is spelled out per row. "float2x3(r0, r1) * v" becomes
// "float2(dot(r0, v), dot(r1, v))", which repeats the operand's text in both products.
std::string ShaderTranslatorOld::fixFloat2x3Multiply(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    size_t p;
    while ((p = out.find("float2x3(", pos)) != npos) {
        pos = p + 9;
        if (identBefore(out, p)) continue;
        size_t close = matchParen(out, p + 8);
        if (close == npos) continue;
        pos = close + 1;
        std::vector<std::string> args = splitArguments(out, p + 8, close);
        if (args.size() != 2) continue;
        size_t star = skipSpaces(out, close + 1);
        if (star >= out.size() || out[star] != '*') continue;
        size_t w = skipSpaces(out, star + 1);
        size_t operandEnd;
        // A _cross call is taken up to its closing parenthesis, since the character run used for
        // other operands would stop at the "(".
        if (out.compare(w, 7, "_cross(") == 0) {
            size_t crossClose = matchParen(out, w + 6);
            operandEnd = crossClose == npos ? out.size() : crossClose + 1;
        } else {
            operandEnd = w;
            while (operandEnd < out.size() && isOperandByte(out[operandEnd])) ++operandEnd;
        }
        // Without an operand there is nothing to place into the dot products.
        if (operandEnd == w) continue;
        const std::string operand = out.substr(w, operandEnd - w);
        const std::string replacement = "float2(dot(" + trimSpaces(args[0]) + ", " + operand +
                                        "), dot(" + trimSpaces(args[1]) + ", " + operand + "))";
        out.replace(p, operandEnd - p, replacement);
        pos = p + replacement.size();
    }
    return out;
}

// Metal overloads its trigonometric functions for several floating-point types, so an int argument
// is ambiguous. The first loop collects names declared after "int ", and the second wraps their
// uses directly inside sin, cos or tan: "sin(i * 0.1)" becomes "sin(float(i) * 0.1)".
std::string ShaderTranslatorOld::fixAmbiguousTrigCalls(const std::string& text) {
    std::vector<std::string> names;
    size_t pos = 0;
    while ((pos = text.find("int ", pos)) != npos) {
        // Rejects "uint " and other words that merely end in "int".
        if (identBefore(text, pos)) {
            pos += 4;
            continue;
        }
        size_t b = skipSpaces(text, pos + 4);
        size_t e = identEnd(text, b);
        if (e > b) names.push_back(text.substr(b, e - b));
        pos = e > b ? e : b;
    }

    std::string out = text;
    for (const std::string& name : names) {
        size_t n = 0;
        while ((n = out.find(name, n)) != npos) {
            const size_t after = n + name.size();
            if (!cleanEdges(out, n, name.size())) {
                n = after;
                continue;
            }
            // An already converted use stays as it is. This also covers a name declared twice, as
            // in two loops over i, whose second turn finds each wrapped use already done.
            if (n >= 6 && out.compare(n - 6, 6, "float(") == 0) {
                n = after;
                continue;
            }
            size_t k = n;
            while (k > 0 && out[k - 1] == ' ') --k;
            if (k >= 5 && out.compare(k - 5, 5, "int (") == 0) {
                n = after;
                continue;
            }
            size_t o = npos;
            long level = 0;
            // Walks left to the innermost parenthesis still open at the name. In "sin(a * (b + c)
            // + i)" the inner pair raises level and lowers it again, so the search ends at the "("
            // of sin.
            for (size_t i = n; i > 0; --i) {
                char c = out[i - 1];
                if (c == ')') {
                    ++level;
                } else if (c == '(') {
                    if (level == 0) {
                        o = i - 1;
                        break;
                    }
                    --level;
                }
            }
            // The identifier test in front keeps "asin(", "acos(" and "atan(" from passing as
            // their shorter namesakes.
            bool trig = o != npos && o >= 3 &&
                        (out.compare(o - 3, 3, "cos") == 0 || out.compare(o - 3, 3, "sin") == 0 ||
                         out.compare(o - 3, 3, "tan") == 0) &&
                        !identBefore(out, o - 3);
            if (!trig) {
                n = after;
                continue;
            }
            const std::string replacement = "float(" + name + ")";
            out.replace(n, name.size(), replacement);
            n += replacement.size();
        }
    }
    return out;
}

// Metal cannot bind a reference parameter to a vector element, so a cosine target such as "v.y"
// goes through a temporary. "s = sincos(a, v.y);" becomes "{ float _sc_tmp; s = sincos(a,
// _sc_tmp); v.y = _sc_tmp; }". The braces keep the temporary local, so several rewrites in one
// scope do not clash.
std::string ShaderTranslatorOld::fixSincosVectorElement(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    size_t p;
    while ((p = out.find("sincos(", pos)) != npos) {
        pos = p + 7;
        if (identBefore(out, p)) continue;
        size_t c = matchParen(out, p + 6);
        if (c == npos) continue;
        pos = c + 1;
        std::vector<std::string> args = splitArguments(out, p + 6, c);
        if (args.size() != 2) continue;
        const std::string x = trimSpaces(args[0]);
        const std::string t = trimSpaces(args[1]);
        size_t dot = t.rfind('.');
        if (dot == npos || dot + 1 >= t.size()) continue;
        char letter = t[dot + 1];
        if (letter != 'w' && letter != 'x' && letter != 'y' && letter != 'z') continue;
        // A further letter means a multi-component swizzle such as ".xy", which this rewrite does
        // not handle.
        if (dot + 2 < t.size() && isAlpha(t[dot + 2])) continue;
        size_t eq = p;
        while (eq > 0 && out[eq - 1] == ' ') --eq;
        if (eq == 0 || out[eq - 1] != '=' || eq - 1 < 1) continue;
        eq -= 1;
        size_t targetEnd = eq;
        while (targetEnd > 0 && out[targetEnd - 1] == ' ') --targetEnd;
        size_t targetBegin = targetEnd;
        while (targetBegin > 0 && isOperandByte(out[targetBegin - 1])) --targetBegin;
        size_t semi = out.find(';', c);
        if (semi == npos) continue;
        const std::string target = out.substr(targetBegin, targetEnd - targetBegin);
        const std::string replacement =
            "{ float _sc_tmp; " + target + " = sincos(" + x + ", _sc_tmp); " + t + " = _sc_tmp; }";
        out.replace(targetBegin, semi + 1 - targetBegin, replacement);
        pos = targetBegin + replacement.size();
    }
    return out;
}

}  // namespace visualizer
