/*
 * Repairs component counts around texture coordinates by editing shader text: swizzles on scalars
 * become plain names or constructors, and float3 values or texture reads used where two components
 * are wanted get ".xy". Three of the passes learn types from declarations in the pass's own text
 * and in a second text, but change only the first. The passes work by search and insertion without
 * parsing expressions. Where a pass works within a region, such as a call's arguments or the rest
 * of a statement, the region's end has to grow with each insertion, or the tail would drop out of
 * the scan.
 */
#include <array>
#include <string_view>
#include <utility>

#include "visualizer/shaders/legacy/legacy_declared_names.h"
#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// Each entry ends with its "(", so entry.size() - 1 past a match is the parenthesis to pair.
constexpr std::array<std::string_view, 5> kTextureReads = {"sampleTexture(", "GetPixel(",
                                                           "GetBlur1(", "GetBlur2(", "GetBlur3("};

// Last occurrence of `pattern` starting before `before` with clean edges; npos when none.
size_t lastDeclarationBefore(const std::string& s, const std::string& pattern, size_t before) {
    size_t found = npos;
    for (size_t at = s.find(pattern); at != npos && at < before; at = s.find(pattern, at + 1)) {
        if (cleanEdges(s, at, pattern.size())) found = at;
    }
    return found;
}

// "*" not followed by "=", spaces, then "float2(" at `k`; sets `k` past the spaces after "*".
bool starThenFloat2(const std::string& s, size_t k) {
    if (k >= s.size() || s[k] != '*' || (k + 1 < s.size() && s[k + 1] == '=')) return false;
    // compare throws when its start lies past the end of the string. As k is below the size here,
    // w is at most the size, and a tail that is too short simply compares unequal.
    size_t w = skipSpaces(s, k + 1);
    return s.compare(w, 7, "float2(") == 0;
}

// Gives the read at `open`'s call ".xy" after its ")" unless swizzled; returns where to go on
// and grows `regionEnd` by what it inserted.
size_t swizzleReadAt(std::string& s, size_t open, size_t afterEntry, size_t& regionEnd) {
    size_t close = matchParen(s, open);
    if (close == npos) return afterEntry;
    if (close + 1 < s.size() && s[close + 1] == '.') return close + 1;
    s.insert(close + 1, ".xy");
    // An insertion at or before the region's closing parenthesis pushes it right by three. In
    // "GetPixel(GetBlur1(uv))" the inner ")" is at 20 and the outer at 21; ".xy" goes in at 21 and
    // the region then ends at 24.
    if (close + 1 <= regionEnd) regionEnd += 3;
    return close + 4;
}

}  // namespace

std::string ShaderTranslatorOld::fixScalarSwizzle(const std::string& text,
                                                  const std::string& other) {
    static constexpr std::array<std::pair<std::string_view, int>, 12> kPatterns = {{
        {".xxxx", 4},
        {".yyyy", 4},
        {".zzzz", 4},
        {".xxx", 3},
        {".yyy", 3},
        {".zzz", 3},
        {".xx", 2},
        {".yy", 2},
        {".x", 1},
        {".y", 1},
        {".z", 1},
        {".w", 1},
    }};
    // The second text comes first, so its declarations count as well, although only `text` is
    // rewritten.
    const std::vector<std::string> names =
        collectDeclaredNames(other + "\n" + text, {.type = "float", .refused = {"ret"}});
    std::string out = text;
    for (const std::string& n : names) {
        for (const auto& [swizzle, width] : kPatterns) {
            const std::string pattern = n + std::string(swizzle);
            size_t p = 0;
            size_t u;
            while ((u = out.find(pattern, p)) != npos) {
                const size_t end = u + pattern.size();
                p = end;
                if (!cleanLeft(out, u)) continue;
                // A longer swizzle must not be cut in the middle: ".x" is refused at the head of
                // "a.xyz", which therefore stays as it is.
                if (end < out.size() &&
                    (out[end] == 'w' || out[end] == 'x' || out[end] == 'y' || out[end] == 'z')) {
                    continue;
                }
                // The nearest declaration before the use decides. A vector declaration blocks the
                // rewrite unless a "float" one follows it; with neither found the name counts as
                // scalar, since it may be declared in the other text. The lookup is repeated for
                // each use because replacements shift positions.
                size_t scalarDecl = lastDeclarationBefore(out, "float " + n, u);
                bool scalar = true;
                for (const char* prefix : {"float4 ", "float3 ", "float2 "}) {
                    size_t vec = lastDeclarationBefore(out, prefix + n, u);
                    if (vec != npos && !(scalarDecl != npos && scalarDecl > vec)) scalar = false;
                }
                if (!scalar) continue;
                // One component leaves the bare name, more become a constructor: "a.x" turns into
                // "a" and "a.xxx" into "float3(a)".
                const std::string replacement =
                    width == 1 ? n : "float" + std::to_string(width) + "(" + n + ")";
                out.replace(u, pattern.size(), replacement);
                p = u + replacement.size();
            }
        }
    }
    return out;
}

std::string ShaderTranslatorOld::fixFloat3TimesFloat2InCoords(const std::string& text,
                                                              const std::string& other) {
    const std::string scanned = other + "\n" + text;
    std::string out = text;
    const DeclarationScan firstFloat3 = {
        .type = "float3", .everyDeclarator = false, .shortest = 2, .refused = {"ret"}};
    for (const std::string& n : collectDeclaredNames(scanned, firstFloat3)) {
        size_t p = 0;
        size_t at;
        while ((at = out.find(n, p)) != npos) {
            const size_t a = at + n.size();
            p = a;
            if (!cleanEdges(out, at, n.size())) continue;
            if (a < out.size() && (out[a] == '(' || out[a] == '.')) continue;
            size_t k = skipSpaces(out, a);
            // "*=" is an assignment to the float3 itself, so it is no candidate.
            if (k >= out.size() || out[k] != '*' || (k + 1 < out.size() && out[k + 1] == '=')) {
                continue;
            }
            size_t w = skipSpaces(out, k + 1);
            bool insert = out.compare(w, 7, "float2(") == 0;
            if (!insert) {
                // One operand of identifier bytes and dots may stand between the name and the
                // constructor: "dir * q1.x * float2(1, 2)" becomes "dir.xy * q1.x * float2(1, 2)".
                size_t e = w;
                while (e < out.size() && (isIdent(out[e]) || out[e] == '.')) ++e;
                insert = starThenFloat2(out, skipSpaces(out, e));
            }
            if (insert) {
                out.insert(a, ".xy");
                p = a + 3;
            }
        }
    }

    // Lambdas returning float3 are collected by their trailing return type. The text back to the
    // previous ";" or newline is searched for "auto ", so "auto f = [&](float2 p) -> float3 {"
    // yields "f".
    std::vector<std::string> lambdas;
    for (size_t r = scanned.find("-> float3 {"); r != npos;
         r = scanned.find("-> float3 {", r + 11)) {
        // At position 0 nothing precedes the marker, and r - 1 would wrap round and search the
        // whole text.
        size_t start = r == 0 ? npos : scanned.find_last_of(";\n", r - 1);
        start = start == npos ? 0 : start + 1;
        std::string_view head = std::string_view(scanned).substr(start, r - start);
        if (head.size() < 5) continue;
        size_t autoAt = head.find("auto ");
        if (autoAt == std::string_view::npos) continue;
        size_t b = skipSpaces(head, autoAt + 5);
        size_t e = identEnd(head, b);
        if (e > b) lambdas.emplace_back(head.substr(b, e - b));
    }
    for (const std::string& l : lambdas) {
        size_t p = 0;
        size_t at;
        while ((at = out.find(l, p)) != npos) {
            const size_t end = at + l.size();
            p = end;
            if (!cleanLeft(out, at)) continue;
            size_t open = skipSpaces(out, end);
            if (open >= out.size() || out[open] != '(') continue;
            // A name introduced by "auto" is a declaration, not a call, so the search only moves
            // on to its parenthesis.
            if (at > 4) {
                size_t k = at;
                while (k > 0 && out[k - 1] == ' ') --k;
                if (k >= 4 && out.compare(k - 4, 4, "auto") == 0) {
                    p = open;
                    continue;
                }
            }
            // The swizzle belongs behind the call's own ")", as in "f(uv).xy * float2(1, 2)". An
            // unmatched parenthesis ends the work on this lambda's name.
            size_t close = matchParen(out, open);
            if (close == npos) break;
            const size_t a = close + 1;
            p = a;
            if (a < out.size() && out[a] == '.') continue;
            size_t k = skipSpaces(out, a);
            if (k >= out.size() || out[k] != '*') continue;
            size_t w = skipSpaces(out, k + 1);
            if (out.compare(w, 7, "float2(") == 0) {
                out.insert(a, ".xy");
                p = a + 3;
            }
        }
    }
    return out;
}

std::string ShaderTranslatorOld::fixTypesInTexCoords(const std::string& text,
                                                     const std::string& other) {
    const std::vector<std::string> float3Names =
        collectDeclaredNames(other + "\n" + text, float3Scan());
    std::string out = text;
    for (std::string_view entry : kTextureReads) {
        size_t p = 0;
        size_t at;
        while ((at = out.find(entry, p)) != npos) {
            const size_t open = at + entry.size() - 1;
            size_t close = matchParen(out, open);
            if (close == npos) {
                p = at + entry.size();
                continue;
            }
            size_t regionBegin;
            // The first argument of sampleTexture is no coordinate, so the region starts behind
            // the first comma outside nested parentheses. In "sampleTexture(pick(a, b), uv)" that
            // is the comma before "uv". A call without such a comma is skipped.
            if (entry == "sampleTexture(") {
                size_t comma = npos;
                long depth = 0;
                for (size_t i = open + 1; i < close; ++i) {
                    if (out[i] == '(') ++depth;
                    if (out[i] == ')') --depth;
                    if (out[i] == ',' && depth == 0) {
                        comma = i;
                        break;
                    }
                }
                if (comma == npos) {
                    p = close + 1;
                    continue;
                }
                regionBegin = skipSpaces(out, comma + 1);
            } else {
                regionBegin = open + 1;
            }
            size_t regionEnd = close;
            for (const std::string& n : float3Names) {
                size_t q = regionBegin;
                size_t occ;
                while ((occ = out.find(n, q)) != npos && occ < regionEnd) {
                    const size_t end = occ + n.size();
                    // Moving one byte instead of the name's length lets an overlapping occurrence
                    // still be found.
                    if (identBefore(out, occ)) {
                        q = occ + 1;
                        continue;
                    }
                    if (identAt(out, end) || (end < out.size() && out[end] == '.')) {
                        q = end;
                        continue;
                    }
                    // A name right behind "float3" is being declared, for example as a lambda
                    // parameter, and must not be swizzled.
                    size_t k = occ;
                    while (k > 0 && out[k - 1] == ' ') --k;
                    if (k >= 6 && out.compare(k - 6, 6, "float3") == 0) {
                        q = end;
                        continue;
                    }
                    out.insert(end, ".xy");
                    regionEnd += 3;
                    q = end + 3;
                }
            }
            {
                size_t q = regionBegin;
                size_t occ;
                while ((occ = out.find(".sample(", q)) != npos && occ < regionEnd) {
                    q = swizzleReadAt(out, occ + 7, occ + 8, regionEnd);
                }
            }
            // Reads nested in the coordinate need two components too. One that an earlier round
            // has handled is followed by "." and is not touched again.
            for (std::string_view inner : kTextureReads) {
                size_t q = regionBegin;
                size_t occ;
                while ((occ = out.find(inner, q)) != npos && occ < regionEnd) {
                    q = swizzleReadAt(out, occ + inner.size() - 1, occ + inner.size(), regionEnd);
                }
            }
            // regionEnd is now the shifted index of the call's ")". Nested calls of the same entry
            // are jumped over, but the region spanned them, so their names were covered.
            p = regionEnd + 1;
        }
    }
    return out;
}

std::string ShaderTranslatorOld::fixSampleTextureInXYAssign(const std::string& text) {
    std::string out = text;
    for (std::string_view entry : {".xy +=", ".xy+=", ".xy -=", ".xy-="}) {
        size_t p = 0;
        size_t at;
        while ((at = out.find(entry, p)) != npos) {
            const size_t s = skipSpaces(out, at + entry.size());
            // The right-hand side runs to the next ";" or, without one, to the end of the text.
            size_t e = out.find(';', s);
            if (e == npos) e = out.size();
            for (std::string_view read : kTextureReads) {
                size_t q = s;
                size_t occ;
                while ((occ = out.find(read, q)) != npos && occ < e) {
                    size_t close = matchParen(out, occ + read.size() - 1);
                    if (close == npos) {
                        q = occ + read.size();
                        continue;
                    }
                    // A read that already selects components keeps them. A bare one is cut to
                    // match the target: "uv.xy += GetPixel(uv) * 0.1;" becomes "uv.xy +=
                    // GetPixel(uv).xy * 0.1;".
                    if (close + 1 < out.size() && out[close + 1] == '.') {
                        q = close + 1;
                        continue;
                    }
                    out.insert(close + 1, ".xy");
                    e += 3;
                    q = close + 4;
                }
            }
            p = e;
        }
    }
    return out;
}

}  // namespace visualizer
