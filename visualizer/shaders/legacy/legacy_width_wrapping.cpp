/*
 * Wraps the right-hand sides of declarations and assignments in the conversions _f1, _f2 and _f3,
 * because HLSL silently cuts a wide vector down to a narrower target and Metal does not. Each pass
 * searches a copy of the text for its targets, cuts out the value up to the end of the statement
 * and replaces it in place, then resumes behind the new text so that nothing is wrapped twice in
 * one sweep. Initialisers are handled first, then later assignments to the declared names, then
 * assignments to single components. No types are computed: width is judged from known names,
 * sampling calls and declarations found by text search. The component pass makes no such judgement
 * and wraps whatever is assigned.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// Searched as plain substrings by wrapFloat3Inits, so a longer identifier that contains one of
// these names counts as well.
constexpr std::array<std::string_view, 10> kFloat4Builtins = {
    "rand_frame",    "rand_preset", "roam_cos", "roam_sin", "slow_roam_cos",
    "slow_roam_sin", "_c0",         "_c1",      "_c2",      "_c3"};

// Each entry ends in its opening parenthesis; hasUnreducedSample relies on that to find the
// argument list from the match position.
constexpr std::array<std::string_view, 4> kSamplingCalls = {"sampleTexture(", ".sample(",
                                                            "GetPixel(", "sampleTexture3D("};

// Calls whose result width follows from their arguments or their name.
constexpr std::array<std::string_view, 28> kKnownCalls = {
    "float", "float2", "float3", "float4", "int", "int2", "int3",   "int4", "half",  "half2",
    "half3", "half4",  "_f1",    "_f2",    "_f3", "_f4",  "abs",    "_abs", "fract", "saturate",
    "sin",   "cos",    "max",    "_max",   "min", "_min", "_clamp", "_mix"};

constexpr std::array<std::string_view, 5> kVarDeclTypes = {"float4", "float3", "float2", "float1",
                                                           "float"};

// Tells a comma that separates declarators or values from one inside a call or an index: "a, b"
// gives true, "max(a, b)" gives false. Braces are not counted.
bool hasTopLevelComma(std::string_view s) {
    long depth = 0;
    for (char c : s) {
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0) return true;
    }
    return false;
}

std::string leftTrimSpaces(std::string_view s) {
    size_t b = skipSpaces(s, 0);
    return std::string(s.substr(b));
}

// True when L already starts with a conversion of the target width.
bool alreadyConverted(std::string_view l, const std::string& wrapper, const std::string& type) {
    if (startsWith(l, wrapper + "(")) return true;
    // A conversion of any width from _f1 to _f4 counts, not just the wanted one. Only the start of
    // the value is looked at, so "_f2(a) * b" counts as converted too.
    if (l.size() >= 4 && l[0] == '_' && l[1] == 'f' && l[2] >= '1' && l[2] <= '4' && l[3] == '(') {
        return true;
    }
    return startsWith(l, type + "(");
}

// A sampling call in `t` whose result is not reduced to a single component.
bool hasUnreducedSample(std::string_view t) {
    for (std::string_view call : kSamplingCalls) {
        size_t pos = 0;
        while ((pos = t.find(call, pos)) != std::string_view::npos) {
            size_t open = t.find('(', pos);
            size_t close = matchParen(t, open);
            // With no closing parenthesis, or no "." directly behind it, the full vector is in
            // use.
            if (close == npos || close + 1 >= t.size() || t[close + 1] != '.') return true;
            size_t letters = close + 2;
            while (letters < t.size() && isAlpha(t[letters])) ++letters;
            // Exactly one letter after the dot means a scalar. "sampleTexture(texMain, uv).x" has
            // one, so the search goes on; ".xyz" has three and gives true.
            if (letters - (close + 2) != 1) return true;
            pos = close + 1;
        }
    }
    return false;
}

// True when L calls a name outside kKnownCalls (the first such call decides).
bool callsUnknownName(std::string_view l) {
    // Starts at 1 because a parenthesis at position 0 has no name in front of it.
    for (size_t i = 1; i < l.size(); ++i) {
        if (l[i] != '(') continue;
        size_t k = i;
        while (k > 0 && l[k - 1] == ' ') --k;
        // A parenthesis with no identifier before it only groups, as in "2 * (a + b)", and is
        // passed over. Spaces between name and parenthesis are allowed, so "sin (x)" is still
        // recognised as "sin".
        if (k == 0 || !isIdent(l[k - 1])) continue;
        size_t start = identStart(l, k);
        std::string_view called = l.substr(start, k - start);
        bool known = false;
        for (std::string_view name : kKnownCalls) known = known || name == called;
        if (!known) return true;
    }
    return false;
}

// Reads the declarator list after a declaration pattern that ends at `pos`, appending names;
// returns where the list ended.
size_t readDeclarators(const std::string& s, size_t pos, const std::string& type, bool countBraces,
                       std::vector<std::string>& names) {
    // One round per declarator. "float a = max(1, 2), b;" yields "a", skips the initialiser up to
    // the comma outside the call, then yields "b" and stops at the semicolon.
    while (true) {
        pos = skipBlanks(s, pos);
        size_t e = identEnd(s, pos);
        std::string name = s.substr(pos, e - pos);
        // The filter keeps a repeated type, as in the parameter list "float a, float b", from
        // being collected as if it were a variable.
        if (!name.empty() && name != type && name != "const") names.push_back(name);
        pos = skipBlanks(s, e);
        if (pos >= s.size()) return pos;
        if (s[pos] == ',') {
            ++pos;
            continue;
        }
        if (s[pos] != '=') return pos;
        long depth = 0;
        size_t i = pos + 1;
        for (; i < s.size(); ++i) {
            char c = s[i];
            // With countBraces set, commas and semicolons inside braces belong to the initialiser.
            // In "float2 k = {1, 2}, j;" the comma after 1 is then skipped and the one after the
            // brace leads on to "j".
            if (c == '(' || c == '[' || (countBraces && c == '{')) ++depth;
            if (c == ')' || c == ']' || (countBraces && c == '}')) --depth;
            if (depth == 0 && (c == ',' || c == ';')) break;
        }
        // An initialiser that never ends returns the text size, so the caller's next search finds
        // nothing and its loop stops.
        if (i >= s.size()) return i;
        if (s[i] == ';') return i + 1;
        pos = i + 1;
    }
}

// Finds "=" (not "==") after the declared name; returns the "=" position or npos, and sets
// `endsText` when the "=" is the text's last byte.
size_t initialiserEquals(const std::string& s, size_t nameEnd, bool& endsText) {
    endsText = false;
    size_t k = skipSpaces(s, nameEnd);
    if (k >= s.size() || s[k] != '=') return npos;
    // An "=" with nothing behind it is reported apart from "no initialiser", because the callers
    // then stop altogether instead of moving on.
    if (k + 1 >= s.size()) {
        endsText = true;
        return npos;
    }
    if (s[k + 1] == '=') return npos;
    return k;
}

}  // namespace

// Targets float3 initialisers that may hold a float4. "float3 c = ret * 2;" becomes "float3 c =
// _f3( ret * 2);", the space after the parenthesis being the one that followed the "=".
std::string ShaderTranslatorOld::wrapFloat3Inits(const std::string& text) {
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find("float3 ", p)) != npos) {
        // Steps past the 7 characters of "float3 " at once, so every early continue below still
        // makes progress.
        p = m + 7;
        if (!cleanLeft(out, m)) continue;
        size_t nameBegin = skipSpaces(out, m + 7);
        if (nameBegin >= out.size()) continue;
        size_t nameEnd = identEnd(out, nameBegin);
        if (nameEnd == nameBegin) continue;
        bool endsText = false;
        size_t eq = initialiserEquals(out, nameEnd, endsText);
        if (endsText) return out;
        if (eq == npos) continue;
        size_t e = statementEnd(out, eq + 1);
        // An unterminated statement ends the pass; wraps made earlier in the text are kept.
        if (e == npos) return out;
        const std::string init = out.substr(eq + 1, e - eq - 1);
        // First gate: without known float4 content or " ret" the value is left alone. The value is
        // not trimmed here, so the blank after "=" is what lets a leading "ret" match.
        if (!containsKnownFloat4(init) && !contains(init, " ret")) {
            p = e + 1;
            continue;
        }
        const std::string t = trimSpaces(init);
        bool wrap = false;
        // Second gate: the value must also name a float4 built-in, use ret, or sample a texture
        // without reducing the result to one component. A value whose samples all end in something
        // like ".x" is therefore left as it is.
        for (std::string_view name : kFloat4Builtins) wrap = wrap || contains(t, name);
        wrap = wrap || contains(init, " ret") || contains(init, "(ret") || contains(init, "-ret");
        wrap = wrap || hasUnreducedSample(t);
        if (!wrap) {
            p = e + 1;
            continue;
        }
        const std::string wrapped = " _f3(" + init + ")";
        out.replace(eq + 1, init.size(), wrapped);
        // Lands just behind the semicolon. In the example above the "=" is at 9 and the new text
        // is 14 characters long, so the semicolon sits at 24 and the search resumes at 25.
        p = eq + 1 + wrapped.size() + 1;
    }
    return out;
}

std::string ShaderTranslatorOld::wrapFloatNInits(const std::string& text,
                                                 const std::string& typeName,
                                                 const std::string& wrapper) {
    // The trailing space is part of the pattern, so a search for "float" does not stop at "float2
    // x".
    const std::string pattern = typeName + " ";
    std::string out = text;
    size_t p = 0;
    size_t m;
    while ((m = out.find(pattern, p)) != npos) {
        p = m + pattern.size();
        if (!cleanLeft(out, m)) continue;
        size_t nameBegin = skipSpaces(out, p);
        if (nameBegin >= out.size()) continue;
        size_t nameEnd = identEnd(out, nameBegin);
        if (nameEnd == nameBegin) continue;
        bool endsText = false;
        size_t eq = initialiserEquals(out, nameEnd, endsText);
        if (endsText) return out;
        if (eq == npos) continue;
        size_t e = statementEnd(out, eq + 1);
        if (e == npos) return out;
        const std::string init = out.substr(eq + 1, e - eq - 1);
        const std::string l = leftTrimSpaces(init);
        // Leaves values alone that already begin with a conversion, so running the pass over its
        // own output adds no second layer.
        if (alreadyConverted(l, wrapper, typeName)) {
            p = e + 1;
            continue;
        }
        // The tests widen as the target narrows. Known vectors and " ret" count for every wrapper,
        // variables declared as vectors only for _f1, and calls to names outside kKnownCalls for
        // _f1 and _f2, since their width cannot be told. The call test does not apply to a value
        // with a top-level comma, such as "foo(x), b = 1".
        bool wrap = containsKnownFloat4(init) || containsKnownVector(init) ||
                    contains(init, " ret") ||
                    (wrapper == "_f1" && exprContainsDeclaredVector(out, init)) ||
                    ((wrapper == "_f1" || wrapper == "_f2") && !l.empty() && !hasTopLevelComma(l) &&
                     callsUnknownName(l));
        if (!wrap) {
            p = e + 1;
            continue;
        }
        const std::string wrapped = " " + wrapper + "(" + init + ")";
        out.replace(eq + 1, init.size(), wrapped);
        p = eq + 1 + wrapped.size() + 1;
    }
    return out;
}

// Works in two stages: collect the names declared with this type in either text, then visit each
// assignment to one of them and wrap the value if it looks too wide. The other text only supplies
// declarations and is never changed.
std::string ShaderTranslatorOld::wrapFloatNVarAssignments(const std::string& text,
                                                          const std::string& typeName,
                                                          const std::string& wrapper,
                                                          const std::string& other) {
    const std::string pattern = typeName + " ";
    std::vector<std::string> names;
    {
        size_t pos = 0;
        while ((pos = text.find(pattern, pos)) != npos) {
            if (!cleanLeft(text, pos)) {
                pos += pattern.size();
                continue;
            }
            pos = readDeclarators(text, pos + pattern.size(), typeName, false, names);
        }
    }
    if (!other.empty()) {
        long braces = 0;
        long parens = 0;
        size_t counted = 0;
        size_t pos = 0;
        while ((pos = other.find(pattern, pos)) != npos) {
            // The counters advance from the last match to this one, so each character is counted
            // once and braces and parens give the nesting at pos.
            for (; counted < pos; ++counted) {
                char c = other[counted];
                if (c == '{') ++braces;
                if (c == '}') --braces;
                if (c == '(') ++parens;
                if (c == ')') --parens;
            }
            // Only names at the top level of the other text are visible here. From "float a; auto
            // f = [&](float b) { float c; };" just "a" is taken: "b" is met with one open
            // parenthesis, "c" with one open brace.
            if (!cleanLeft(other, pos) || braces > 0 || parens > 0) {
                pos += pattern.size();
                continue;
            }
            pos = readDeclarators(other, pos + pattern.size(), typeName, true, names);
        }
    }
    if (names.empty()) return text;

    std::string out = text;
    // A name declared twice is listed twice. The second round finds the values already wrapped and
    // skips them through alreadyConverted.
    for (const std::string& name : names) {
        size_t p = 0;
        size_t m;
        while ((m = out.find(name, p)) != npos) {
            const size_t nameEnd = m + name.size();
            p = nameEnd;
            if (!cleanEdges(out, m, name.size())) continue;
            if (lineCommentBefore(out, m)) continue;
            // A vector type right before the name makes this a declaration, whose initialiser has
            // been dealt with elsewhere. "float2 " is 7 characters long, so no such type fits in
            // front of an earlier match. A plain float declaration is not caught here, and its
            // initialiser is treated like an assignment.
            if (m >= 7) {
                size_t q = m - 1;
                while (q > 0 && isBlank(out[q])) --q;
                size_t from = q >= 6 ? q - 6 : 0;
                std::string_view before = std::string_view(out).substr(from, q + 1 - from);
                if (contains(before, "float3") || contains(before, "float2") ||
                    contains(before, "float4")) {
                    continue;
                }
            }
            // An assignment to a component is not an assignment to the whole variable;
            // wrapScalarComponentAssignments takes care of single ones.
            if (nameEnd < out.size() && out[nameEnd] == '.') continue;
            size_t k = skipSpaces(out, nameEnd);
            size_t s;
            // For a compound assignment only the operand is wrapped: "x += v" becomes "x += _f1(
            // v)".
            if (k + 1 < out.size() && out[k + 1] == '=' &&
                (out[k] == '*' || out[k] == '+' || out[k] == '-' || out[k] == '/')) {
                s = k + 2;
            } else {
                if (k >= out.size() || out[k] != '=') continue;
                // "==" is a comparison and has nothing to wrap.
                if (k + 1 < out.size() && out[k + 1] == '=') {
                    p = k + 2;
                    continue;
                }
                s = k + 1;
            }
            // Without a complete statement there is nothing more to do for this name, but the
            // remaining names still get their turn.
            if (s >= out.size()) break;
            size_t e = statementEnd(out, s);
            if (e == npos) break;
            const std::string r = out.substr(s, e - s);
            std::string l = leftTrimSpaces(r);
            if (alreadyConverted(l, wrapper, typeName)) {
                p = e + 1;
                continue;
            }
            while (!l.empty() && l.back() == ' ') l.pop_back();
            if (l.size() >= 4 && (endsWith(l, ".xyz") || endsWith(l, ".rgb"))) {
                p = e + 1;
                continue;
            }
            // The same name may be declared with different types in different places, so the
            // closest declaration before the assignment decides, by position in the text and not
            // by scope. After "float3 c; float c;" an assignment to c is skipped in the float3 run
            // and handled in the float run.
            if (m > 0) {
                size_t nearest = npos;
                std::string_view nearestType;
                for (std::string_view d : kVarDeclTypes) {
                    const std::string decl = std::string(d) + " " + name;
                    size_t at = 0;
                    while ((at = out.find(decl, at)) != npos && at < m) {
                        if (cleanEdges(out, at, decl.size()) && (nearest == npos || at > nearest)) {
                            nearest = at;
                            nearestType = d;
                        }
                        at += 1;
                    }
                }
                auto sameType = [&](std::string_view d) {
                    auto norm = [](std::string_view t) {
                        return t == "float1" ? std::string_view("float") : t;
                    };
                    return norm(d) == norm(typeName);
                };
                // When no declaration is found, as for a name from the other text or a later one
                // in "float a, b", the assignment is still considered.
                if (nearest != npos && !sameType(nearestType)) {
                    p = e + 1;
                    continue;
                }
            }
            bool wrap =
                containsKnownFloat4(l) ||
                ((typeName == "float" || typeName == "float2") && containsKnownVector(l)) ||
                (wrapper == "_f1" && (exprContainsDeclaredVector(out, l) ||
                                      (!other.empty() && exprContainsDeclaredVector(other, l))));
            // For a float3 target only known float4 content leads to a wrap; float and float2
            // targets also react to known vectors. Variables declared as vectors, looked up in
            // both texts, matter for _f1 alone.
            if (!wrap) {
                p = e + 1;
                continue;
            }
            // The inner parentheses turn a top-level comma into the comma operator, so the
            // conversion receives one argument and not two.
            const std::string wrapped = hasTopLevelComma(r) ? " " + wrapper + "((" + r + "))"
                                                            : " " + wrapper + "(" + r + ")";
            out.replace(s, r.size(), wrapped);
            p = s + wrapped.size() + 1;
        }
    }
    return out;
}

// Wraps every value assigned to a single component, plain or compound, because the target is known
// to be a scalar: "uv.x = q;" becomes "uv.x = _f1(q);".
std::string ShaderTranslatorOld::wrapScalarComponentAssignments(const std::string& text) {
    static constexpr std::string_view kComponents = "xyzwrgba";
    std::string out = text;
    size_t p = 0;
    size_t d;
    while ((d = out.find('.', p)) != npos) {
        p = d + 1;
        // Demands an identifier directly before the dot, so a component of an indexed or
        // parenthesised expression, such as "a[0].x", is not touched.
        if (d == 0 || !isIdent(out[d - 1])) continue;
        if (d + 1 >= out.size()) return out;
        if (kComponents.find(out[d + 1]) == std::string_view::npos) continue;
        // A further identifier character means a longer swizzle or a member name, as in ".xy", and
        // not a single component.
        if (identAt(out, d + 2)) continue;
        size_t k = skipSpaces(out, d + 2);
        size_t f;
        if (k < out.size() && out[k] == '=' && !(k + 1 < out.size() && out[k + 1] == '=')) {
            f = k + 1;
        } else if (k + 1 < out.size() && out[k + 1] == '=' &&
                   (out[k] == '*' || out[k] == '+' || out[k] == '-' || out[k] == '/')) {
            f = k + 2;
        } else {
            continue;
        }
        size_t semi = npos;
        long depth = 0;
        // A closing parenthesis that was opened before the assignment takes depth below zero. In
        // "for (; i < 3; v.x += 1) y = 2;" the last semicolon is therefore not mistaken for the
        // end of the value.
        for (size_t i = f; i < out.size(); ++i) {
            char c = out[i];
            if (c == '(' || c == '[') ++depth;
            if (c == ')' || c == ']') --depth;
            if (c == ';' && depth == 0) {
                semi = i;
                break;
            }
        }
        if (semi == npos) continue;
        // An owned copy is needed, since the replace below changes the buffer the view points
        // into.
        const std::string t = trimSpaces(std::string_view(out).substr(f, semi - f));
        if (t.empty()) continue;
        if (startsWith(t, "_f1(")) {
            p = semi;
            continue;
        }
        const std::string wrapped = hasTopLevelComma(t) ? " _f1((" + t + "))" : " _f1(" + t + ")";
        out.replace(f, semi - f, wrapped);
        // Resumes at the semicolon, so dots inside the wrapped value are not examined as targets
        // of their own.
        p = f + wrapped.size();
    }
    return out;
}

}  // namespace visualizer
