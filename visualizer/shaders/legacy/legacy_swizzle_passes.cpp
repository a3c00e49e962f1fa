/*
 * Rewrites shader text so that four-component values get a swizzle, either inside "_f3(" and
 * "_f4(" wrappers or after a builtin named by the caller. Each pass edits a copy of its input,
 * finds candidates by plain search, checks what stands around them and inserts right behind them.
 * The two wrapper passes cut out the argument, let swizzleSamples and then swizzleRet edit the
 * cut, and splice it back only when one of them inserted something. An insertion shifts the
 * indices after it, so the search position is moved behind the new text each time.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_declared_names.h"
#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// Each entry ends with its "(", so the last byte of a match is the parenthesis that swizzleSamples
// has to pair. The search is literal, which is why the spelling with a space is an entry of its
// own.
constexpr std::array<std::string_view, 12> kF4SamplePrefixes = {
    "GetPixel(", "GetPixel (", "GetBlur1(", "GetBlur1 (", "GetBlur2(",      "GetBlur2 (",
    "GetBlur3(", "GetBlur3 (", ".sample(",  ".sample (",  "sampleTexture(", "sampleTexture ("};

constexpr std::array<std::string_view, 20> kF3SamplePrefixes = {"sampleTextureLod(",
                                                                "sampleTextureBias(",
                                                                "sampleTexture(",
                                                                "sampleTexture (",
                                                                "sampleTexture3D(",
                                                                "sampleTexture3D (",
                                                                ".sample(",
                                                                ".sample (",
                                                                "GetPixel(",
                                                                "GetPixel (",
                                                                "GetBlur1(",
                                                                "GetBlur1 (",
                                                                "GetBlur2(",
                                                                "GetBlur2 (",
                                                                "GetBlur3(",
                                                                "GetBlur3 (",
                                                                "GP(",
                                                                "GP (",
                                                                "GB(",
                                                                "GB ("};

// Looked up as plain substrings; one hit anywhere in a "_f4(" argument marks it as three
// components wide.
constexpr std::array<std::string_view, 6> kThreeComponentMarks = {
    "float3(", ".xyz", ".rgb", "normalize(", "hue_shader", "_cross("};

// Gives every sample call in `a` that is not swizzled already ".xyz"; true when it inserted.
template <size_t N>
bool swizzleSamples(std::string& a, const std::array<std::string_view, N>& prefixes) {
    bool changed = false;
    size_t q = 0;
    while (true) {
        // The earliest match of all prefixes wins, so the text is handled left to right and the
        // order of the array has no effect.
        size_t best = npos;
        size_t bestLen = 0;
        for (std::string_view prefix : prefixes) {
            size_t at = a.find(prefix, q);
            if (at != npos && (best == npos || at < best)) {
                best = at;
                bestLen = prefix.size();
            }
        }
        if (best == npos) return changed;
        size_t open = best + bestLen - 1;
        if (open + 1 >= a.size()) {
            q = open + 1;
            continue;
        }
        size_t close = matchParen(a, open);
        // With no matching ")" only the "(" is passed, so calls further inside are still examined.
        if (close == npos) {
            q = open + 1;
            continue;
        }
        // Any "." behind the call counts as a swizzle. In "GetPixel(uv)" the ")" is at 11, ".xyz"
        // goes in at 12 and the search resumes at 16; calls nested in the arguments are passed
        // over in both branches.
        if (close + 1 >= a.size() || a[close + 1] != '.') {
            a.insert(close + 1, ".xyz");
            changed = true;
            q = close + 5;
        } else {
            q = close + 1;
        }
    }
}

// Gives every bare ret in `a` ".xyz"; true when it inserted.
bool swizzleRet(std::string& a) {
    bool changed = false;
    size_t pos = 0;
    while ((pos = a.find("ret", pos)) != npos) {
        size_t end = pos + 3;
        // The edge test leaves "return" alone, and a ret followed by "." keeps the swizzle it has.
        if (cleanEdges(a, pos, 3) && !(end < a.size() && a[end] == '.')) {
            a.insert(end, ".xyz");
            changed = true;
            pos = end + 4;
        } else {
            pos = end;
        }
    }
    return changed;
}

}  // namespace

std::string ShaderTranslatorOld::addSwizzleToFloat4Builtin(const std::string& text,
                                                           const std::string& name,
                                                           const std::string& swizzle) {
    std::string out = text;
    // An empty name would match without moving the search position forward, and the loop would not
    // end.
    if (name.empty()) return out;
    size_t p = 0;
    size_t m;
    while ((m = out.find(name, p)) != npos) {
        size_t e = m + name.size();
        p = e;
        if (!cleanLeft(out, m)) continue;
        if (e < out.size() && (isIdent(out[e]) || out[e] == '.')) continue;
        // The name in its own declaration must stay bare. Testing m first keeps m - 7 from
        // wrapping below zero.
        if (m >= 7 && out.compare(m - 7, 7, "float4 ") == 0) continue;
        out.insert(e, swizzle);
        p = e + swizzle.size();
    }
    return out;
}

std::string ShaderTranslatorOld::fixFloat4InsideF4Wrapper(const std::string& text,
                                                          const std::string& other) {
    const std::string decls = other + "\n" + text;
    const std::vector<std::string> float3Names = collectDeclaredNames(
        decls, {.type = "float3", .tabsAreBlanks = true, .refused = {"ret", "float3", "const"}});

    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("_f4(", p)) != npos) {
        p = m + 4;
        if (!cleanLeft(out, m)) continue;
        size_t close = matchParen(out, m + 3);
        if (close == npos) continue;
        std::string a = out.substr(m + 4, close - m - 4);
        bool three = false;
        for (std::string_view mark : kThreeComponentMarks) three = three || contains(a, mark);
        for (size_t i = 0; !three && i < float3Names.size(); ++i) {
            const std::string& n = float3Names[i];
            for (size_t at = a.find(n); at != npos; at = a.find(n, at + 1)) {
                if (cleanEdges(a, at, n.size())) {
                    three = true;
                    break;
                }
            }
        }
        // Without a sign of a float3 the argument keeps its four components and is skipped whole,
        // nested wrappers included.
        if (!three) {
            p = close + 1;
            continue;
        }
        bool changed = swizzleSamples(a, kF4SamplePrefixes);
        // swizzleRet stands before the "||" so that it runs even when a sample was already
        // changed. "_f4(ret * float3(1, 2, 3))" becomes "_f4(ret.xyz * float3(1, 2, 3))"; a
        // "float4(" in the argument keeps ret whole.
        if (!contains(a, "float4(")) changed = swizzleRet(a) || changed;
        size_t argLen = close - m - 4;
        if (changed) out.replace(m + 4, argLen, a);
        p = m + 4 + (changed ? a.size() : argLen) + 1;
    }
    return out;
}

std::string ShaderTranslatorOld::fixFloat4InsideF3Wrapper(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("_f3(", p)) != npos) {
        p = m + 4;
        if (!cleanLeft(out, m)) continue;
        size_t close = matchParen(out, m + 3);
        if (close == npos) continue;
        std::string a = out.substr(m + 4, close - m - 4);
        // No evidence of a float3 is needed here, unlike in the "_f4(" pass: "_f3(GetPixel(uv) *
        // 2.0)" becomes "_f3(GetPixel(uv).xyz * 2.0)", and a bare ret is cut even beside a
        // "float4(".
        bool changed = swizzleSamples(a, kF3SamplePrefixes);
        changed = swizzleRet(a) || changed;
        size_t argLen = close - m - 4;
        if (changed) out.replace(m + 4, argLen, a);
        p = m + 4 + (changed ? a.size() : argLen) + 1;
    }
    return out;
}

}  // namespace visualizer
