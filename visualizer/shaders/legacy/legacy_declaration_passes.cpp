/*
 * Rewrites declarations in shader source so that each has a form and type the later text can use.
 * Two passes work line by line and look only at lines that begin with a known type; the other
 * three search the whole text by position and edit a copy in place. After an edit those three move
 * their position by the change in length, so they neither rescan their own output nor skip what
 * follows. A construct that does not match the expected shape is copied unchanged.
 */
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// Order does not matter here: declarationType wants a blank right after the type, so "float"
// cannot match the start of "float3 a".
constexpr std::array<std::string_view, 20> kDeclTypes = {
    "float4x4", "float3x3", "float2x2", "float4", "float3", "float2", "float1",
    "float",    "half4",    "half3",    "half2",  "half",   "int4",   "int3",
    "int2",     "int",      "bool4",    "bool3",  "bool2",  "bool"};

// Each entry ends with its "(", because fixScalarizedFloat3Decls hands the position of that last
// byte to matchParen.
constexpr std::array<std::string_view, 3> kSampleCalls = {"sampleTexture(", ".sample(",
                                                          "sampleTexture3D("};

// The blank belongs to the match, so a counter whose name merely begins with "int" is not taken
// for a typed one.
constexpr std::array<std::string_view, 7> kCounterTypes = {
    "int ", "float ", "float2 ", "float3 ", "float4 ", "uint ", "half "};

// The type a declaration line starts with (at its first non-blank byte, followed by a blank),
// or an empty view.
std::string_view declarationType(const std::string& line, size_t& typeAt) {
    typeAt = skipBlanks(line, 0);
    for (std::string_view type : kDeclTypes) {
        if (line.compare(typeAt, type.size(), type) == 0 && typeAt + type.size() < line.size() &&
            isBlank(line[typeAt + type.size()])) {
            return type;
        }
    }
    return {};
}

// Joins written lines with "\n" after each, then drops one final "\n".
void dropFinalNewline(std::string& out) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
}

}  // namespace

// Turns "float a, b;" into "float a = {}, b = {};" by adding the initialiser before each comma and
// semicolon.
std::string ShaderTranslatorOld::zeroInitDeclarations(const std::string& text) {
    std::string out;
    for (const std::string& line : readLines(text)) {
        size_t typeAt = 0;
        std::string_view type = declarationType(line, typeAt);
        // A line with "=", "(" or "{" already has an initialiser or is a function or a block, and
        // adding " = {}" at its commas would break it.
        if (type.empty() || line.find_first_of("=({") != npos || line.find(';') == npos) {
            out += line;
            out += '\n';
            continue;
        }
        std::string copy;
        // Blanks before the separator are dropped first, so "float a ;" gives "float a = {};" with
        // one blank.
        for (char c : line) {
            if (c == ';' || c == ',') {
                while (!copy.empty() && copy.back() == ' ') copy.pop_back();
                copy += " = {}";
            }
            copy += c;
        }
        out += copy;
        out += '\n';
    }
    dropFinalNewline(out);
    return out;
}

// Turns "float a = f(x, y), b;" into "float a = f(x, y);" and "float b;", each on its own line
// with the original indent. A line without ";" is left alone, which keeps parameter lists and
// declarations that run over several lines whole.
std::string ShaderTranslatorOld::splitCommaDeclarations(const std::string& text) {
    std::string out;
    for (const std::string& line : readLines(text)) {
        size_t typeAt = 0;
        std::string_view type = declarationType(line, typeAt);
        if (type.empty() || line.find(';') == npos) {
            out += line;
            out += '\n';
            continue;
        }
        const size_t start = typeAt + type.size() + 1;
        std::vector<size_t> commas;
        long depth = 0;
        // Only commas at depth 0 separate declarators; the one in f(x, y) is at depth 1. Braces
        // count too, so "float2 a = {1, 2}, b;" splits once.
        for (size_t i = start; i < line.size(); ++i) {
            char c = line[i];
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                --depth;
            } else if (depth == 0 && c == ',') {
                commas.push_back(i);
            } else if (depth == 0 && c == ';') {
                break;
            }
        }
        if (commas.empty()) {
            out += line;
            out += '\n';
            continue;
        }
        std::vector<std::string> declarators;
        size_t from = start;
        for (size_t comma : commas) {
            declarators.push_back(trimBlanks(std::string_view(line).substr(from, comma - from)));
            from = comma + 1;
        }
        size_t lastEnd = line.find(';', from);
        if (lastEnd == npos) lastEnd = line.size();
        declarators.push_back(trimBlanks(std::string_view(line).substr(from, lastEnd - from)));
        const std::string indent = line.substr(0, typeAt);
        for (const std::string& d : declarators) {
            // An empty piece, as between the commas of "a,,b", would otherwise become a
            // declaration without a name.
            if (d.empty()) continue;
            out += indent + std::string(type) + " " + d + ";\n";
        }
    }
    dropFinalNewline(out);
    return out;
}

// Turns "float3 d = sampleTexture(t, uv).x;" into "float d = sampleTexture(t, uv).x;", since a
// one-letter swizzle yields a scalar.
std::string ShaderTranslatorOld::fixScalarizedFloat3Decls(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find("float3 ", pos)) != npos) {
        size_t p = pos;
        pos = p + 7;
        if (identBefore(out, p)) continue;
        size_t nameBegin = skipSpaces(out, p + 7);
        size_t nameEnd = identEnd(out, nameBegin);
        if (nameEnd == nameBegin) continue;
        pos = nameEnd;
        size_t eq = skipSpaces(out, nameEnd);
        if (eq >= out.size() || out[eq] != '=') continue;
        if (eq + 1 >= out.size()) return out;
        if (out[eq + 1] == '=') continue;
        // Without an end the initialiser has no limits to search, so the pass stops and returns
        // what it has done so far.
        size_t semi = statementEnd(out, eq + 1);
        if (semi == npos) return out;
        std::string_view init = std::string_view(out).substr(eq + 1, semi - eq - 1);
        for (std::string_view call : kSampleCalls) {
            size_t at = init.find(call);
            if (at == std::string_view::npos) continue;
            size_t close = matchParen(init, at + call.size() - 1);
            // Exactly one letter must follow the dot: ".x" and ".x * 2" pass, ".xyz" does not. The
            // bounds tests let the letter be the last byte of the initialiser.
            bool oneLetter = close != npos && close + 2 < init.size() && init[close + 1] == '.' &&
                             isAlpha(init[close + 2]) &&
                             (close + 3 >= init.size() || !isAlpha(init[close + 3]));
            if (!oneLetter) continue;
            // The replacement is one byte shorter, hence nameEnd - 1. It also changes the text
            // under the view init, so the loop must break here.
            out.replace(p, 7, "float ");
            pos = nameEnd - 1;
            break;
        }
    }
    return out;
}

// Turns "for (i = 0; ...)" into "for (float i = 0; ...)". A counter with a listed type stays as it
// is.
std::string ShaderTranslatorOld::fixForLoopDeclarations(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find("for", pos)) != npos) {
        size_t f = pos;
        pos = f + 3;
        if (identBefore(out, f) || identAt(out, f + 3)) continue;
        size_t open = skipBlanks(out, f + 3);
        if (open >= out.size() || out[open] != '(') continue;
        pos = open + 1;
        size_t c = skipBlanks(out, open + 1);
        bool typed = false;
        for (std::string_view type : kCounterTypes) {
            if (out.compare(c, type.size(), type) == 0) typed = true;
        }
        if (typed) continue;
        size_t nameEnd = identEnd(out, c);
        if (nameEnd == c) continue;
        size_t eq = skipSpaces(out, nameEnd);
        // An empty first clause was passed over above; here "i == 0" and "i += 1" are rejected, as
        // only a plain assignment can become a declaration.
        if (eq >= out.size() || out[eq] != '=' || (eq + 1 < out.size() && out[eq + 1] == '=')) {
            continue;
        }
        out.insert(c, "float ");
        // 6 is the length of "float ", by which the end of the name has moved.
        pos = nameEnd + 6;
    }
    return out;
}

// Moves assignments out of a wrapper's argument list: "float3 c = _f3(a, k = b);" becomes "float3
// k =b;" followed by "float3 c = a;". The new declarations take the vector type that belongs to
// the wrapper and come first, so the remaining expression can use them.
std::string ShaderTranslatorOld::extractCommaDeclarations(const std::string& text) {
    std::string out = text;
    size_t s = 0;
    while (true) {
        size_t w = out.find("_f2(", s);
        if (w == npos) w = out.find("_f3(", s);
        if (w == npos) w = out.find("_f4(", s);
        if (w == npos) break;
        const std::string wrapper = out.substr(w, 3);
        const std::string type = wrapper == "_f3"   ? "float3"
                                 : wrapper == "_f4" ? "float4"
                                                    : "float2";
        size_t close = matchParen(out, w + 3);
        if (close == npos) {
            s = w + 4;
            continue;
        }
        // Split the argument at its top-level commas.
        std::vector<std::string> parts;
        {
            long depth = 0;
            size_t from = w + 4;
            for (size_t i = w + 4; i < close; ++i) {
                char c = out[i];
                if (c == '(' || c == '[') {
                    ++depth;
                } else if (c == ')' || c == ']') {
                    --depth;
                } else if (c == ',' && depth == 0) {
                    parts.push_back(out.substr(from, i - from));
                    from = i + 1;
                }
            }
            // The last piece is added without a condition, so parts[0] exists even for an empty
            // argument.
            parts.push_back(out.substr(from, close - from));
        }
        auto leftTrim = [](const std::string& t) {
            size_t b = skipBlanks(t, 0);
            return t.substr(b);
        };
        const std::string kept = leftTrim(parts[0]);
        std::vector<std::string> declarations;
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string part = leftTrim(parts[i]);
            size_t at = part.find(" = ");
            size_t valueAt;
            if (at != npos) {
                valueAt = at + 3;
            } else {
                at = part.find("= ");
                valueAt = at + 2;
            }
            // When neither form was found, valueAt holds a wrapped value, so this test must come
            // before its use.
            if (at == npos || at == 0) continue;
            std::string name = part.substr(0, at);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (name.empty()) continue;
            // Refuses what cannot be declared: "v.x = 1" has a dot in the name, and "p == q" is
            // cut at its second "=", leaving "p =".
            bool identOnly = true;
            for (char c : name) identOnly = identOnly && isIdent(c);
            if (!identOnly) continue;
            declarations.push_back(type + " " + name + " =" + part.substr(valueAt));
        }
        if (declarations.empty()) {
            s = close + 1;
            continue;
        }
        // The statement: back over spaces to "=", then the assigned name and its type.
        size_t k = w;
        while (k > 0 && out[k - 1] == ' ') --k;
        // The wrapper must be the first thing after "="; in "c = 2 * _f3(...)" the statement is
        // left whole.
        if (k == 0 || out[k - 1] != '=') {
            s = close + 1;
            continue;
        }
        // Steps back over the assigned name and then over a type, if there is one, so that start
        // covers both "c" and "float3 c"; a "const" before them is taken in afterwards.
        k -= 1;
        while (k > 0 && out[k - 1] == ' ') --k;
        k = identStart(out, k);
        while (k > 0 && out[k - 1] == ' ') --k;
        k = identStart(out, k);
        size_t start = k;
        {
            size_t last = start;
            while (last > 0 && out[last - 1] == ' ') --last;
            if (last >= 5 && out.compare(last - 5, 5, "const") == 0) start = last - 5;
        }
        size_t semi = out.find(';', close + 1);
        if (semi == npos) {
            s = close + 1;
            continue;
        }
        const std::string indent = out.substr(lineStart(out, start), start - lineStart(out, start));
        std::string replacement;
        for (const std::string& d : declarations) replacement += indent + d + ";\n";
        replacement += out.substr(start, w - start) + kept + ";";
        out.replace(start, semi + 1 - start, replacement);
        s = start + replacement.size();
    }
    return out;
}

}  // namespace visualizer
