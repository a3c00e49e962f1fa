/*
 * Rewrites shader source as plain text, without parsing it, so that mixed bool, float and float3
 * expressions get explicit types. One pass wraps a parenthesised comparison used as a number in a
 * constructor; the other two append .x where a float3 lands in a scalar assignment, sharing the
 * helpers that find the statement start and judge its target. The second argument of each pass is
 * read for declared names and never rewritten. Each pass edits a copy and resumes its search after
 * what it inserted.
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

// After the last ";" before u (0 when none), moved over blanks, newlines and braces, not past u.
size_t statementStartPastBraces(std::string_view s, size_t u) {
    size_t semi = u == 0 ? npos : s.rfind(';', u - 1);
    size_t start = semi == npos ? 0 : semi + 1;
    // With u at n in "} d = n", start moves from 0 over the brace and the blank to d at 2.
    while (start < u && (s[start] == ' ' || s[start] == '\t' || s[start] == '\n' ||
                         s[start] == '{' || s[start] == '}')) {
        ++start;
    }
    return start;
}

// The result must be sorted for the binary_search in assignsScalarBefore. With everyDeclarator
// false, "float3 a1, b1;" contributes a1 only.
std::vector<std::string> vectorNames(const std::string& scanned, bool everyDeclarator) {
    std::vector<std::string> names;
    for (const char* type : {"float2", "float3", "float4"}) {
        for (std::string& n : collectDeclaredNames(scanned, typedScan(type, everyDeclarator))) {
            names.push_back(std::move(n));
        }
    }
    for (const char* fixed : {"uv", "uv_orig", "ret"}) names.emplace_back(fixed);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Whether the statement starting at s assigns a scalar before position u: a "float "
// declaration with its "=" before u, or an assignment to a name of two or more bytes that is
// no known vector.
bool assignsScalarBefore(const std::string& s, size_t start, size_t u,
                         const std::vector<std::string>& vectors) {
    if (s.compare(start, 6, "float ") == 0) {
        size_t eq = s.find('=', start + 6);
        return eq != npos && eq < u && !(eq + 1 < s.size() && s[eq + 1] == '=');
    }
    size_t e = identEnd(s, start);
    std::string name = s.substr(start, e - start);
    // typedScan leaves out one-byte names, so a one-byte target could be a vector the list does
    // not show; it is refused.
    if (name.size() < 2 || std::binary_search(vectors.begin(), vectors.end(), name)) return false;
    size_t k = skipSpaces(s, e);
    // "col.x = n" and "d += n" have another byte where "=" is expected and give false.
    return k < s.size() && s[k] == '=' && k + 1 < s.size() && s[k + 1] != '=' && k < u;
}

}  // namespace

// Turns "x * (a > b)" into "x * float(a > b)". The innermost parentheses around the comparison are
// wrapped, and only next to arithmetic or right after an assignment, so the condition in "if (a >
// b)" stays bool.
std::string ShaderTranslatorOld::fixBoolVectorArithmetic(const std::string& text,
                                                         const std::string& other) {
    const std::vector<std::string> float3Names =
        collectDeclaredNames(other + "\n" + text, float3Scan());
    std::string out = text;
    for (std::string_view entry : {" >= ", " <= ", " > ", " < ", " == ", " != "}) {
        size_t p = 0;
        size_t o;
        while ((o = out.find(entry, p)) != npos) {
            p = o + entry.size();
            if (o == 0) continue;
            size_t open = npos;
            long count = 0;
            // Counts closed pairs to step over: in "(f(a) > b)" the count rises to 1 at ")" and
            // returns to 0 at the "(" of f, so the next "(" is the enclosing one.
            for (size_t i = o; i > 0; --i) {
                char c = out[i - 1];
                if (c == ')') ++count;
                if (c == '(') {
                    if (count == 0) {
                        open = i - 1;
                        break;
                    }
                    --count;
                }
            }
            if (open == npos) continue;
            size_t close = npos;
            count = 0;
            for (size_t i = o + entry.size(); i < out.size(); ++i) {
                char c = out[i];
                if (c == '(') ++count;
                if (c == ')') {
                    if (count == 0) {
                        close = i;
                        break;
                    }
                    --count;
                }
            }
            if (close == npos) continue;
            // A view into out, so it must not be read after the insert below.
            std::string_view inner = std::string_view(out).substr(open + 1, close - open - 1);
            std::string type = "float";
            for (const std::string& n : float3Names) {
                for (size_t at = inner.find(n); at != std::string_view::npos;
                     at = inner.find(n, at + 1)) {
                    if (cleanEdges(inner, at, n.size())) type = "float3";
                }
            }
            // The pair already has its constructor. In "(a > b && c < d)" the " > " pass wraps the
            // pair, and the later " < " pass stops here.
            if (open >= type.size() && out.compare(open - type.size(), type.size(), type) == 0) {
                continue;
            }
            bool number = false;
            size_t after = skipSpaces(out, close + 1);
            if (after < out.size() && isArithmetic(out[after])) number = true;
            size_t before = open;
            while (before > 0 && out[before - 1] == ' ') --before;
            if (!number && before > 0) {
                char b = out[before - 1];
                if (isArithmetic(b)) {
                    number = true;
                } else if (b == '=') {
                    // The byte before "=" tells an assignment, "+=" included, from "==", "!=",
                    // "<=" and ">=".
                    size_t eq = before - 1;
                    number = eq == 0 || (out[eq - 1] != '!' && out[eq - 1] != '<' &&
                                         out[eq - 1] != '>' && out[eq - 1] != '=');
                }
            }
            if (!number) continue;
            out.insert(open, type);
            p = close + type.size() + entry.size();
        }
    }
    return out;
}

// Turns "float d = col * 2;" into "float d = col.x * 2;" for a col declared float3 in either text.
std::string ShaderTranslatorOld::fixFloat3VarToFloatAssignment(const std::string& text,
                                                               const std::string& other) {
    const std::string scanned = other + "\n" + text;
    const std::vector<std::string> float3Names = collectDeclaredNames(scanned, typedScan("float3"));
    if (float3Names.empty()) return text;
    const std::vector<std::string> vectors = vectorNames(scanned, true);
    std::string out = text;
    for (const std::string& n : float3Names) {
        size_t p = 0;
        size_t u;
        while ((u = out.find(n, p)) != npos) {
            const size_t a = u + n.size();
            p = a;
            if (!cleanEdges(out, u, n.size()) || (a < out.size() && out[a] == '.')) continue;
            size_t k = u;
            while (k > 0 && out[k - 1] == ' ') --k;
            if (k >= 6 && out.compare(k - 6, 6, "float3") == 0) continue;
            if (lineCommentBefore(out, u)) continue;
            if (k > 0 && out[k - 1] == ',') continue;
            // In "f(n" the whole vector is a call's argument and stays; in "2 * (n" the
            // parenthesis only groups, so n is still considered.
            if (k > 0 && out[k - 1] == '(') {
                size_t j = k - 1;
                while (j > 0 && out[j - 1] == ' ') --j;
                if (j > 0 && isIdent(out[j - 1])) continue;
            }
            const size_t s = statementStartPastBraces(out, u);
            if (assignsScalarBefore(out, s, u, vectors)) {
                out.insert(a, ".x");
                p = a + 2;
            }
        }
    }
    return out;
}

// Turns "float d = float3(a, b, c);" into "float d = float3(a, b, c).x;".
std::string ShaderTranslatorOld::fixFloat3ConstructorInFloatAssign(const std::string& text,
                                                                   const std::string& other) {
    const std::vector<std::string> vectors = vectorNames(other + "\n" + text, false);
    std::string out = text;
    size_t p = 0;
    size_t u;
    while ((u = out.find("float3(", p)) != npos) {
        p = u + 7;
        if (!cleanLeft(out, u)) continue;
        size_t c = out.size();
        long depth = 1;
        for (size_t i = u + 7; i < out.size(); ++i) {
            if (out[i] == '(') ++depth;
            if (out[i] == ')' && --depth == 0) {
                c = i + 1;
                break;
            }
        }
        if (c < out.size() && out[c] == '.') continue;
        const size_t s = statementStartPastBraces(out, u);
        if (!assignsScalarBefore(out, s, u, vectors)) continue;
        // A parenthesis still open between "=" and the constructor means it is nested, as in "d1 =
        // dot(float3(a, b, c), n)"; the outer expression may already be scalar, so it stays.
        size_t eq = out.rfind('=', u);
        if (eq != npos && eq > s && eq + 1 < u) {
            long open = 0;
            for (size_t i = eq + 1; i < u; ++i) {
                if (out[i] == '(') ++open;
                if (out[i] == ')') --open;
            }
            if (open > 0) continue;
        }
        out.insert(c, ".x");
        // Resumes past the whole constructor, so a float3 nested in its arguments gets no .x of
        // its own.
        p = c + 2;
    }
    return out;
}

}  // namespace visualizer
