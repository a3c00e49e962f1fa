/*
 * Turns function definitions in shader text into C++ lambdas and fits their returns, call
 * arguments and names to that form. The conversion writes "auto name = [&](params) -> type { ...
 * };", and the other passes recognise lambdas by this text: by the "-> type {" marker or by "auto
 * name = [". They can therefore treat a converted function only after the conversion has run. Each
 * pass returns an edited copy of its input and keeps no state between calls.
 */
#include <array>
#include <string_view>
#include <unordered_map>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// The order is free, because readDefinition demands a blank behind the type, so float does not
// match the start of float4.
constexpr std::array<std::string_view, 21> kReturnTypes = {
    "float4x4", "float3x3", "float2x2", "float4", "float3", "float2", "float",
    "half4",    "half3",    "half2",    "half",   "int4",   "int3",   "int2",
    "int",      "uint4",    "uint3",    "uint2",  "uint",   "bool",   "void"};

struct ParamWrapper {
    std::string_view prefix;
    std::string_view wrapper;
};
// The trailing space tells "float " from "float2 ". A type without an entry, such as float4,
// leaves its arguments unwrapped.
constexpr std::array<ParamWrapper, 7> kParamWrappers = {{{"float ", "_f1"},
                                                         {"half ", "_f1"},
                                                         {"int ", "_f1"},
                                                         {"float2 ", "_f2"},
                                                         {"half2 ", "_f2"},
                                                         {"float3 ", "_f3"},
                                                         {"half3 ", "_f3"}}};

// wrappers is indexed by parameter position, which is why a parameter without a wrapper keeps an
// empty entry.
struct LambdaInfo {
    std::string name;
    std::vector<std::string> wrappers;  // per parameter; empty: not wrapped
};

// A helper that carries the name of a width wrapper would have every wrapped argument call
// itself again; such helpers are not wrapped at all.
bool isWrapperName(std::string_view name) {
    return name == "_f1" || name == "_f2" || name == "_f3" || name == "_f4";
}

// Tries to read a function definition whose return type `type` stands at `p`; on success
// fills the name, parameter text and body range and returns true.
bool readDefinition(const std::string& s, size_t p, std::string_view type, std::string& name,
                    std::string& params, size_t& bodyBegin, size_t& bodyEnd) {
    // A type that reaches the end of the text leaves no room for a name, and the test keeps the
    // index two lines below in range.
    if (p + type.size() >= s.size()) return false;
    if (s.compare(p, type.size(), type) != 0) return false;
    if (!isBlank(s[p + type.size()])) return false;
    size_t nameBegin = skipBlanks(s, p + type.size());
    size_t nameEnd = identEnd(s, nameBegin);
    if (nameEnd == nameBegin) return false;
    size_t open = skipBlanks(s, nameEnd);
    if (open >= s.size() || s[open] != '(') return false;
    size_t close = matchParen(s, open);
    if (close == npos) return false;
    size_t brace = close + 1;
    while (brace < s.size() && (s[brace] == ' ' || s[brace] == '\t' || s[brace] == '\n')) ++brace;
    // The brace tells a definition from a prototype, where a semicolon follows the parameter list.
    if (brace >= s.size() || s[brace] != '{') return false;
    size_t braceEnd = matchBracket(s, brace, '{', '}');
    if (braceEnd == npos) return false;
    // The outputs are written once all checks have passed, so a false return leaves them
    // untouched. bodyBegin and bodyEnd are the offsets of the two braces themselves.
    name = s.substr(nameBegin, nameEnd - nameBegin);
    params = s.substr(open + 1, close - open - 1);
    bodyBegin = brace;
    bodyEnd = braceEnd;
    return true;
}

}  // namespace

// Tries the start of each line as a definition. "float f(float x) { return x; }" becomes "auto f =
// [&](float x) -> float { return x; };". The final semicolon is needed because the definition is
// now a variable declaration, and [&] lets the body use local names of the enclosing scope.
std::string ShaderTranslatorOld::convertFunctionsToLambdas(const std::string& text) {
    std::string out = text;
    size_t line = 0;
    while (line < out.size()) {
        size_t p = skipBlanks(out, line);
        bool converted = false;
        for (std::string_view type : kReturnTypes) {
            std::string name;
            std::string params;
            size_t bodyBegin = 0;
            size_t bodyEnd = 0;
            if (!readDefinition(out, p, type, name, params, bodyBegin, bodyEnd)) continue;
            std::string lambda = "auto " + name + " = [&](" + params + ") -> " + std::string(type) +
                                 " " + out.substr(bodyBegin, bodyEnd + 1 - bodyBegin) + ";";
            // Replacing from line instead of p drops the indentation; the + 1 takes in the closing
            // brace.
            out.replace(line, bodyEnd + 1 - line, lambda);
            size_t after = line + lambda.size();
            // Scanning resumes on the line after the converted body, so the body itself is not
            // searched for definitions.
            size_t nl = out.find('\n', after);
            line = nl == npos ? out.size() : nl + 1;
            converted = true;
            break;
        }
        if (converted) continue;
        size_t nl = out.find('\n', line);
        if (nl == npos) break;
        line = nl + 1;
    }
    return out;
}

// Wraps the returned expressions of lambdas with these four return types, so "return x;" in a
// float lambda becomes "return  _f1(x);". The marker must match to the space, and it is the form
// convertFunctionsToLambdas writes.
std::string ShaderTranslatorOld::wrapLambdaReturns(const std::string& text) {
    std::string out = text;
    for (std::string_view type : {"float", "float2", "float3", "float4"}) {
        const std::string marker = "-> " + std::string(type) + " {";
        const std::string wrapper =
            type == "float" ? "_f1(" : "_f" + std::string(1, type.back()) + "(";
        size_t pos = 0;
        while ((pos = out.find(marker, pos)) != npos) {
            size_t b = pos + marker.size();
            size_t c = matchBracket(out, b - 1, '{', '}');
            // An unclosed body counts as reaching the end of the text. pos then becomes one more
            // than the size, where find answers npos and the loop ends.
            if (c == npos) c = out.size();
            size_t s = b;
            while (true) {
                size_t r = out.find("return ", s);
                if (r == npos || r >= c) break;
                size_t e = r + 7;
                if (e >= out.size()) break;
                size_t semi = statementEnd(out, e);
                if (semi == npos || semi > c) break;
                std::string x = out.substr(e, semi - e);
                size_t lead = 0;
                while (lead < x.size() && x[lead] == ' ') ++lead;
                // A return that already opens with the wrapper is passed over, so a repeated run
                // adds no second layer.
                if (x.compare(lead, wrapper.size(), wrapper) == 0) {
                    s = semi + 1;
                    continue;
                }
                std::string wrapped = " " + wrapper + x + ")";
                out.replace(e, x.size(), wrapped);
                // c marks the closing brace and must move with each edit. An x of 1 character
                // becomes " _f1(x)" with 7, so c grows by 6.
                c += wrapped.size() - x.size();
                s = e + wrapped.size() + 1;
            }
            pos = c + 1;
        }
    }
    return out;
}

// Learns parameter types from definitions and text together, but edits and returns text alone.
// Given "auto f = [&](float2 p)", the call "f(x)" becomes "f(_f2(x))".
std::string ShaderTranslatorOld::wrapLambdaCallArgs(const std::string& text,
                                                    const std::string& definitions) {
    const std::string search = definitions + "\n" + text;
    std::vector<LambdaInfo> lambdas;
    size_t pos = 0;
    while ((pos = search.find("auto ", pos)) != npos) {
        size_t nameBegin = skipSpaces(search, pos + 5);
        size_t nameEnd = identEnd(search, nameBegin);
        if (nameEnd == nameBegin) {
            pos = nameBegin;
            continue;
        }
        pos = nameEnd;
        size_t k = skipSpaces(search, nameEnd);
        if (k >= search.size() || search[k] != '=') continue;
        k = skipSpaces(search, k + 1);
        if (k >= search.size() || search[k] != '[') continue;
        size_t open = search.find("](", k);
        if (open == npos) continue;
        // The parameter list is read up to the first closing parenthesis.
        size_t close = search.find(')', open + 2);
        if (close == npos) continue;
        std::string params = search.substr(open + 2, close - open - 2);
        LambdaInfo info{search.substr(nameBegin, nameEnd - nameBegin), {}};
        size_t q = 0;
        while (q < params.size()) {
            q = skipSpaces(params, q);
            std::string wrapper;
            for (const ParamWrapper& pw : kParamWrappers) {
                if (params.compare(q, pw.prefix.size(), pw.prefix) == 0) {
                    wrapper = pw.wrapper;
                    break;
                }
            }
            // An empty wrapper is pushed too, so that the index stays the parameter's position. A
            // lambda without parameters gets no entries and is not kept.
            info.wrappers.push_back(wrapper);
            size_t comma = params.find(',', q);
            if (comma == npos) break;
            q = comma + 1;
        }
        if (!info.wrappers.empty() && !isWrapperName(info.name)) {
            lambdas.push_back(std::move(info));
        }
        pos = close + 1;
    }

    std::string out = text;
    for (const LambdaInfo& lambda : lambdas) {
        const std::string& name = lambda.name;
        size_t u = 0;
        size_t m;
        while ((m = out.find(name, u)) != npos) {
            if (identBefore(out, m)) {
                u = m + name.size();
                continue;
            }
            u = m + name.size();
            if (u >= out.size()) break;
            size_t open = skipSpaces(out, u);
            // Demanding a parenthesis also turns away longer names that begin with this one, and
            // the lambda's own definition, where = follows the name.
            if (open >= out.size() || out[open] != '(') continue;
            if (m >= 5) {
                size_t back = m;
                while (back > 0 && out[back - 1] == ' ') --back;
                if (back >= 4 && out.compare(back - 4, 4, "auto") == 0) continue;
            }
            // Argument ranges [begin, end).
            std::vector<std::pair<size_t, size_t>> args;
            // Commas separate arguments at depth 1 alone, so "f(g(a, b), c)" yields two ranges,
            // "g(a, b)" and " c".
            long depth = 1;
            size_t argBegin = open + 1;
            bool closed = false;
            for (size_t i = open + 1; i < out.size(); ++i) {
                char c = out[i];
                if (c == '(' || c == '[') {
                    ++depth;
                } else if (c == ')' || c == ']') {
                    if (--depth == 0) {
                        args.emplace_back(argBegin, i);
                        closed = true;
                        break;
                    }
                } else if (c == ',' && depth == 1) {
                    args.emplace_back(argBegin, i);
                    argBegin = i + 1;
                }
            }
            if (!closed) continue;
            // Going from the last argument to the first keeps the offsets of the earlier ranges
            // valid while the text grows.
            for (size_t i = args.size(); i-- > 0;) {
                if (i >= lambda.wrappers.size() || lambda.wrappers[i].empty()) continue;
                const std::string& wrapper = lambda.wrappers[i];
                std::string arg = out.substr(args[i].first, args[i].second - args[i].first);
                // The same lambda may be listed twice, once from each string; this test keeps its
                // second turn from wrapping the argument again.
                if (startsWith(trimSpaces(arg), wrapper + "(")) continue;
                out.replace(args[i].first, arg.size(), wrapper + "(" + arg + ")");
            }
            // The search resumes just behind the name and not behind the call, so nested calls get
            // their turn. With a float parameter, "f(f(x))" first becomes "f(_f1(f(x)))" and then
            // "f(_f1(f(_f1(x))))".
            u = m + name.size() + 1;
        }
    }
    return out;
}

// Renames repeated lambda definitions: the second "auto f = [" becomes f_v2, the third f_v3.
// Definitions are counted over the whole text regardless of scope, and calls are not rewritten, so
// they keep the plain name.
std::string ShaderTranslatorOld::fixLambdaRedefinitions(const std::string& text) {
    std::string out = text;
    std::unordered_map<std::string, int> seen;
    size_t pos = 0;
    while ((pos = out.find("auto ", pos)) != npos) {
        size_t nameBegin = skipBlanks(out, pos + 5);
        size_t nameEnd = identEnd(out, nameBegin);
        if (nameEnd == nameBegin) {
            pos = nameBegin;
            continue;
        }
        std::string name = out.substr(nameBegin, nameEnd - nameBegin);
        pos = nameEnd;
        size_t n = name.size();
        // Names that already end in _v and one digit are neither counted nor renamed, so f_v2
        // survives another run.
        if (n >= 4 && name[n - 3] == '_' && name[n - 2] == 'v' && isDigit(name[n - 1])) continue;
        size_t k = skipSpaces(out, nameEnd);
        if (k >= out.size() || out[k] != '=') continue;
        k = skipSpaces(out, k + 1);
        if (k >= out.size() || out[k] != '[') continue;
        // operator[] starts a new name at 0, so the first definition keeps its name.
        int count = seen[name]++;
        if (count > 0) {
            std::string renamed = name + "_v" + std::to_string(count + 1);
            out.replace(nameBegin, name.size(), renamed);
            pos = nameBegin + renamed.size();
        }
    }
    return out;
}

}  // namespace visualizer
