/*
 * Resolves clashes between the declarations in a shader body and those at the top level of the
 * helpers text. A body variable whose type differs gets a new name; one with the same type loses
 * its declaration, so its uses refer to the helper's variable. Renaming runs first over all the
 * names, then removal. The helpers text is only read.
 */
#include <array>
#include <string_view>
#include <utility>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

constexpr std::array<std::string_view, 6> kHelperDeclTypes = {"float4 ", "float3 ", "float2 ",
                                                              "float ",  "int ",    "auto "};
constexpr std::array<std::string_view, 5> kBodyTypes = {"float4", "float3", "float2", "float",
                                                        "int"};

bool isSpaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// (type, name) of every declaration at the helpers text's top level, in the order found.
std::vector<std::pair<std::string, std::string>> topLevelDeclarations(const std::string& h) {
    // Stores the nesting depth at each byte once, so that the search for each type can reject
    // parameters and function bodies by a lookup.
    std::vector<long> braces(h.size());
    std::vector<long> parens(h.size());
    long b = 0;
    long p = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        if (h[i] == '{') ++b;
        if (h[i] == '}') --b;
        if (h[i] == '(') ++p;
        if (h[i] == ')') --p;
        braces[i] = b;
        parens[i] = p;
    }
    std::vector<std::pair<std::string, std::string>> found;
    // The result is grouped by type: float4 names come first, wherever they stand in the text.
    for (std::string_view entry : kHelperDeclTypes) {
        const std::string type(entry.substr(0, entry.size() - 1));
        size_t pos = 0;
        while ((pos = h.find(entry, pos)) != npos) {
            if (braces[pos] > 0 || parens[pos] > 0 || identBefore(h, pos)) {
                pos += entry.size();
                continue;
            }
            size_t k = skipBlanks(h, pos + entry.size());
            size_t e = identEnd(h, k);
            if (e > k) found.emplace_back(type, h.substr(k, e - k));
            k = e;
            // Anything but a comma ends the list, so "float a, b = 1, c;" gives a and b.
            while (true) {
                k = skipBlanks(h, k);
                if (k >= h.size() || h[k] != ',') break;
                k = skipBlanks(h, k + 1);
                e = identEnd(h, k);
                if (e > k) found.emplace_back(type, h.substr(k, e - k));
                k = e;
            }
            pos = k > pos ? k : pos + entry.size();
        }
    }
    return found;
}

}  // namespace

std::string ShaderTranslatorOld::stripDuplicateDeclarations(const std::string& text,
                                                            const std::string& helpers) {
    if (helpers.empty()) return text;
    const auto declarations = topLevelDeclarations(helpers);
    std::string out = text;

    // With "float2 n" in the helpers, "float n = 1;" in the body becomes "float n_body = 1;", and
    // later uses of n follow. Text before that declaration is not touched.
    for (const auto& [type, name] : declarations) {
        for (std::string_view bodyType : kBodyTypes) {
            if (bodyType == type) continue;
            const std::string pattern = std::string(bodyType) + " " + name;
            size_t at = out.find(pattern);
            if (at == npos || !cleanEdges(out, at, pattern.size())) continue;
            const std::string renamed = name + "_body";
            size_t nameAt = at + bodyType.size() + 1;
            out.replace(nameAt, name.size(), renamed);
            size_t pos = nameAt + renamed.size();
            while ((pos = out.find(name, pos)) != npos) {
                size_t end = pos + name.size();
                // A dot before the name marks a member, so "v.n" stays, while "n.x" is renamed. An
                // existing "n_body" is skipped because an identifier byte follows n.
                bool before = pos > 0 && (isIdent(out[pos - 1]) || out[pos - 1] == '.');
                if (before || identAt(out, end)) {
                    pos = end;
                    continue;
                }
                out.replace(pos, name.size(), renamed);
                pos += renamed.size();
            }
        }
    }

    // For a shared "float n", the body's "float n;" goes and "float n = 1;" becomes "n = 1;".
    // Other forms, such as "float n, m;", stay.
    for (const auto& [type, name] : declarations) {
        const std::string pattern = type + " " + name;
        size_t pos = 0;
        while ((pos = out.find(pattern, pos)) != npos) {
            size_t end = pos + pattern.size();
            if (!cleanEdges(out, pos, pattern.size())) {
                pos = end;
                continue;
            }
            size_t back = pos;
            while (back > 0 && isSpaceOrNewline(out[back - 1])) --back;
            // A parameter, as in "(float n" or ", float n", follows neither a semicolon nor a
            // brace and keeps its type.
            bool statementStart =
                back == 0 || out[back - 1] == ';' || out[back - 1] == '{' || out[back - 1] == '}';
            if (!statementStart) {
                pos = end;
                continue;
            }
            size_t k = skipBlanks(out, end);
            if (k >= out.size()) break;
            if (out[k] == ';') {
                // The line is erased with its newline, and pos returns to its start, where the
                // next line now stands.
                size_t ls = lineStart(out, pos);
                size_t nl = out.find('\n', k);
                size_t le = nl == npos ? out.size() : nl + 1;
                out.erase(ls, le - ls);
                pos = ls;
            } else if (out[k] == '=') {
                out.replace(pos, pattern.size(), name);
                pos += name.size();
            } else {
                pos = end;
            }
        }
    }
    return out;
}

}  // namespace visualizer
