/*
 * Turns HLSL calls, types and sampler names into the Metal names used by the surrounding shader
 * text. expandSamplerDefines resolves preset aliases for samplers, applyHlslReplacements runs the
 * main chain of substitutions and calls replaceMul and replaceGetBlur within it, and
 * stripSamplerDeclarations drops declaration lines. Each works on text and returns new text, with
 * constant tables as the only shared data. Aliases have to be expanded before the main chain,
 * because that chain renames the very "sampler_" values by which an alias is recognised.
 */
#include <array>
#include <string_view>
#include <utility>

#include "visualizer/shaders/legacy/legacy_scan.h"
#include "visualizer/shaders/legacy/legacy_translator.h"

namespace visualizer {

using namespace legacy;

namespace {

// One sampler alias, with its line given as offsets into the unmodified input.
struct Define {
    std::string name;
    std::string value;
    size_t lineStart;
    size_t lineEnd;  // just after the line's newline
};

// Preset sampler suffixes and the fragment function's texture parameters they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSamplerMap = {{
    {"main", "texMain"},
    {"noise_lq", "texNoiseLQ"},
    {"noise_mq", "texNoiseMQ"},
    {"noise_hq", "texNoiseHQ"},
    {"noisevol_lq", "texNoiseVolLQ"},
    {"noisevol_hq", "texNoiseVolHQ"},
    {"blur1", "texBlur1"},
    {"blur2", "texBlur2"},
    {"blur3", "texBlur3"},
}};

// Optional parts between "sampler_" and the suffix. They are dropped in translation, so
// "sampler_fw_main" and "sampler_main" both end up as texMain.
constexpr std::array<std::string_view, 4> kSamplerPrefixes = {"fw_", "fc_", "pw_", "pc_"};

// An operand of mul() needs parentheses around it when it is additive at its top level.
bool isAdditive(std::string_view op) {
    if (op.empty() || op.size() == 1) return op == "+";
    if (op[0] == '+') return true;
    long depth = 0;
    if (op[0] == '(' || op[0] == '[') depth = 1;
    if (op[0] == ')' || op[0] == ']') depth = -1;
    // Starting at 1 means a leading minus does not count: "-a" needs no parentheses, while "a - b"
    // does. In "(a + b) * c" the plus sits at depth 1 and is ignored.
    for (size_t i = 1; i < op.size(); ++i) {
        char c = op[i];
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        } else if (depth == 0) {
            if (c == '+') return true;
            if (c == '-' && op[i - 1] != '(' && op[i - 1] != ',') return true;
        }
    }
    return false;
}

std::string mulOperand(std::string_view raw) {
    std::string op = trimSpaces(raw);
    if (isAdditive(op)) return "(" + op + ")";
    return op;
}

}  // namespace

// Works in three steps: collect the aliases, erase their lines, then substitute the names. With
// "#define tex sampler_main", a later "tex" becomes "sampler_main" and the define line disappears.
std::string ShaderTranslatorOld::expandSamplerDefines(const std::string& text) {
    std::vector<Define> defines;
    size_t pos = 0;
    while ((pos = text.find("#define", pos)) != npos) {
        size_t ls = lineStart(text, pos);
        // A directive must be the first thing on its line, so one behind "//" is not collected.
        bool firstOnLine = true;
        for (size_t i = ls; i < pos; ++i) {
            if (!isBlank(text[i])) firstOnLine = false;
        }
        if (!firstOnLine) {
            pos += 7;
            continue;
        }
        size_t nameBegin = skipBlanks(text, pos + 7);
        size_t nameEnd = identEnd(text, nameBegin);
        if (nameEnd == nameBegin) {
            pos = nameBegin;
            continue;
        }
        size_t valueBegin = skipBlanks(text, nameEnd);
        size_t valueEnd = identEnd(text, valueBegin);
        std::string value = text.substr(valueBegin, valueEnd - valueBegin);
        // The prefix has 8 characters, so the length test demands at least one more after it.
        // Defines with other values stay in the text.
        if (value.size() > 8 && startsWith(value, "sampler_")) {
            size_t nl = text.find('\n', valueEnd);
            size_t lineEnd = nl == npos ? text.size() : nl + 1;
            defines.push_back({text.substr(nameBegin, nameEnd - nameBegin), value, ls, lineEnd});
            pos = lineEnd;
            continue;
        }
        pos = valueEnd;
    }
    if (defines.empty()) return text;

    std::string out = text;
    // Erasing from the last line to the first keeps the recorded offsets of the earlier lines
    // valid.
    for (size_t i = defines.size(); i-- > 0;) {
        out.erase(defines[i].lineStart, defines[i].lineEnd - defines[i].lineStart);
    }
    // Aliases are applied in the order of their definition, so a value that is itself a later
    // alias is resolved as well: "tex" to "sampler_a", then "sampler_a" to "sampler_main".
    for (const Define& d : defines) {
        size_t p = 0;
        while ((p = out.find(d.name, p)) != npos) {
            size_t end = p + d.name.size();
            if (identBefore(out, p) || identAt(out, end)) {
                p = end;
                continue;
            }
            out.replace(p, d.name.size(), d.value);
            // Stepping over the inserted value keeps the loop finite when an alias is defined as
            // itself.
            p += d.value.size();
        }
    }
    return out;
}

// Metal multiplies matrices with "*", so "mul(uv - 0.5, m)" becomes "((uv - 0.5) * m)". The
// operands keep their order because matrix products do not commute, and the outer parentheses keep
// the product a single unit, as the call was, for instance after a "/".
std::string ShaderTranslatorOld::replaceMul(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find("mul", pos)) != npos) {
        size_t retry = pos + 3;
        if (identBefore(out, pos) || identAt(out, pos + 3)) {
            pos = retry;
            continue;
        }
        size_t open = skipBlanks(out, pos + 3);
        if (open >= out.size() || out[open] != '(' || open + 1 >= out.size()) {
            pos = retry;
            continue;
        }
        long depth = 1;
        size_t comma = npos;
        size_t close = npos;
        for (size_t i = open + 1; i < out.size(); ++i) {
            char c = out[i];
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) {
                    close = i;
                    break;
                }
            } else if (c == ',' && depth == 1 && comma == npos) {
                comma = i;
            }
        }
        // An unclosed call or one with a single argument is left as it is, and the search goes on
        // behind the name.
        if (close == npos || comma == npos) {
            pos = retry;
            continue;
        }
        std::string a = mulOperand(std::string_view(out).substr(open + 1, comma - open - 1));
        std::string b = mulOperand(std::string_view(out).substr(comma + 1, close - comma - 1));
        std::string replacement = "(" + a + " * " + b + ")";
        out.replace(pos, close + 1 - pos, replacement);
        pos += replacement.size();
    }
    return out;
}

// Replaces a blur call by a direct texture read: "GetBlur1(uv)" becomes
// "(texBlur1.sample(samplerMain, uv))". The argument text is carried over unchanged.
std::string ShaderTranslatorOld::replaceGetBlur(const std::string& text, const std::string& name,
                                                const std::string& texture) {
    std::string out = text;
    const std::string pattern = name + "(";
    size_t pos = 0;
    while ((pos = out.find(pattern, pos)) != npos) {
        size_t open = pos + name.size();
        size_t close = matchParen(out, open);
        std::string arg;
        size_t callEnd;
        if (close == npos) {
            // An unclosed call runs to the end of the text, less its last character.
            size_t argLen = out.size() - open - 1;
            arg = argLen > 0 ? out.substr(open + 1, argLen - 1) : std::string();
            callEnd = out.size();
        } else {
            arg = out.substr(open + 1, close - open - 1);
            callEnd = close + 1;
        }
        std::string replacement = "(" + texture + ".sample(samplerMain, " + arg + "))";
        out.replace(pos, callEnd - pos, replacement);
        pos += replacement.size();
    }
    return out;
}

// Runs the substitutions in a fixed order, each on the result of the one before. Later passes
// elsewhere rely on the names written here, _cross among them.
std::string ShaderTranslatorOld::applyHlslReplacements(const std::string& text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCalls = {{
        {"tex2Dlod", "sampleTextureLod"},
        {"tex2Dbias", "sampleTextureBias"},
        {"tex2D", "sampleTexture"},
        {"tex2d", "sampleTexture"},
        {"Tex2D", "sampleTexture"},
        {"tex3D", "sampleTexture3D"},
        {"tex3d", "sampleTexture3D"},
        {"lerp", "_mix"},
        {"Lerp", "_mix"},
        {"LERP", "_mix"},
        {"frac", "fract"},
        {"Frac", "fract"},
        {"ddx", "dfdx"},
        {"ddy", "dfdy"},
    }};
    // Order counts in this table: "double3.xyz(" first becomes "float3.xyz(" and then "float3(",
    // which works because the double entries come first.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLiterals = {{
        {"double3", "float3"},
        {"double2", "float2"},
        {"double4", "float4"},
        {"double ", "float "},
        {"float2.xy(", "float2("},
        {"float3.xyz(", "float3("},
        {"float4.xyzw(", "float4("},
    }};
    // These underscore names are not Metal built-ins, so every entry needs a matching definition
    // in the Metal text placed around the translated code.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kIntrinsics = {{
        {"mix", "_mix"},
        {"length", "_length"},
        {"clamp", "_clamp"},
        {"cross", "_cross"},
        {"max", "_max"},
        {"min", "_min"},
        {"dot", "_dot"},
        {"abs", "_abs"},
        {"pow", "_pow"},
        {"smoothstep", "_smoothstep"},
        {"step", "_step"},
        {"sqrt", "_sqrt"},
        {"normalize", "_normalize"},
    }};

    std::string out = text;
    for (const auto& [from, to] : kCalls)
        out = replaceFuncCall(out, std::string(from), std::string(to));
    for (const auto& [from, to] : kLiterals)
        out = replaceAll(out, std::string(from), std::string(to));
    // Comes after the literal table, so that "double2x2(", by then "float2x2(", gets the new name
    // too.
    out = replaceFuncCall(out, "float2x2", "_float2x2");
    out = replaceAll(out, "sampler2D ", "texture2d<float> ");
    out = replaceMul(out);
    for (std::string_view prefix : kSamplerPrefixes) {
        for (const auto& [suffix, texture] : kSamplerMap) {
            out = replaceAll(out, "sampler_" + std::string(prefix) + std::string(suffix),
                             std::string(texture));
        }
    }
    for (const auto& [suffix, texture] : kSamplerMap) {
        out = replaceAll(out, "sampler_" + std::string(suffix), std::string(texture));
    }
    out = replaceGetBlur(out, "GetBlur1", "texBlur1");
    out = replaceGetBlur(out, "GetBlur2", "texBlur2");
    out = replaceGetBlur(out, "GetBlur3", "texBlur3");
    for (const auto& [from, to] : kIntrinsics) {
        out = replaceFuncCall(out, std::string(from), std::string(to));
    }
    return out;
}

// Removes sampler and texture declarations that stand on a line of their own. "sampler2D s;"
// passes the first test unharmed, but once applyHlslReplacements has made it "texture2d<float> s;"
// the second test drops it.
std::string ShaderTranslatorOld::stripSamplerDeclarations(const std::string& text) {
    std::string out;
    for (const std::string& line : readLines(text)) {
        std::string_view trimmed = line;
        size_t b = 0;
        while (b < trimmed.size() && isBlank(trimmed[b])) ++b;
        trimmed.remove_prefix(b);
        // A trailing comment is cut off for the tests, since it would hide the final semicolon; a
        // kept line is copied from the original with its indentation and comment.
        size_t comment = trimmed.find("//");
        if (comment != std::string_view::npos) trimmed = trimmed.substr(0, comment);
        while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.remove_suffix(1);
        if (startsWith(trimmed, "sampler ") && endsWith(trimmed, ";")) continue;
        if (trimmed.size() >= 10 && startsWith(trimmed, "texture") && endsWith(trimmed, ";")) {
            continue;
        }
        // The separator is written only once there is output, so empty lines at the top vanish,
        // and a newline ending the input's last line is not restored.
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace visualizer
