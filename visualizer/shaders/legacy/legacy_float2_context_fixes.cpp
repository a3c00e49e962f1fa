/*
 * Adds .xy to float3 values that stand where shader text expects a float2. Both passes work on
 * characters, not on a syntax tree: they collect declared names from the context and the text
 * together, find the statement around an occurrence by its semicolons, and judge the wanted width
 * from the statement's target and the neighbouring operands. One pass treats float3 names, the
 * other float3( constructor calls. The helpers return offsets into the string being edited, and an
 * insertion shifts everything behind it, so an offset must be taken anew or lie before the
 * insertion point.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_declared_names.h"
#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// After the last ";" before p (0 when none), moved over spaces and newlines, not beyond p.
size_t statementStart(std::string_view s, size_t p) {
    // With p at 0, p - 1 would wrap round to the largest size_t and rfind would search the whole
    // string.
    size_t semi = p == 0 ? npos : s.rfind(';', p - 1);
    size_t start = semi == npos ? 0 : semi + 1;
    while (start < p && (s[start] == ' ' || s[start] == '\n')) ++start;
    return start;
}

// Walks back from `from` (exclusive) down to `floor` for the innermost unclosed "(".
size_t unclosedOpenBefore(std::string_view s, size_t from, size_t floor) {
    // i stays one past the character it tests, so the loop can run down to floor 0 without an
    // unsigned wrap. Reading "f(g(x), v" back from v, the ")" raises level to 1, the "(" of g
    // lowers it to 0, and the "(" of f is returned as offset 1.
    long level = 0;
    for (size_t i = from; i > floor; --i) {
        char c = s[i - 1];
        if (c == ')') {
            ++level;
        } else if (c == '(') {
            if (level == 0) return i - 1;
            --level;
        }
    }
    return npos;
}

// std::unique removes just adjacent duplicates, so the sort has to come first; the binary search
// over the float2 names relies on the same order.
void sortUnique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A name whose innermost enclosing call is one of these takes the width of the float2 target. A
// name inside a call that is not listed is left to the context search.
constexpr std::array<std::string_view, 19> kWidthKeepingCalls = {
    "_f2",    "_f1",  "_f3",       "_f4", "fract", "saturate", "sat",    "_abs",   "_max",  "_min",
    "_clamp", "_mix", "normalize", "sin", "cos",   "exp",      "float2", "float3", "float4"};

// Whether some float2 name stands as an additive neighbour of [a, b) at the nesting level of
// the enclosing groups, up to six levels out.
bool additiveFloat2Neighbour(std::string_view s, size_t a, size_t b,
                             const std::vector<std::string>& float2Names) {
    // spanBegin and spanEnd bound the operand under test, and each round without a match widens
    // them to the enclosing group, parentheses included. For v in "uv + (k * v)", round 0 finds no
    // float2 name inside the parentheses; round 1 takes "(k * v)" as the operand, sees uv with a +
    // between them and returns true.
    size_t spanBegin = a;
    size_t spanEnd = b;
    size_t left = a;
    size_t rightStart = b;
    for (int level = 0; level < 6; ++level) {
        size_t groupOpen = npos;
        {
            long depth = 0;
            for (size_t i = left; i > 0; --i) {
                char c = s[i - 1];
                // Stopping here leaves groupOpen at npos, which makes the whole statement the
                // region to search.
                if (c == ';') break;
                if (c == ')') {
                    ++depth;
                } else if (c == '(') {
                    if (depth == 0) {
                        groupOpen = i - 1;
                        break;
                    }
                    --depth;
                }
            }
        }
        size_t regionBegin;
        size_t regionEnd;
        const bool statementLevel = groupOpen == npos;
        if (!statementLevel) {
            if (rightStart >= s.size()) return false;
            size_t close = npos;
            long depth = 0;
            for (size_t i = rightStart; i < s.size(); ++i) {
                char c = s[i];
                // A semicolon before the closing parenthesis means the group spans several
                // statements, as a for header does, so no answer is drawn from it.
                if (c == ';') return false;
                if (c == '(') {
                    ++depth;
                } else if (c == ')') {
                    if (depth == 0) {
                        close = i;
                        break;
                    }
                    --depth;
                }
            }
            if (close == npos) return false;
            regionBegin = groupOpen + 1;
            regionEnd = close;
        } else {
            // The region reaches from one semicolon to the next, or to the ends of the text where
            // there is none.
            size_t semi = left == 0 ? npos : s.rfind(';', left - 1);
            regionBegin = semi == npos ? 0 : semi + 1;
            size_t next = s.find(';', rightStart);
            regionEnd = next == npos ? s.size() : next;
        }
        for (const std::string& w : float2Names) {
            for (size_t at = s.find(w, regionBegin); at != npos && at < regionEnd;
                 at = s.find(w, at + 1)) {
                if (!cleanEdges(s, at, w.size())) continue;
                size_t wEnd = at + w.size();
                // A name followed by a dot selects components, so its declared width says nothing
                // about this operand.
                if (wEnd < s.size() && s[wEnd] == '.') continue;
                // Depth is counted from the start of the region, so a name inside a nested group,
                // such as uv in "length(uv) + v", is not a neighbour.
                long depth = 0;
                for (size_t i = regionBegin; i < at; ++i) {
                    if (s[i] == '(') ++depth;
                    if (s[i] == ')') --depth;
                }
                if (depth != 0) continue;
                size_t from;
                size_t to;
                if (wEnd <= spanBegin) {
                    from = wEnd;
                    to = spanBegin;
                } else if (at >= spanEnd) {
                    from = spanEnd;
                    to = at;
                } else {
                    // The name lies inside the operand itself, so there is no gap between the two
                    // to examine.
                    continue;
                }
                // Just a + or - outside parentheses counts. The gap in "uv * v" holds a * alone
                // and gives no match here; products are handled by the operand tests of the
                // caller.
                long lv = 0;
                for (size_t i = from; i < to; ++i) {
                    char c = s[i];
                    if (c == ')') --lv;
                    if (c == '(') ++lv;
                    if (lv == 0 && (c == '+' || c == '-')) return true;
                }
            }
        }
        if (statementLevel) return false;
        spanBegin = groupOpen;
        spanEnd = regionEnd + 1;
        left = groupOpen;
        rightStart = regionEnd + 1;
    }
    return false;
}

}  // namespace

// Tries each occurrence of a float3 name against its right operand, then its left one, then the
// target of its statement, and last against additive neighbours in the enclosing groups. With v
// declared float3, "float2 d = uv * v;" passes the left operand test and becomes "float2 d = uv *
// v.xy;".
std::string ShaderTranslatorOld::fixFloat3InFloat2Arithmetic(const std::string& text,
                                                             const std::string& context) {
    // Declarations may stand in either string, so both are searched; the result is built from text
    // alone.
    const std::string decls = context + "\n" + text;
    std::vector<std::string> float3Names = collectDeclaredNames(decls, typedScan("float3"));
    sortUnique(float3Names);
    std::vector<std::string> float2Names = collectDeclaredNames(decls, typedScan("float2"));
    // These two count as float2 even when no declaration of them is found.
    float2Names.emplace_back("uv");
    float2Names.emplace_back("uv_orig");
    sortUnique(float2Names);
    // A name declared float3 in one place and float2 in another cannot be told apart by a search
    // for its name, so it is left out.
    std::vector<std::string> only;
    for (const std::string& n : float3Names) {
        if (!std::binary_search(float2Names.begin(), float2Names.end(), n)) only.push_back(n);
    }
    if (float3Names.empty() || only.empty()) return text;

    std::string out = text;
    // "c = ..." and "c *= ..." make a float3 target, while the comparison "c == ..." does not. A
    // longer name such as c2 fails because its 2 is neither = nor an operator, so no separate edge
    // test is needed.
    auto isFloat3Statement = [&](size_t p) {
        size_t s = statementStart(out, p);
        if (out.compare(s, 7, "float3 ") == 0) return true;
        for (const std::string& n : only) {
            if (out.compare(s, n.size(), n) != 0) continue;
            size_t i = skipSpaces(out, s + n.size());
            if (i < out.size() && out[i] == '=' && i + 1 < out.size() && out[i + 1] != '=') {
                return true;
            }
            if (i + 1 < out.size() && out[i + 1] == '=' && isArithmetic(out[i])) return true;
        }
        return false;
    };
    // Tests the right edge alone, because the caller passes an offset just behind an operator and
    // its spaces.
    auto float2NameAt = [&](size_t w) {
        for (const std::string& n : float2Names) {
            if (out.compare(w, n.size(), n) == 0 && !identAt(out, w + n.size())) return true;
        }
        return false;
    };
    // e is one past the end of the operand. The left edge is tested so that myuv is not taken for
    // uv, and the length test keeps the subtraction from wrapping.
    auto float2NameEndingAt = [&](size_t e) {
        for (const std::string& n : float2Names) {
            if (e >= n.size() && out.compare(e - n.size(), n.size(), n) == 0 &&
                !identBefore(out, e - n.size())) {
                return true;
            }
        }
        return false;
    };

    for (const std::string& v : only) {
        size_t pos = 0;
        size_t a;
        while ((a = out.find(v, pos)) != npos) {
            const size_t b = a + v.size();
            pos = b;
            if (!cleanEdges(out, a, v.size())) continue;
            // A name that already selects components stays as it is, which also keeps a second .xy
            // from being added.
            if (b < out.size() && out[b] == '.') continue;
            {
                // The type directly before the name marks a declaration and not a use.
                size_t q = a;
                while (q > 0 && out[q - 1] == ' ') --q;
                if (q >= 6 && out.compare(q - 6, 6, "float3") == 0) continue;
            }
            if (lineCommentBefore(out, a)) continue;
            const size_t s = statementStart(out, a);
            // A name that opens the statement is taken as its target, not as an operand.
            if (a == s) continue;

            // Decides for this occurrence: 1 insert, 0 pass over, -1 go on with the rules.
            auto initialiserTest = [&](size_t f) -> int {
                // f is the offset just behind the assignment operator. In "float2 d = v" no
                // parenthesis is open and the answer is 1. In "float2 d = dot(v, n)" the innermost
                // call is dot, which is not listed, so the answer is 0 and v stays whole unless
                // the context search finds a float2 neighbour.
                if (f >= a) return 1;
                size_t o = unclosedOpenBefore(out, a, f);
                if (o == npos) return 1;
                size_t k = o;
                while (k > 0 && out[k - 1] == ' ') --k;
                // A parenthesis without a name before it merely groups, so the width of the target
                // still applies.
                if (k == 0 || !isIdent(out[k - 1])) return 1;
                size_t nameBegin = identStart(out, k);
                std::string_view called = std::string_view(out).substr(nameBegin, k - nameBegin);
                for (std::string_view keep : kWidthKeepingCalls) {
                    if (called == keep) return 1;
                }
                return 0;  // to the context search
            };

            bool insert = false;
            bool decided = false;
            // A float3 target rules out the operand and target tests, yet the additive search
            // further down still runs: in "float3 c = sample(uv + v);" it finds uv beside v and
            // adds .xy.
            if (!isFloat3Statement(a)) {
                // Right operand.
                size_t k = skipSpaces(out, b);
                if (k < out.size() && isArithmetic(out[k])) {
                    size_t w = skipSpaces(out, k + 1);
                    if (float2NameAt(w) || out.compare(w, 7, "float2(") == 0) {
                        insert = decided = true;
                    }
                }
                // Left operand.
                if (!decided) {
                    size_t q = a;
                    while (q > 0 && out[q - 1] == ' ') --q;
                    if (q > 0 && isArithmetic(out[q - 1])) {
                        size_t e = q - 1;
                        while (e > 0 && out[e - 1] == ' ') --e;
                        if (float2NameEndingAt(e)) {
                            insert = decided = true;
                        } else if (e >= 1 && out[e - 1] == ')' && e - 1 >= 2) {
                            // The left operand ends in a parenthesis, so its opening one is looked
                            // up; "float2(1, 2) * v" qualifies. The test o > 5 keeps o - 6 from
                            // wrapping.
                            size_t o = matchBackward(out, e - 1);
                            if (o != npos && o > 5 && out.compare(o - 6, 6, "float2") == 0) {
                                insert = decided = true;
                            }
                        }
                    }
                }
                // float2 declaration, else float2 assignment: each ends in the initialiser
                // test, which inserts or hands over to the context search.
                bool tested = false;
                if (!decided && out.compare(s, 7, "float2 ") == 0) {
                    size_t eq = out.find('=', s + 7);
                    // The = has to stand before the occurrence, otherwise the name is not part of
                    // the initialiser.
                    if (eq != npos && eq < a) {
                        tested = true;
                        insert = initialiserTest(eq + 1) == 1;
                    }
                }
                // The first float2 name that opens the statement with an assignment settles the
                // matter. k2 + 1 and k2 + 2 are the offsets just behind = and behind a compound
                // operator such as +=.
                for (size_t i = 0; !decided && !tested && i < float2Names.size(); ++i) {
                    const std::string& w = float2Names[i];
                    if (out.compare(s, w.size(), w) != 0) continue;
                    size_t after = s + w.size();
                    if (after < out.size() && (isIdent(out[after]) || out[after] == '.')) continue;
                    size_t k2 = skipSpaces(out, after);
                    if (k2 < out.size() && out[k2] == '=' && k2 + 1 < out.size() &&
                        out[k2 + 1] != '=' && k2 + 1 < a) {
                        tested = true;
                        insert = initialiserTest(k2 + 1) == 1;
                    } else if (k2 + 1 < out.size() && out[k2 + 1] == '=' && isArithmetic(out[k2]) &&
                               k2 + 2 < a) {
                        tested = true;
                        insert = initialiserTest(k2 + 2) == 1;
                    }
                }
            }
            // This runs whenever the rules above gave no insertion, including when the initialiser
            // test answered 0.
            if (!insert) insert = additiveFloat2Neighbour(out, a, b, float2Names);
            if (insert) {
                // The insertion lies behind a and s, and pos steps over the three new characters.
                out.insert(b, ".xy");
                pos = b + 3;
            }
        }
    }
    return out;
}

// Adds .xy behind a float3( call when its statement declares or assigns a float2, or when its left
// operand is a float2 name or a two-component selection. "float2 d = float3(1, 2, 3);" becomes
// "float2 d = float3(1, 2, 3).xy;".
std::string ShaderTranslatorOld::fixFloat3ConstructorInFloat2Context(const std::string& text,
                                                                     const std::string& context) {
    const std::string decls = context + "\n" + text;
    std::vector<std::string> float2Names =
        collectDeclaredNames(decls, {.type = "float2",
                                     .everyDeclarator = false,
                                     .shortest = 2,
                                     .refused = {"const", "float2"}});
    float2Names.emplace_back("uv");
    float2Names.emplace_back("uv_orig");

    std::string out = text;
    size_t pos = 0;
    size_t p;
    while ((p = out.find("float3(", pos)) != npos) {
        pos = p + 7;
        if (identBefore(out, p)) continue;
        if (p + 7 >= out.size()) continue;
        size_t c = matchParen(out, p + 6);
        if (c == npos) continue;
        if (out.compare(c + 1, 3, ".xy") == 0) {
            pos = c + 4;
            continue;
        }
        // The search goes on behind the closing parenthesis, so constructors nested in the
        // arguments are not judged by the outer statement's target.
        pos = c + 1;
        if (c + 1 < out.size() && out[c + 1] == '.') continue;
        const size_t s = statementStart(out, p);
        bool insert = false;
        if (out.compare(s, 7, "float2 ") == 0) {
            size_t eq = out.find('=', s + 7);
            insert = eq != npos && eq < p;
        }
        for (size_t i = 0; !insert && i < float2Names.size(); ++i) {
            const std::string& w = float2Names[i];
            if (out.compare(s, w.size(), w) != 0) continue;
            size_t after = s + w.size();
            if (after < out.size() && (isIdent(out[after]) || out[after] == '.')) continue;
            size_t k = skipSpaces(out, after);
            if (k < out.size() && out[k] == '=' && k + 1 < out.size() && out[k + 1] != '=' &&
                k < p) {
                insert = true;
            } else if (k + 1 < out.size() && out[k + 1] == '=' && isArithmetic(out[k]) && k < p) {
                insert = true;
            }
        }
        if (!insert) {
            size_t q = p;
            while (q > 0 && out[q - 1] == ' ') --q;
            if (q > 0 && isArithmetic(out[q - 1])) {
                size_t e = q - 1;
                while (e > 0 && out[e - 1] == ' ') --e;
                for (const std::string& w : float2Names) {
                    if (e >= w.size() && out.compare(e - w.size(), w.size(), w) == 0 &&
                        !identBefore(out, e - w.size())) {
                        insert = true;
                    }
                }
                if (!insert && e >= 3) {
                    // The dot must be third from the end, so ".xyz", whose last three characters
                    // are "xyz", is not taken for a two-component selection.
                    std::string_view sw = std::string_view(out).substr(e - 3, 3);
                    insert =
                        sw == ".xy" || sw == ".yx" || sw == ".xz" || sw == ".yz" || sw == ".zw";
                }
            }
        }
        if (insert) {
            out.insert(c + 1, ".xy");
            pos = c + 4;
        }
    }
    return out;
}

}  // namespace visualizer
