/*
 * Narrows four-component texture reads and float4 variables by inserting ".xyz" or ".xy" where the
 * surrounding text calls for a float3 or float2. Context is judged from the bytes on either side
 * of a candidate: an assignment to an array element, a multiplication by a float2, an addition to
 * a coordinate variable or a float3 constructor nearby. Candidates already followed by "." are
 * left alone, which keeps successive steps from swizzling the same value twice. All edits go into
 * a copy, with the search resuming behind the inserted text.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_declared_names.h"
#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// `w` must not exceed the length of `s`, because compare throws beyond it; skipSpaces keeps within
// that bound.
bool texsizeHalf(std::string_view s, size_t w) {
    return s.compare(w, 10, "texsize.zw") == 0 || s.compare(w, 10, "texsize.xy") == 0;
}

}  // namespace

std::string ShaderTranslatorOld::fixGetPixelToFloat3(const std::string& text) {
    std::string out = text;
    for (std::string_view name : {"GetPixel(", "GP(", "GB("}) {
        size_t pos = 0;
        size_t p;
        while ((p = out.find(name, pos)) != npos) {
            pos = p + name.size();
            if (identBefore(out, p)) continue;
            if (p + name.size() >= out.size()) continue;
            size_t close = matchParen(out, p + name.size() - 1);
            if (close == npos) continue;
            size_t c = close + 1;
            pos = c;
            if (c < out.size() && out[c] == '.') continue;
            size_t k = p;
            while (k > 0 && out[k - 1] == ' ') --k;
            // Two bytes are needed before the call for the test below, and k - 2 must not wrap.
            if (k == 0 || k - 1 == 0) continue;
            // Only a direct assignment to an indexed element qualifies, with "]" touching the "=":
            // "buf[0]= GetPixel(uv);" becomes "buf[0]= GetPixel(uv).xyz;".
            if (out[k - 1] == '=' && out[k - 2] == ']') {
                out.insert(c, ".xyz");
                pos = c + 4;
            }
        }
    }
    return out;
}

std::string ShaderTranslatorOld::fixTextureSampleTimesFloat2(const std::string& text) {
    std::string out = text;
    for (std::string_view pattern : {"sampleTexture(", ".sample("}) {
        size_t pos = 0;
        size_t o;
        while ((o = out.find(pattern, pos)) != npos) {
            const size_t g = o + pattern.size();
            pos = g;
            size_t close = matchParen(out, g - 1);
            if (close == npos) continue;
            const size_t c = close + 1;
            pos = c;
            if (c < out.size() && out[c] == '.') continue;
            size_t q = skipSpaces(out, c);
            // The read may be the last thing inside a pair of parentheses, as in
            // "(sampleTexture(s, uv)) * float2(2, 2)", so the operator is looked for behind that
            // ")" too.
            if (q < out.size() && out[q] == ')') {
                if (o > 3) {
                    size_t j = npos;
                    if (pattern == "sampleTexture(") {
                        j = o;
                    } else {
                        // A ".sample(" match begins after its object, so walk goes back to where
                        // that expression starts; only there can a wrapper's "(" be found.
                        size_t walk = o;
                        while (walk > 0 && out[walk - 1] != '\n' && out[walk - 1] != '(' &&
                               out[walk - 1] != ';') {
                            --walk;
                        }
                        if (walk > 3) j = walk;
                    }
                    if (j != npos) {
                        std::string_view before = std::string_view(out).substr(j - 4, 4);
                        // The explicit _f2, _f3 or _f4 wrapper already fixes the width, so the
                        // read inside it is left alone.
                        if (before == "_f2(" || before == "_f3(" || before == "_f4(") continue;
                    }
                }
                q = skipSpaces(out, q + 1);
            }
            bool insert = false;
            if (q < out.size() && out[q] == '*') {
                size_t w = skipSpaces(out, q + 1);
                insert = out.compare(w, 7, "float2(") == 0 || out.compare(w, 7, "float2 ") == 0 ||
                         texsizeHalf(out, w);
            }
            if (!insert) {
                // Next case: the read is the first term of a parenthesised sum and the whole sum
                // is scaled, as in "(sampleTexture(s, uv) - 0.5) * texsize.zw". The read needs
                // ".xy" although the "*" is not next to it.
                size_t before = o;
                while (before > 0 && out[before - 1] == ' ') --before;
                size_t after = skipSpaces(out, c);
                if (before > 0 && out[before - 1] == '(' && after < out.size() &&
                    (out[after] == '+' || out[after] == '-')) {
                    // Depth starts at 1 for the group's "(" in front of the read, so the ")" that
                    // brings it to 0 closes the group.
                    long depth = 1;
                    size_t groupClose = npos;
                    for (size_t i = c; i < out.size(); ++i) {
                        if (out[i] == '(') ++depth;
                        if (out[i] == ')' && --depth == 0) {
                            groupClose = i;
                            break;
                        }
                    }
                    if (groupClose != npos) {
                        size_t star = skipSpaces(out, groupClose + 1);
                        if (star < out.size() && out[star] == '*') {
                            size_t w = skipSpaces(out, star + 1);
                            insert = (out.size() - w >= 10 && texsizeHalf(out, w)) ||
                                     (out.size() - w >= 7 && out.compare(w, 7, "float2(") == 0);
                        }
                    }
                }
            }
            // Last case: the read is added to a coordinate variable. Walking back over blanks and
            // opening parentheses leads to the "+=", if there is one.
            if (!insert && o > 0) {
                size_t k = o;
                while (k > 0 && (out[k - 1] == '\t' || out[k - 1] == ' ' || out[k - 1] == '(')) --k;
                if (k == 0) continue;
                // One factor written directly against the "*" may come first, so "uv +=
                // 0.1*sampleTexture(s, p)" is recognised and its read gets ".xy".
                if (out[k - 1] == '*') {
                    --k;
                    while (k > 0 && (isIdent(out[k - 1]) || out[k - 1] == '.')) --k;
                    while (k > 0 && out[k - 1] == ' ') --k;
                    if (k == 0) continue;
                }
                if (k >= 2 && out[k - 2] == '+' && out[k - 1] == '=') {
                    size_t t = k - 2;
                    while (t > 0 && out[t - 1] == ' ') --t;
                    // The whole identifier before "+=" is compared, so a longer name such as
                    // "my_uv" does not pass for "uv".
                    size_t start = identStart(out, t);
                    std::string_view target = std::string_view(out).substr(start, t - start);
                    insert = target == "p" || target == "uv" || target == "uv2" ||
                             target == "uv3" || target == "uv4";
                }
            }
            if (insert) {
                out.insert(c, ".xy");
                pos = c + 3;
            }
        }
    }
    return out;
}

std::string ShaderTranslatorOld::fixFloat4TimesFloat3Constructor(const std::string& text,
                                                                 const std::string& context) {
    // Float4 names are gathered from both texts, but only `text` is edited.
    const std::string decls = context + "\n" + text;
    const std::vector<std::string> names =
        collectDeclaredNames(decls, {.type = "float4", .refused = {"ret"}});

    std::string out = text;
    // Phase 1: a float4 in front of a float3 constructor.
    for (const std::string& f : names) {
        size_t pos = 0;
        size_t at;
        while ((at = out.find(f, pos)) != npos) {
            const size_t end = at + f.size();
            pos = end;
            if (!cleanEdges(out, at, f.size())) continue;
            if (end < out.size() && out[end] == '.') continue;
            size_t k = skipSpaces(out, end);
            if (k >= out.size() || !isArithmetic(out[k])) continue;
            size_t w = skipSpaces(out, k + 1);
            // Both spellings of the constructor are accepted, and any of the four arithmetic
            // operators may join it: "c * float3(1, 0, 0)" becomes "c.xyz * float3(1, 0, 0)".
            if (out.compare(w, 7, "float3(") == 0 || out.compare(w, 8, "float3 (") == 0) {
                out.insert(end, ".xyz");
                pos = end + 4;
            }
        }
    }
    // Phase 2: a float4 after a float3 constructor.
    for (const std::string& f : names) {
        size_t pos = 0;
        size_t at;
        while ((at = out.find(f, pos)) != npos) {
            const size_t end = at + f.size();
            pos = end;
            if (!cleanEdges(out, at, f.size())) continue;
            // This also skips names that phase 1 has just given ".xyz", such as one standing
            // between two constructors.
            if (end < out.size() && out[end] == '.') continue;
            size_t k = at;
            while (k > 0 && out[k - 1] == ' ') --k;
            if (k == 0 || !isArithmetic(out[k - 1])) continue;
            k -= 1;
            while (k > 0 && out[k - 1] == ' ') --k;
            if (k == 0 || out[k - 1] != ')' || k - 1 < 2) continue;
            // From the ")" before the operator the scan goes back to its "(", and "float3" must
            // touch that parenthesis. "float3(1, 0, 0) * c" becomes "float3(1, 0, 0) * c.xyz",
            // while "(a + b) * c" is not changed.
            size_t open = matchBackward(out, k - 1);
            if (open != npos && open > 5 && out.compare(open - 6, 6, "float3") == 0) {
                out.insert(end, ".xyz");
                pos = end + 4;
            }
        }
    }
    // Phase 3: samples earlier in a statement that builds a float3.
    static constexpr std::array<std::string_view, 5> kTexFuncs = {
        "sampleTexture", "GetPixel", "GetBlur1", "GetBlur2", "GetBlur3"};
    size_t pos = 0;
    size_t p;
    while ((p = out.find("float3(", pos)) != npos) {
        pos = p + 7;
        if (p == 0 || identBefore(out, p)) continue;
        // The statement is taken to begin behind the last ";" before the constructor, or at the
        // start of the text.
        size_t semi = out.rfind(';', p - 1);
        const size_t s = semi == npos ? 0 : semi + 1;
        bool inserted = false;
        for (std::string_view t : kTexFuncs) {
            size_t q = s;
            size_t at;
            while (!inserted && (at = out.find(t, q)) != npos && at < p) {
                q = at + t.size();
                if (identBefore(out, at)) continue;
                size_t open = skipSpaces(out, at + t.size());
                // Requiring "(" behind the name and optional spaces keeps longer names such as
                // "sampleTextureLod" out.
                if (open >= out.size() || out[open] != '(') continue;
                size_t close = matchParen(out, open);
                const size_t e = close == npos ? out.size() : close + 1;
                q = e;
                if (e < out.size() && out[e] == '.') continue;
                // A "float4(" or "float2(" between the read and the constructor suggests the read
                // belongs to an expression of another width, so it is passed over.
                bool vectorBetween = false;
                for (size_t i = e; i < p && !vectorBetween; ++i) {
                    vectorBetween =
                        out.compare(i, 7, "float4(") == 0 || out.compare(i, 7, "float2(") == 0;
                }
                if (vectorBetween) continue;
                out.insert(e, ".xyz");
                // Only one read is changed per round. When the constructor lies behind the
                // insertion, the search finds it again and the next bare read gets its turn; reads
                // already done are skipped by their ".", so the rounds come to an end.
                pos = e + 4;
                inserted = true;
            }
            if (inserted) break;
        }
    }
    return out;
}

}  // namespace visualizer
