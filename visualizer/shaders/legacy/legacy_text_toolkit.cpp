/*
 * Provides text replacement and vector detection for shader source held as plain strings. The
 * three replacers differ in how strictly they test the surroundings of a match, and all of them
 * continue behind the inserted text. The detectors answer whether an expression appears to hold
 * more than one component: containsKnownVector builds on containsKnownFloat4, while
 * exprContainsDeclaredVector first gathers names from the surrounding source. They judge by
 * spelling alone, so the answer is a heuristic, not a type check.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// Call prefixes whose result is a vector unless a single component is taken from it.
constexpr std::array<std::string_view, 19> kFloat4Calls = {".sample(",
                                                           ".sample (",
                                                           "sampleTexture(",
                                                           "sampleTexture (",
                                                           "sampleTextureLod(",
                                                           "sampleTextureBias(",
                                                           "sampleTexture3D(",
                                                           "sampleTexture3D (",
                                                           "GetPixel(",
                                                           "GetPixel (",
                                                           "GP(",
                                                           "GB(",
                                                           "GetBlur1(",
                                                           "GetBlur1 (",
                                                           "GetBlur2(",
                                                           "GetBlur2 (",
                                                           "GetBlur3(",
                                                           "GetBlur3 (",
                                                           "_f4("};

// The float4 locals of the fragment frame.
constexpr std::array<std::string_view, 11> kFloat4Locals = {
    "rand_frame",    "rand_preset",   "roam_cos", "roam_sin",
    "slow_roam_cos", "slow_roam_sin", "texsize",  "_c0",
    "_c1",           "_c2",           "_c3"};

// Matched as substrings, so ".xy" also covers longer swizzles that begin with it, while a lone
// ".x" is no mark.
constexpr std::array<std::string_view, 12> kVectorMarks = {
    "float3(", "float2(", "float4(", ".xyz",       ".rgb",        ".xy",
    ".rg",     ".xz",     ".yz",     "normalize(", "normalize (", "hue_shader"};

// Used for the component behind a sampling call, where colour letters count as well; declared
// names are tested with isXyzw.
bool isRgbaXyzw(char c) {
    return c == 'a' || c == 'b' || c == 'g' || c == 'r' || c == 'w' || c == 'x' || c == 'y' ||
           c == 'z';
}
bool isXyzw(char c) { return c == 'w' || c == 'x' || c == 'y' || c == 'z'; }

}  // namespace

std::string ShaderTranslatorOld::replaceAll(const std::string& text, const std::string& search,
                                            const std::string& replacement) {
    std::string out = text;
    // An empty search string would match at every position, so the text is returned unchanged.
    if (search.empty()) return out;
    size_t pos = 0;
    while ((pos = out.find(search, pos)) != npos) {
        out.replace(pos, search.size(), replacement);
        // Continuing behind the replacement lets it contain the search string: replacing "a" by
        // "aa" in "a" gives "aa" and ends.
        pos += replacement.size();
    }
    return out;
}

std::string ShaderTranslatorOld::replaceWordBoundary(const std::string& text,
                                                     const std::string& search,
                                                     const std::string& replacement) {
    std::string out = text;
    if (search.empty()) return out;
    size_t pos = 0;
    while ((pos = out.find(search, pos)) != npos) {
        size_t end = pos + search.size();
        // Only a letter directly behind the match blocks the replacement. With "lerp" as the
        // search, "lerps" stays but "lerp2" is changed, and the byte in front is not examined.
        if (end < out.size() && isAlpha(out[end])) {
            pos = end;
            continue;
        }
        out.replace(pos, search.size(), replacement);
        pos += replacement.size();
    }
    return out;
}

std::string ShaderTranslatorOld::replaceFuncCall(const std::string& text, const std::string& name,
                                                 const std::string& newName) {
    std::string out = text;
    if (name.empty()) return out;
    size_t pos = 0;
    while ((pos = out.find(name, pos)) != npos) {
        size_t end = pos + name.size();
        if (identBefore(out, pos) || identAt(out, end)) {
            pos = end;
            continue;
        }
        // Whitespace between name and parenthesis may include line breaks. It is swallowed by the
        // replacement while the "(" stays, so "frac  (x)" with the new name "fract" becomes
        // "fract(x)".
        size_t k = end;
        while (k < out.size() &&
               (out[k] == ' ' || out[k] == '\t' || out[k] == '\n' || out[k] == '\r')) {
            ++k;
        }
        if (k < out.size() && out[k] == '(') {
            out.replace(pos, k - pos, newName);
            pos += newName.size();
        } else {
            pos = end;
        }
    }
    return out;
}

bool ShaderTranslatorOld::containsKnownFloat4(const std::string& expr) {
    for (std::string_view prefix : kFloat4Calls) {
        size_t pos = 0;
        while ((pos = expr.find(prefix, pos)) != npos) {
            // The prefix ends with its "(".
            size_t close = matchParen(expr, pos + prefix.size() - 1);
            // An unbalanced call proves nothing, so the search moves on by one byte.
            if (close == npos) {
                pos += 1;
                continue;
            }
            // Only a "." with exactly one component letter makes the call scalar. "GetPixel(uv)"
            // and "GetPixel(uv).xy" return true here, while "GetPixel(uv).x" falls through and the
            // search goes on behind the component.
            if (close + 1 >= expr.size() || expr[close + 1] != '.') return true;
            if (close + 2 >= expr.size() || !isRgbaXyzw(expr[close + 2])) return true;
            if (close + 3 < expr.size() && isAlpha(expr[close + 3])) return true;
            pos = close + 3;
        }
    }
    // The locals are found as bare text without an edge or swizzle test, so "texsize.x" also
    // returns true.
    for (std::string_view name : kFloat4Locals) {
        if (contains(expr, name)) return true;
    }
    return false;
}

bool ShaderTranslatorOld::containsKnownVector(const std::string& expr) {
    if (containsKnownFloat4(expr)) return true;
    for (std::string_view mark : kVectorMarks) {
        if (contains(expr, mark)) return true;
    }
    return false;
}

bool ShaderTranslatorOld::exprContainsDeclaredVector(const std::string& text,
                                                     const std::string& expr) {
    std::vector<std::string> names;
    for (std::string_view prefix : {std::string_view("float2 "), std::string_view("float3 ")}) {
        size_t pos = 0;
        while ((pos = text.find(prefix, pos)) != npos) {
            // The prefix sits inside a longer identifier here; 7 is the length of both prefixes.
            if (identBefore(text, pos)) {
                pos += 7;
                continue;
            }
            size_t after = pos + prefix.size();
            if (after >= text.size()) {
                pos = after;
                continue;
            }
            size_t b = skipSpaces(text, after);
            size_t e = identEnd(text, b);
            // The first identifier behind the type is taken, which covers variables, parameters
            // and functions; further declarators after a comma are not.
            if (e > b) names.push_back(text.substr(b, e - b));
            pos = e > after ? e : after;
        }
    }
    for (std::string_view marker :
         {std::string_view("-> float2 "), std::string_view("-> float3 ")}) {
        size_t pos = 0;
        while ((pos = text.find(marker, pos)) != npos) {
            // For a lambda the name stands before the nearest "=" to the left of the return type:
            // "auto f = [&](float2 p) -> float2 {" yields "f". The test for 0 keeps pos - 1 from
            // wrapping.
            size_t eq = pos == 0 ? npos : text.rfind('=', pos - 1);
            if (eq != npos) {
                size_t end = eq;
                while (end > 0 && text[end - 1] == ' ') --end;
                size_t start = identStart(text, end);
                if (start < end) names.push_back(text.substr(start, end - start));
            }
            pos += 10;
        }
    }
    // These three names count as vectors even if the text does not declare them.
    names.emplace_back("uv");
    names.emplace_back("ang_hq");
    names.emplace_back("rad_hq");

    for (const std::string& name : names) {
        size_t pos = 0;
        while ((pos = expr.find(name, pos)) != npos) {
            size_t end = pos + name.size();
            if (identBefore(expr, pos) || identAt(expr, end)) {
                pos = end;
                continue;
            }
            // With at most one byte left there is no room for "." and a component, so the whole
            // vector is meant.
            if (end + 1 >= expr.size()) return true;
            if (expr[end] != '.') return true;
            if (!isXyzw(expr[end + 1])) return true;
            // A second letter means several components: "uv.xy" returns true, while "uv.x" does
            // not count and the search continues.
            if (end + 2 < expr.size() && isAlpha(expr[end + 2])) return true;
            pos = end + 2;
        }
    }
    return false;
}

}  // namespace visualizer
