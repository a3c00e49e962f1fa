/*
 * Small text rewrites that replace the "%" operator and give the names aspect, ret and texsize the
 * component counts their surroundings need. The passes do not call one another; each takes a text
 * and returns a changed copy. They match fixed spellings, so blanks around operators often decide
 * whether a place is rewritten.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

// Turns "x % 8" into "fmod(x, float(8))". The right side must be a numeric literal, so "i % n"
// stays.
std::string ShaderTranslatorOld::replaceModuloOp(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t c;
    while ((c = out.find('%', p)) != npos) {
        p = c + 1;
        if (c + 1 < out.size() && (out[c + 1] == '%' || out[c + 1] == '=')) {
            p = c + 2;
            continue;
        }
        size_t q = skipSpaces(out, c + 1);
        if (q >= out.size()) continue;
        size_t r = q;
        if (out[r] == '-') ++r;
        size_t digits = 0;
        while (r < out.size() && isDigit(out[r])) ++r, ++digits;
        if (r < out.size() && out[r] == '.') {
            ++r;
            while (r < out.size() && isDigit(out[r])) ++r, ++digits;
        }
        // At least one digit is required: "3." and ".5" pass, a lone "-" or "." does not.
        if (digits == 0) continue;
        const std::string number = out.substr(q, r - q);

        size_t t = c;
        while (t > 0 && out[t - 1] == ' ') --t;
        if (t == 0) continue;
        t -= 1;  // the last byte of the left operand
        size_t s;
        // A left operand ending in ")" is followed back to its "(" and to the function name before
        // it, so "f(a) % 2" becomes "fmod(f(a), float(2))".
        if (out[t] == ')') {
            long depth = 1;
            size_t i = t;
            bool matched = false;
            while (i > 0) {
                --i;
                if (out[i] == ')') ++depth;
                if (out[i] == '(' && --depth == 0) {
                    matched = true;
                    break;
                }
            }
            s = matched ? identStart(out, i) : 0;
        } else {
            s = t + 1;
            while (s > 0 && (isIdent(out[s - 1]) || out[s - 1] == '.')) --s;
            if (s == t + 1) continue;  // an operator or nothing: no left operand
        }
        const std::string left = out.substr(s, t + 1 - s);
        const std::string replacement = "fmod(" + left + ", float(" + number + "))";
        out.replace(s, r - s, replacement);
        // Chained operators nest from the left: "a % 2 % 3" first gives "fmod(a, float(2)) % 3",
        // and the next round takes that whole call as its left operand.
        p = s + replacement.size();
    }
    return out;
}

std::string ShaderTranslatorOld::replaceAspectRefs(const std::string& text) {
    std::string out = replaceWordBoundary(text, "aspect.x", "_md_u.aspect_x");
    out = replaceWordBoundary(out, "aspect.y", "_md_u.aspect_y");
    // A scalar of that name takes no .xy, so its declaration ends the pass after the two component
    // replacements.
    if (contains(out, "float aspect")) return out;
    size_t p = 0;
    size_t m;
    while ((m = out.find("aspect", p)) != npos) {
        size_t e = m + 6;
        p = e;
        if (!cleanLeft(out, m)) continue;
        // This also passes over the "aspect_x" written above, where an identifier byte follows.
        if (e < out.size() && (isIdent(out[e]) || out[e] == '.')) continue;
        size_t k = m;
        while (k > 0 && out[k - 1] == ' ') --k;
        // "uv * aspect" becomes "uv * aspect.xy"; after other operators the name is left alone.
        if (k > 0 && (out[k - 1] == '*' || out[k - 1] == '/')) {
            out.insert(e, ".xy");
            p = e + 3;
        }
    }
    return out;
}

// Turns "(avg - ret)" into "(avg - ret.xyz)". Each pattern ends with the byte right after ret, so
// "ret.x" does not match and a second run changes nothing.
std::string ShaderTranslatorOld::fixAvgColMinusRet(const std::string& text) {
    static constexpr std::array<std::string_view, 8> kPatterns = {
        " - ret)", " + ret)", " * ret)", " / ret)", " - ret;", " + ret;", " * ret;", " / ret;"};
    std::string out = text;
    for (std::string_view pattern : kPatterns) {
        const std::string replacement =
            std::string(pattern.substr(0, pattern.size() - 1)) + ".xyz" + pattern.back();
        out = replaceAll(out, std::string(pattern), replacement);
    }
    return out;
}

// Turns "c = ret;" into "c = ret.xyz;" for names declared float3 in either text. A name collected
// twice does no further work, since the rewritten text no longer matches.
std::string ShaderTranslatorOld::fixFloat3VarFromRet(const std::string& text,
                                                     const std::string& other) {
    std::vector<std::string> names;
    auto collect = [&names](const std::string& s) {
        size_t pos = 0;
        while ((pos = s.find("float3 ", pos)) != npos) {
            if (!cleanLeft(s, pos)) {
                pos += 7;
                continue;
            }
            size_t k = pos + 7;
            while (true) {
                k = skipBlanks(s, k);
                size_t e = identEnd(s, k);
                std::string name = s.substr(k, e - k);
                if (!name.empty() && name != "float3" && name != "const") names.push_back(name);
                k = skipBlanks(s, e);
                if (k < s.size() && s[k] == ',') {
                    ++k;
                    continue;
                }
                break;
            }
            // Moves at least past "float3 ", so the search advances even when no name follows.
            pos = k > pos + 7 ? k : pos + 7;
        }
    };
    collect(text);
    if (!other.empty()) collect(other);

    std::string out = text;
    for (const std::string& name : names) {
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{" = ret;", " = ret.xyz;"},
              {" = ret,", " = ret.xyz,"}}) {
            const std::string pattern = name + from;
            const std::string replacement = name + to;
            size_t pos = 0;
            while ((pos = out.find(pattern, pos)) != npos) {
                // Without this test the name c would also match the end of "abc = ret;".
                if (!cleanLeft(out, pos)) {
                    pos += name.size();
                    continue;
                }
                out.replace(pos, pattern.size(), replacement);
                pos += replacement.size();
            }
        }
    }
    return out;
}

// Turns "uv * texsize" into "uv * texsize.xy". The operator is not checked, so other bare uses
// change too; "texsize.zw" stays.
std::string ShaderTranslatorOld::fixUvTimesTexsize(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("texsize", p)) != npos) {
        size_t e = m + 7;
        p = e;
        if (!cleanEdges(out, m, 7)) continue;
        if (e < out.size() && out[e] == '.') continue;
        if (lineCommentBefore(out, m)) continue;
        out.insert(e, ".xy");
        p = e + 3;
    }
    return out;
}

}  // namespace visualizer
