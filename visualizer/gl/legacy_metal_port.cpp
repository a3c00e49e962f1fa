/*
 * Turns a Metal fragment source into one GLSL fragment stage by plain text work: searches for
 * fixed landmark strings, bracket matching and a few regular expressions. portLegacyMetalSource
 * cuts the source into uniform struct, parameters, leading declarations, helpers and body, and
 * gives up with an empty string when a required landmark is missing. Code goes through glslText
 * for spelling, then declarations become globals, helper lambdas become functions, and what is
 * left runs in main in its source order. Nothing is kept between calls but the compiled regular
 * expressions, which are only read.
 */
#include "visualizer/gl/legacy_metal_port.h"

#include <array>
#include <cctype>
#include <regex>
#include <string_view>
#include <vector>

namespace visualizer::gl {

namespace {

constexpr std::size_t npos = std::string::npos;

// Metal's spellings of types and functions, as the GLSL compiler reads them.
constexpr std::string_view kPrelude = R"(#version 430 core
#define float1 float
#define float2 vec2
#define float3 vec3
#define float4 vec4
#define half float
#define half2 vec2
#define half3 vec3
#define half4 vec4
#define int2 ivec2
#define int3 ivec3
#define int4 ivec4
#define uint2 uvec2
#define uint3 uvec3
#define uint4 uvec4
#define bool2 bvec2
#define bool3 bvec3
#define bool4 bvec4
#define float2x2 mat2
#define float2x3 mat2x3
#define float2x4 mat2x4
#define float3x2 mat3x2
#define float3x3 mat3
#define float3x4 mat3x4
#define float4x2 mat4x2
#define float4x3 mat4x3
#define float4x4 mat4
#define inline
#define dfdx dFdx
#define dfdy dFdy
#define rsqrt inversesqrt
#define atan2(y, x) atan(y, x)
#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif
#define M_PI_2 6.28318530717958647692
#define M_INV_PI_2 0.15915494309189533577
)";

// Metal's fmod, saturate and log10, and the legacy preamble's overloads, one for one (its
// templates written out for the widths a preset uses).
constexpr std::string_view kOverloads = R"(
float fmod(float a, float b) { return a - b * trunc(a / b); }
vec2 fmod(vec2 a, vec2 b) { return a - b * trunc(a / b); }
vec3 fmod(vec3 a, vec3 b) { return a - b * trunc(a / b); }
vec4 fmod(vec4 a, vec4 b) { return a - b * trunc(a / b); }
float saturate(float v) { return clamp(v, 0.0, 1.0); }
vec2 saturate(vec2 v) { return clamp(v, 0.0, 1.0); }
vec3 saturate(vec3 v) { return clamp(v, 0.0, 1.0); }
vec4 saturate(vec4 v) { return clamp(v, 0.0, 1.0); }
float log10(float v) { return log2(v) * 0.30102999566398120; }
vec2 log10(vec2 v) { return log2(v) * 0.30102999566398120; }
vec3 log10(vec3 v) { return log2(v) * 0.30102999566398120; }
vec4 log10(vec4 v) { return log2(v) * 0.30102999566398120; }
float _mix(float a, float b, float t) { return mix(a, b, t); }
vec2 _mix(vec2 a, vec2 b, float t) { return mix(a, b, t); }
vec2 _mix(vec2 a, vec2 b, vec2 t) { return mix(a, b, t); }
vec3 _mix(vec3 a, vec3 b, float t) { return mix(a, b, t); }
vec3 _mix(vec3 a, vec3 b, vec3 t) { return mix(a, b, t); }
vec4 _mix(vec4 a, vec4 b, float t) { return mix(a, b, t); }
vec4 _mix(vec4 a, vec4 b, vec4 t) { return mix(a, b, t); }
vec4 _mix(vec4 a, vec3 b, vec4 t) { return mix(a, vec4(b, 1), t); }
vec4 _mix(vec4 a, vec3 b, float t) { return mix(a, vec4(b, 1), t); }
vec4 _mix(vec3 a, vec4 b, float t) { return mix(vec4(a, 1), b, t); }
vec3 _mix(vec3 a, vec4 b, vec3 t) { return mix(a, b.xyz, t); }
vec4 _mix(vec4 a, float b, float t) { return mix(a, vec4(b), t); }
vec4 _mix(float a, vec4 b, float t) { return mix(vec4(a), b, t); }
vec4 _mix(float a, vec4 b, vec4 t) { return mix(vec4(a), b, t); }
vec3 _mix(vec3 a, float b, float t) { return mix(a, vec3(b), t); }
vec3 _mix(float a, vec3 b, float t) { return mix(vec3(a), b, t); }
vec3 _mix(vec3 a, float b, vec3 t) { return mix(a, vec3(b), t); }
vec4 _mix(vec4 a, float b, vec3 t) { return mix(a, vec4(b), vec4(t, 0)); }
vec4 _mix(vec4 a, vec4 b, vec3 t) { return mix(a, b, vec4(t, 0)); }
vec4 _mix(vec4 a, vec3 b, vec3 t) { return mix(a, vec4(b, 1), vec4(t, 0)); }
vec4 _mix(vec4 a, float b, vec4 t) { return mix(a, vec4(b), t); }
vec4 _mix(vec3 a, vec4 b, vec4 t) { return mix(vec4(a, 1), b, t); }
vec2 _mix(vec2 a, float b, float t) { return mix(a, vec2(b), t); }
vec2 _mix(float a, vec2 b, float t) { return mix(vec2(a), b, t); }
float _length(float v) { return abs(v); }
float _length(vec2 v) { return length(v); }
float _length(vec3 v) { return length(v); }
float _length(vec4 v) { return length(v); }
int _clamp(int v, int lo, int hi) { return clamp(v, lo, hi); }
float _clamp(float v, float lo, float hi) { return clamp(v, lo, hi); }
vec2 _clamp(vec2 v, vec2 lo, vec2 hi) { return clamp(v, lo, hi); }
vec3 _clamp(vec3 v, vec3 lo, vec3 hi) { return clamp(v, lo, hi); }
vec4 _clamp(vec4 v, vec4 lo, vec4 hi) { return clamp(v, lo, hi); }
vec3 _clamp(vec3 v, float lo, float hi) { return clamp(v, vec3(lo), vec3(hi)); }
vec4 _clamp(vec4 v, float lo, float hi) { return clamp(v, vec4(lo), vec4(hi)); }
vec2 _clamp(vec2 v, float lo, float hi) { return clamp(v, vec2(lo), vec2(hi)); }
vec3 _cross(vec3 a, vec3 b) { return cross(a, b); }
vec3 _cross(vec4 a, vec4 b) { return cross(a.xyz, b.xyz); }
vec3 _cross(vec3 a, vec4 b) { return cross(a, b.xyz); }
vec3 _cross(vec4 a, vec3 b) { return cross(a.xyz, b); }
float _cross(vec2 a, vec2 b) { return a.x * b.y - a.y * b.x; }
float _dot(vec3 a, vec3 b) { return dot(a, b); }
float _dot(vec4 a, vec4 b) { return dot(a, b); }
float _dot(vec3 a, vec4 b) { return dot(a, b.xyz); }
float _dot(vec4 a, vec3 b) { return dot(a.xyz, b); }
float _dot(vec2 a, vec2 b) { return dot(a, b); }
float _abs(float v) { return abs(v); }
vec2 _abs(vec2 v) { return abs(v); }
vec3 _abs(vec3 v) { return abs(v); }
vec4 _abs(vec4 v) { return abs(v); }
int _abs(int v) { return abs(v); }
float _pow(float a, float b) { return pow(abs(a), b); }
float _pow(float a, int b) { return pow(abs(a), float(b)); }
float _pow(int a, float b) { return pow(abs(float(a)), b); }
vec2 _pow(vec2 a, vec2 b) { return pow(abs(a), b); }
vec3 _pow(vec3 a, vec3 b) { return pow(abs(a), b); }
vec4 _pow(vec4 a, vec4 b) { return pow(abs(a), b); }
vec3 _pow(vec3 a, float b) { return pow(abs(a), vec3(b)); }
vec4 _pow(vec4 a, float b) { return pow(abs(a), vec4(b)); }
vec3 _pow(vec3 a, vec4 b) { return pow(abs(a), b.xyz); }
vec4 _pow(vec4 a, vec3 b) { return pow(abs(a), vec4(b, 1)); }
vec3 _pow(float a, vec3 b) { return pow(vec3(abs(a)), b); }
vec4 _pow(float a, vec4 b) { return pow(vec4(abs(a)), b); }
vec2 _pow(vec2 a, float b) { return pow(abs(a), vec2(b)); }
vec2 _pow(float a, vec2 b) { return pow(vec2(abs(a)), b); }
float _smoothstep(float e0, float e1, float v) { return smoothstep(e0, e1, v); }
vec3 _smoothstep(float e0, float e1, vec3 v) { return smoothstep(vec3(e0), vec3(e1), v); }
vec4 _smoothstep(float e0, float e1, vec4 v) { return smoothstep(vec4(e0), vec4(e1), v); }
vec2 _smoothstep(float e0, float e1, vec2 v) { return smoothstep(vec2(e0), vec2(e1), v); }
float _smoothstep(float e0, float e1, int v) { return smoothstep(e0, e1, float(v)); }
float _step(float e, float v) { return step(e, v); }
vec3 _step(float e, vec3 v) { return step(vec3(e), v); }
vec4 _step(float e, vec4 v) { return step(vec4(e), v); }
vec3 _step(vec3 e, vec3 v) { return step(e, v); }
vec4 _step(vec4 e, vec4 v) { return step(e, v); }
float _fmod(float a, float b) { return fmod(a, b); }
float _fmod(float a, int b) { return fmod(a, float(b)); }
float _fmod(int a, int b) { return float(a % b); }
vec2 _fmod(vec2 a, vec2 b) { return fmod(a, b); }
vec2 _fmod(vec2 a, float b) { return fmod(a, vec2(b)); }
vec3 _fmod(vec3 a, float b) { return fmod(a, vec3(b)); }
float _sqrt(float a) { return sign(a) * sqrt(abs(a)); }
vec2 _sqrt(vec2 a) { return sign(a) * sqrt(abs(a)); }
vec3 _sqrt(vec3 a) { return sign(a) * sqrt(abs(a)); }
vec4 _sqrt(vec4 a) { return sign(a) * sqrt(abs(a)); }
vec2 _normalize(vec2 v) { float l = length(v); return l > 0.0 ? v / l : vec2(0); }
vec3 _normalize(vec3 v) { float l = length(v); return l > 0.0 ? v / l : vec3(0); }
vec4 _normalize(vec4 v) { float l = length(v); return l > 0.0 ? v / l : vec4(0); }
float lum(vec4 c) { return dot(c.xyz, vec3(0.32, 0.49, 0.29)); }
float lum(vec3 c) { return dot(c, vec3(0.32, 0.49, 0.29)); }
float lum(vec2 c) { return dot(vec3(c, 0.0), vec3(0.32, 0.49, 0.29)); }
float lum(float c) { return c; }
float _normalize(float x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }
vec4 _f4(vec4 v) { return v; }
vec4 _f4(vec3 v) { return vec4(v, 0.0); }
vec4 _f4(vec2 v) { return vec4(v, 0.0, 0.0); }
vec4 _f4(float v) { return vec4(v, v, v, 0.0); }
vec3 _f3(vec4 v) { return v.xyz; }
vec3 _f3(vec3 v) { return v; }
vec3 _f3(vec2 v) { return vec3(v, 0.0); }
vec3 _f3(float v) { return vec3(v, v, v); }
vec2 _f2(vec4 v) { return v.xy; }
vec2 _f2(vec3 v) { return v.xy; }
vec2 _f2(vec2 v) { return v; }
vec2 _f2(float v) { return vec2(v, v); }
float _f1(vec4 v) { return v.x; }
float _f1(vec3 v) { return v.x; }
float _f1(vec2 v) { return v.x; }
float _f1(float v) { return v; }
vec4 _f4(bvec4 v) { return vec4(v); }
vec3 _f3(bvec4 v) { return vec3(v.xyz); }
vec3 _f3(bvec3 v) { return vec3(v); }
vec3 _f3(bvec2 v) { return vec3(vec2(v), 0.0); }
vec4 _f4(bvec2 v) { return vec4(vec2(v), 0.0, 0.0); }
vec2 _f2(bvec4 v) { return vec2(v.xy); }
vec2 _f2(bvec3 v) { return vec2(v.xy); }
vec2 _f2(bvec2 v) { return vec2(v); }
float _f1(bvec4 v) { return float(v.x); }
float _f1(bvec3 v) { return float(v.x); }
float _f1(bvec2 v) { return float(v.x); }
mat2 _float2x2(float a, float b, float c, float d) { return mat2(vec2(a, c), vec2(b, d)); }
mat2 _float2x2(vec4 v) { return mat2(vec2(v.x, v.z), vec2(v.y, v.w)); }
mat2 _float2x2(float a, float b, vec2 cd) { return mat2(vec2(a, cd.x), vec2(b, cd.y)); }
mat2 _float2x2(vec2 ab, float c, float d) { return mat2(vec2(ab.x, c), vec2(ab.y, d)); }
mat2 _float2x2(vec2 ab, vec2 cd) { return mat2(vec2(ab.x, cd.x), vec2(ab.y, cd.y)); }
)";

// The preamble's _max overloads; its _min ones are the same with min for max.
constexpr std::string_view kMaxOverloads = R"(
int _max(int a, int b) { return max(a, b); }
float _max(float a, float b) { return max(a, b); }
vec2 _max(vec2 a, vec2 b) { return max(a, b); }
vec3 _max(vec3 a, vec3 b) { return max(a, b); }
vec4 _max(vec4 a, vec4 b) { return max(a, b); }
vec3 _max(vec3 a, float b) { return max(a, vec3(b)); }
vec4 _max(vec4 a, float b) { return max(a, vec4(b)); }
vec3 _max(float a, vec3 b) { return max(vec3(a), b); }
vec4 _max(float a, vec4 b) { return max(vec4(a), b); }
vec4 _max(vec4 a, vec3 b) { return max(a, vec4(b, 1)); }
vec4 _max(vec3 a, vec4 b) { return max(vec4(a, 1), b); }
float _max(int a, float b) { return max(float(a), b); }
float _max(float a, int b) { return max(a, float(b)); }
)";

// The legacy fragment's sampling macros; its three samplers become each unit's own.
constexpr std::string_view kTextureMacros = R"(
#define sampleTexture(tex, coord) texture(tex, _f2(coord))
#define sampleTexture3D(tex, coord) texture(tex, _f3(coord))
#define sampleTextureLod(tex, coord) textureLod(tex, vec2((coord).xy), (coord).w)
#define sampleTextureBias(tex, coord) texture(tex, vec2((coord).xy), (coord).w)
#define GetPixel(c) texture(texMain, _f2(c))
#define GetBlur1(c) texture(texBlur1, _f2(c))
#define GetBlur2(c) texture(texBlur2, _f2(c))
#define GetBlur3(c) texture(texBlur3, _f2(c))
)";

// Words GLSL reserves that Metal does not, which a preset may use as names.
constexpr std::array<std::string_view, 36> kGlslOnlyWords = {
    "input",     "output",    "sample",    "filter",    "smooth",   "flat",
    "active",    "common",    "partition", "patch",     "buffer",   "shared",
    "texture",   "fixed",     "superp",    "precision", "highp",    "mediump",
    "lowp",      "attribute", "varying",   "coherent",  "restrict", "readonly",
    "writeonly", "resource",  "invariant", "centroid",  "layout",   "subroutine",
    "external",  "interface", "noinline",  "packed",    "cast",     "noperspective"};

// Types that a statement may start with to count as a declaration. "return c" has the same shape
// as "float3 c", and this list is what tells them apart in readDeclaration. A statement with a
// type not listed here stays inside main, where the helper functions cannot see its variable.
constexpr std::array<std::string_view, 26> kTypeNames = {
    "float",    "float1",   "float2",   "float3",   "float4",   "half",     "half2",
    "half3",    "half4",    "int",      "int2",     "int3",     "int4",     "uint",
    "bool",     "bool2",    "bool3",    "bool4",    "float2x2", "float3x3", "float4x4",
    "float2x3", "float3x2", "float4x3", "float3x4", "uint2"};

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127. The underscore counts, so "my_input" is one word and not a use of "input".
bool isIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool isTypeName(std::string_view word) {
    for (std::string_view t : kTypeNames)
        if (t == word) return true;
    return false;
}

// The position of the bracket closing the one at `open`, npos when it never closes.
std::size_t closing(const std::string& s, std::size_t open) {
    // Only brackets of the kind at `open` are counted and other kinds are passed over, so
    // closing("(a[)", 0) gives 3. The first character raises the depth to 1, and the first return
    // to 0 is its partner.
    const char o = s[open];
    const char c = o == '(' ? ')' : o == '{' ? '}' : ']';
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        if (s[i] == o) ++depth;
        if (s[i] == c && --depth == 0) return i;
    }
    return npos;
}

// Takes a view so that callers can trim a slice without copying it first. Blank or empty text
// gives an empty string.
std::string trimmed(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])) != 0) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])) != 0) --e;
    return std::string(s.substr(b, e - b));
}

// Statements at the top level of a text: split at the semicolons outside any bracket; each
// comes without its semicolon. A text after the last semicolon is a statement too.
std::vector<std::string> statements(const std::string& text) {
    std::vector<std::string> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // All bracket kinds share one depth. The semicolons in a for header or a lambda body are
        // therefore inside, and "for (i = 0; i < 3; ++i) x += i;" comes out as one statement.
        if (c == '(' || c == '{' || c == '[') ++depth;
        if (c == ')' || c == '}' || c == ']') --depth;
        if (c == ';' && depth == 0) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // Blank text after the last semicolon is dropped here, but a blank statement between two
    // semicolons is kept, and the caller has to skip it.
    if (!trimmed(std::string_view(text).substr(start)).empty()) out.push_back(text.substr(start));
    return out;
}

// Replaces `word` where it stands alone, in one pass over the source text; replacements are not
// searched again, so they may contain the word themselves. `word` must not be empty: find would
// match at `pos` each time and the loop would never advance.
std::string renamedWord(const std::string& text, std::string_view word,
                        const std::string& replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = text.find(word, pos);
        if (at == npos) break;
        const std::size_t end = at + word.size();
        // A whole word has no identifier character on either side and no dot in front. The dot
        // rule spares members: renaming "sample" must leave "tex.sample(" alone, because glslText
        // looks for that call afterwards.
        const bool whole = (at == 0 || !isIdent(text[at - 1])) &&
                           (end >= text.size() || !isIdent(text[end])) &&
                           (at == 0 || text[at - 1] != '.');
        // Copies the text since the last match, with the word itself only when it is not replaced.
        // For "a input" the match ends at 7, so 7 - 0 - 5 = 2 characters, "a ", go out before the
        // replacement.
        out.append(text, pos, end - pos - (whole ? word.size() : 0));
        if (whole) out += replacement;
        pos = end;
    }
    out.append(text, pos, npos);
    return out;
}

// Everything a Metal expression spells that GLSL spells otherwise: reserved names renamed,
// texture.sample(sampler, coordinate[, level(x) | bias(x)]) calls, the stage inputs.
std::string glslText(std::string text) {
    // This has to come before the sampling calls are rewritten: "texture" is in the list, and the
    // texture( calls written below would otherwise be renamed as well.
    for (std::string_view word : kGlslOnlyWords)
        text = renamedWord(text, word, "_md_gl_" + std::string(word));
    std::size_t pos = 0;
    while ((pos = text.find(".sample(", pos)) != npos) {
        // Walks back over the identifier in front of the dot to find the texture's name. In "c =
        // tex.sample(s, uv)" the dot is at 7, `begin` ends at 4 and the opening parenthesis is at
        // 14.
        std::size_t begin = pos;
        while (begin > 0 && isIdent(text[begin - 1])) --begin;
        const std::size_t open = pos + 7;
        const std::size_t close = closing(text, open);
        // With no plain name before the dot, as in "f(x).sample(", or no closing parenthesis, the
        // call stays as it is. Moving to `open` gets past this match, or the search would find it
        // for ever.
        if (begin == pos || close == npos) {
            pos = open;
            continue;
        }
        std::vector<std::string> args;
        int depth = 0;
        std::size_t argStart = open + 1;
        // Splits at the commas outside nested brackets, so the comma in "float2(x, y)" does not
        // cut a coordinate in two.
        for (std::size_t i = open + 1; i < close; ++i) {
            if (text[i] == '(' || text[i] == '[' || text[i] == '{') ++depth;
            if (text[i] == ')' || text[i] == ']' || text[i] == '}') --depth;
            if (text[i] == ',' && depth == 0) {
                args.push_back(trimmed(std::string_view(text).substr(argStart, i - argStart)));
                argStart = i + 1;
            }
        }
        // The last argument has no comma after it. An empty argument list still yields one empty
        // entry, so `args` is never empty.
        args.push_back(trimmed(std::string_view(text).substr(argStart, close - argStart)));
        const std::string texture = text.substr(begin, pos - begin);
        std::string call;
        if (args.size() < 2) {
            call = "texture(" + texture + ")";  // not a sampling call GLSL can take
        } else if (args.size() == 3 && args[2].rfind("level(", 0) == 0) {
            // The sampler, args[0], is dropped, since a GLSL sampler uniform stands for both
            // texture and sampler. Cutting 5 characters removes "level" and keeps its parentheses:
            // t.sample(s, uv, level(2.0)) becomes textureLod(t, uv, (2.0)).
            call = "textureLod(" + texture + ", " + args[1] + ", " + args[2].substr(5) + ")";
        } else if (args.size() == 3 && args[2].rfind("bias(", 0) == 0) {
            // The bias is the optional third argument of GLSL's texture(). Four characters go,
            // "bias", and again the parentheses stay.
            call = "texture(" + texture + ", " + args[1] + ", " + args[2].substr(4) + ")";
        } else {
            // Any other form keeps its arguments after the sampler in order: t.sample(s, uv)
            // becomes texture(t, uv).
            call = "texture(" + texture;
            for (std::size_t i = 1; i < args.size(); ++i) call += ", " + args[i];
            call += ")";
        }
        text.replace(begin, close + 1 - begin, call);
        // Goes on after the new call, whose length differs from that of the old one.
        pos = begin + call.size();
    }
    // The whole-word rule covers these dotted names too: "in.color" is replaced, but the same
    // letters at the end of "origin.color" are not. The new names must match the inputs that
    // portLegacyMetalSource declares.
    text = renamedWord(text, "in.texCoord", "v_texCoord");
    text = renamedWord(text, "in.origCoord", "v_origCoord");
    text = renamedWord(text, "in.color", "v_color");
    return text;
}

// A fragment's returns, which GLSL's main cannot make: "return value;" hands the value to the
// output and ends main.
std::string returnsToOutput(std::string text) {
    std::size_t at = 0;
    while ((at = text.find("return", at)) != npos) {
        const std::size_t after = at + 6;
        // Passes over longer names that only contain the word, such as "returnValue".
        if ((at > 0 && isIdent(text[at - 1])) || (after < text.size() && isIdent(text[after]))) {
            at = after;
            continue;
        }
        int depth = 0;
        std::size_t end = after;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (c == '(' || c == '[' || c == '{') ++depth;
            if (c == ')' || c == ']' || c == '}') --depth;
            // Semicolons inside brackets belong to the value. A depth below zero means that the
            // enclosing block closed before any semicolon came; the scan stops there, and the
            // check below then leaves the rest of the text unchanged.
            if ((c == ';' && depth == 0) || depth < 0) break;
        }
        if (end >= text.size() || text[end] != ';') break;
        const std::string value = trimmed(std::string_view(text).substr(after, end - after));
        // The braces keep the two statements together as one, so "if (x) return a;" becomes "if
        // (x) { fragColor = (a); return; }" and the return still depends on the condition.
        const std::string replacement =
            value.empty() ? "return;" : "{ fragColor = (" + value + "); return; }";
        text.replace(at, end + 1 - at, replacement);
        // The replacement contains "return" itself, so the search must resume behind it or it
        // would match its own output.
        at += replacement.size();
    }
    return text;
}

// A declaration taken apart, so that type and name can go to global scope while the value is
// assigned in main.
struct Declaration {
    std::string type;
    std::string name;
    std::string value;  // empty: none
};

// "type name" or "type name = value", perhaps with "const" first; false for anything else.
bool readDeclaration(const std::string& statement, Declaration& d) {
    // The value group takes any characters, newlines included, so an initialiser may span lines. A
    // leading const is matched but not captured, because the variable becomes a global that main
    // assigns. "float a, b" and arrays do not fit this form.
    static const std::regex form(
        R"(^\s*(?:const\s+)?([A-Za-z_]\w*)\s+([A-Za-z_]\w*)\s*(=[\s\S]*)?$)");
    std::smatch m;
    if (!std::regex_match(statement, m, form) || !isTypeName(m[1].str())) return false;
    d.type = m[1].str();
    d.name = m[2].str();
    // The group begins with the equals sign, which is cut off: "float2 uv = p * 2.0" gives type
    // "float2", name "uv" and value "p * 2.0".
    d.value = m[3].matched ? trimmed(m[3].str().substr(1)) : std::string();
    return true;
}

// "auto name = [&](params) -> type { body }" as the GLSL function "type name(params) { body }".
bool readLambda(const std::string& statement, std::string& function) {
    // Only a lambda that captures with [&] and names its return type is accepted, since a GLSL
    // function must state its type. On any mismatch the result is false and `function` is left
    // untouched.
    static const std::regex head(R"(^\s*auto\s+([A-Za-z_]\w*)\s*=\s*\[&\]\s*\()");
    std::smatch m;
    if (!std::regex_search(statement, m, head)) return false;
    // The match starts at the beginning of the statement and ends with the parenthesis, so its
    // length less one is the parenthesis's index. "auto f = [&](" is 13 long, which gives 12.
    const std::size_t open = static_cast<std::size_t>(m.length(0)) - 1;
    const std::size_t close = closing(statement, open);
    if (close == npos) return false;
    static const std::regex arrow(R"(^\s*->\s*([A-Za-z_]\w*)\s*\{)");
    const std::string rest = statement.substr(close + 1);
    std::smatch a;
    if (!std::regex_search(rest, a, arrow)) return false;
    // Turns an offset within `rest` back into one within `statement`. For "auto f = [&](float x)
    // -> float { return x; }", `close` is 20 and the arrow part is 11 long, so the brace is at 20
    // + 1 + 11 - 1 = 31.
    const std::size_t brace = close + 1 + static_cast<std::size_t>(a.length(0)) - 1;
    const std::size_t end = closing(statement, brace);
    // Text after the body's closing brace means that this is more than one lambda, so it is
    // refused rather than cut short.
    if (end == npos || !trimmed(std::string_view(statement).substr(end + 1)).empty()) return false;
    // That example comes out as "float f(float x) { return x; }". Metal type names may stay,
    // because kPrelude defines them as macros.
    function = a[1].str() + " " + m[1].str() + "(" + statement.substr(open + 1, close - open - 1) +
               ") " + statement.substr(brace, end + 1 - brace) + "\n";
    return true;
}

}  // namespace

// Works in three steps: find the landmarks, cut the text between them, then write the GLSL from
// top to bottom. The landmarks are matched by exact spelling and spacing, so a change in how the
// source is written needs the same change here.
std::string portLegacyMetalSource(const std::string& metal) {
    const std::size_t structAt = metal.find("struct MilkDropUniforms {");
    const bool isWarp = metal.find("fragment float4 warpFragment(") != npos;
    // A source that contains the warp fragment is treated as a warp, even if a composite fragment
    // is there too.
    const std::size_t fragmentAt =
        metal.find(isWarp ? "fragment float4 warpFragment(" : "fragment float4 compositeFragment(");
    if (structAt == npos || fragmentAt == npos) return {};
    // Both landmark strings contain their opening bracket, so after the check above these two
    // searches always succeed; only the closing brackets can be missing.
    const std::size_t structOpen = metal.find('{', structAt);
    const std::size_t structClose = closing(metal, structOpen);
    const std::size_t paramsOpen = metal.find('(', fragmentAt);
    const std::size_t paramsClose = closing(metal, paramsOpen);
    if (structClose == npos || paramsClose == npos) return {};
    const std::size_t bodyOpen = metal.find('{', paramsClose);
    // The last brace of the whole text is taken as the end of the fragment, so the fragment
    // function has to be the last block in the source.
    const std::size_t bodyClose = metal.rfind('}');
    if (bodyOpen == npos || bodyClose == npos || bodyClose < bodyOpen) return {};
    const std::string inner = metal.substr(bodyOpen + 1, bodyClose - bodyOpen - 1);

    const std::string_view kHelpers = "    // Preset helpers\n";
    const std::string_view kBody = "    // Translated shader body\n";
    // These landmarks divide the body in this order: declarations, sampling macros, optional
    // helpers, translated body, closing lines. Only the helpers may be absent.
    const std::size_t macrosAt = inner.find("    #define sampleTexture(");
    const std::size_t helpersAt = inner.find(kHelpers);
    const std::size_t bodyAt = inner.find(kBody);
    const std::size_t tailAt = inner.rfind("    ret.a = ");
    if (macrosAt == npos || bodyAt == npos || tailAt == npos || tailAt < bodyAt) return {};
    // What lies between the first sampling macro and the next marker is not carried over;
    // kTextureMacros takes its place.
    const std::string locals = inner.substr(0, macrosAt);
    std::string helpers;
    if (helpersAt != npos && helpersAt < bodyAt)
        helpers = inner.substr(helpersAt + kHelpers.size(), bodyAt - helpersAt - kHelpers.size());
    const std::string body = inner.substr(bodyAt + kBody.size(), tailAt - bodyAt - kBody.size());
    const std::string tail = inner.substr(tailAt);

    // The prelude has to come first, because GLSL allows nothing but comments and white space
    // before #version.
    std::string out(kPrelude);
    // The struct's members are copied verbatim, so their order and types still decide the offsets,
    // here by std430 rules.
    out += "layout(std430, binding = 1) readonly buffer LegacyMilkDropUniforms {" +
           metal.substr(structOpen + 1, structClose - structOpen - 1) + "} _md_u;\n";
    static const std::regex texture(
        R"(texture(2d|3d)<float>\s+([A-Za-z_]\w*)\s*\[\[texture\((\d+)\)\]\])");
    // Kept in a named string because the regex iterator points into it for the whole loop.
    const std::string params = metal.substr(paramsOpen, paramsClose - paramsOpen);
    for (std::sregex_iterator it(params.begin(), params.end(), texture), end; it != end; ++it) {
        // The unit number in the Metal attribute becomes the binding: "texture2d<float> texMain
        // [[texture(0)]]" turns into "layout(binding = 0) uniform sampler2D texMain;".
        out += "layout(binding = " + (*it)[3].str() + ") uniform sampler" +
               ((*it)[1].str() == "3d" ? "3D " : "2D ") + (*it)[2].str() + ";\n";
    }
    out += isWarp ? "in vec2 v_texCoord;\nin vec2 v_origCoord;\nin vec4 v_color;\n"
                  : "in vec2 v_texCoord;\nlayout(location = 2) in vec4 v_color;\n"
                    "layout(location = 3) in vec2 v_radAng;\n";
    out += "out vec4 fragColor;\n";
    out += kOverloads;
    const std::string maxOverloads(kMaxOverloads);
    out += maxOverloads;
    // Replaces each "max", in the overload's name and in the built-in it calls, so "_max(...) {
    // return max(a, b); }" becomes "_min(...) { return min(a, b); }". Any new text in
    // kMaxOverloads that contains those letters changes too.
    out += std::regex_replace(maxOverloads, std::regex("max"), "min");
    out += kTextureMacros;

    // The fragment's values are globals, set first thing in main, so that the helpers,
    // written as functions beside main, see them as the lambdas saw them.
    std::string globals;
    std::string functions;
    std::string directives;
    std::string setUp;
    // Sorts each statement into one of three places: a lambda becomes a function, a declaration
    // becomes a global plus an assignment, and anything else is copied into main. `setUp` grows in
    // source order over both calls, so a value can use those set before it.
    const auto take = [&](const std::string& text, bool allowLambdas) {
        std::string rest;
        for (const std::string& s : statements(glslText(text))) {
            Declaration d;
            std::string function;
            if (allowLambdas && readLambda(s, function)) {
                functions += function;
            } else if (readDeclaration(s, d)) {
                globals += d.type + " " + d.name + ";\n";
                if (!d.value.empty()) setUp += "    " + d.name + " = " + d.value + ";\n";
            } else if (!trimmed(s).empty()) {
                setUp += s + ";\n";
            }
        }
    };
    // Lambdas are looked for only in the helpers; the declarations here must be taken first, as
    // the helpers' own set-up may read them.
    take(locals, false);
    std::string helperText;
    for (std::size_t p = 0; p < helpers.size();) {
        std::size_t nl = helpers.find('\n', p);
        if (nl == npos) nl = helpers.size();
        const std::string line = helpers.substr(p, nl - p);
        // Preprocessor lines end at the newline and not at a semicolon, so they are taken out
        // first. Left in, "#define A 1" would run into the next statement and hide its
        // declaration.
        if (trimmed(line).rfind('#', 0) == 0)
            directives += trimmed(line) + "\n";
        else
            helperText += line + "\n";
        // Steps over the newline; after a last line without one, `p` passes the end and the loop
        // stops.
        p = nl + 1;
    }
    take(helperText, true);
    // Directives come first so that their macros apply to all that follows, and globals come
    // before the functions that read them.
    out += directives + globals + functions;
    // Only the main body has its returns rewritten, since the helpers are real functions and
    // return their values. Declarations in the body stay local to main.
    out += "void main() {\n" + setUp + returnsToOutput(glslText(body + tail)) + "\n}\n";
    return out;
}

}  // namespace visualizer::gl
