/*
 * Holds the sources of the overlay's three programs (rounded shapes, text and seek bars) in GLSL,
 * Metal and HLSL, and joins them into one set per language on request. The vertex stage turns
 * frame pixels into clip space and also passes the pixel position on, so that the fragment stages
 * can compute edges in pixels. The three versions of each program do the same arithmetic, so a
 * change to one belongs in the other two, and the uniform block must keep the field order of
 * OsdUniforms. Fragment colours leave with straight alpha.
 */
#include "visualizer/osd/osd_shaders.h"

namespace visualizer::osd {
namespace {

// ---- GLSL 4.30: framebuffer row 0 is the top row, so pixel y maps to clip y unflipped.

// A uniform block, not a storage buffer: a software rasteriser reads a uniform block once for
// a whole batch of pixels, a storage buffer once per pixel with a bounds check each time (on
// the overlay's large rounded rectangles that was most of a frame's processor time).
const char* const kGlslBlock = R"(
layout(std140, binding = 1) uniform OsdUBlock {
    vec4 viewport;
    vec4 rect;
    vec4 params;
    vec4 color;
    vec4 flags;
} u;
)";

// In a frame 1920 wide, x = 960 gives 960 / 1920 * 2 - 1 = 0, the middle of clip space. The inputs
// follow the order in which the painter fills a vertex: position, two texture values, colour.
const char* const kGlslVertexBody = R"(
layout(location = 0) in vec2 a_position;
layout(location = 1) in vec2 a_texCoord;
layout(location = 2) in vec4 a_color;
out vec2 v_texCoord;
out vec2 v_pixel;
out vec4 v_color;
void main() {
    v_texCoord = a_texCoord;
    v_pixel = a_position;
    v_color = a_color;
    gl_Position = vec4(a_position.x / u.viewport.x * 2.0 - 1.0,
                       a_position.y / u.viewport.y * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char* const kGlslFragmentHead = R"(
in vec2 v_texCoord;
in vec2 v_pixel;
in vec4 v_color;
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) out vec4 fragColor;
)";

// d is the signed distance to the rounded rectangle: negative inside, 0 on the edge. For 100 by 40
// with radius 10, a point 60 right of the centre has q = (20, -10) and d = 0 + 20 - 10 = 10.
// Coverage is 0.5 at d = 0, and the lower limit of 0.75 keeps hard shapes antialiased. The picture
// coordinate comes from the rectangle, not from the padded mesh, so the padding does not shrink
// the picture.
const char* const kGlslRound = R"(
void main() {
    vec2 lt = u.rect.xy;
    vec2 rb = u.rect.zw;
    vec2 centre = (lt + rb) * 0.5;
    vec2 half_size = (rb - lt) * 0.5;
    float r = min(u.params.x, min(half_size.x, half_size.y));
    vec2 q = abs(v_pixel - centre) - half_size + r;
    float d = min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - r;
    float soft = max(u.params.z, 0.75);
    float coverage = 1.0 - smoothstep(-soft, soft, d);
    vec4 c = u.color;
    if (u.flags.x > 0.5) {
        vec2 uv = clamp((v_pixel - lt) / max(rb - lt, vec2(1.0)), 0.0, 1.0);
        c = textureLod(tex, uv, 0.0) * u.color;
    }
    fragColor = vec4(c.rgb, c.a * coverage * u.params.y);
}
)";

// The text bitmap's colour is treated as already multiplied by its alpha and is divided by it
// here, since blending multiplies by alpha once more. A texel of 0.3 with alpha 0.5 becomes 0.6.
// Without the division, glyph edges would turn dark.
const char* const kGlslText = R"(
void main() {
    vec4 s = textureLod(tex, v_texCoord, 0.0);
    vec3 rgb = s.a > 0.0001 ? s.rgb / s.a : vec3(0.0);
    fragColor = vec4(rgb, s.a * u.params.y);
}
)";

// Here v_texCoord holds the left and right edge of the bar in pixels. Each edge becomes a ramp one
// pixel wide: with the left edge at 10.25, the pixel centred on 10.5 gets 0.25 + 0.5 = 0.75, the
// share of it that the bar covers.
const char* const kGlslBars = R"(
void main() {
    float x = v_pixel.x;
    float w = max(abs(dFdx(x)), 0.00001);
    float left = clamp((x - v_texCoord.x) / w + 0.5, 0.0, 1.0);
    float right = clamp((v_texCoord.y - x) / w + 0.5, 0.0, 1.0);
    fragColor = vec4(v_color.rgb, v_color.a * u.params.y * left * right);
}
)";

// The version line must come before anything else in a GLSL source, so it is put in front of the
// shared block. The values are returned in the member order of OsdShaderSet: round, text, bars,
// each with its vertex text first.
OsdShaderSet glslSet() {
    const std::string head = "#version 430 core\n";
    const std::string vertex = head + kGlslBlock + kGlslVertexBody;
    const std::string fragment = head + kGlslBlock + kGlslFragmentHead;
    return {vertex, fragment + kGlslRound, vertex, fragment + kGlslText,
            vertex, fragment + kGlslBars};
}

// ---- Metal Shading Language: pixel y grows downwards, clip y upwards.

const char* const kMslHead = R"(#include <metal_stdlib>
using namespace metal;
struct OsdU { float4 viewport; float4 rect; float4 params; float4 color; float4 flags; };
struct OsdVertexIn { float2 position; float2 texCoord; float4 color; };
struct OsdVertexOut { float4 position [[position]]; float2 texCoord; float2 pixel; float4 color; };
static OsdVertexOut osd_vertex(const device OsdVertexIn* v, constant OsdU& u, uint vid) {
    OsdVertexOut o;
    float2 p = v[vid].position;
    o.position = float4(p.x / u.viewport.x * 2.0 - 1.0, 1.0 - p.y / u.viewport.y * 2.0, 0.0, 1.0);
    o.texCoord = v[vid].texCoord;
    o.pixel = p;
    o.color = v[vid].color;
    return o;
}
)";

// Writes a vertex entry point that differs only in its name and leaves the work to osd_vertex.
// Vertices are read from buffer 0 by index, so OsdVertexIn must match the vertex in memory: two
// float2 fill the 16 bytes before the float4, leaving no gap.
std::string mslVertex(const char* name) {
    return std::string("vertex OsdVertexOut ") + name +
           "(const device OsdVertexIn* v [[buffer(0)]], constant OsdU& u [[buffer(1)]], "
           "uint vid [[vertex_id]]) { return osd_vertex(v, u, vid); }\n";
}

// The same distance calculation as kGlslRound. The block is at buffer 0 in this stage but at
// buffer 1 in the vertex stage, where buffer 0 holds the vertices.
const char* const kMslRound = R"(
fragment float4 osd_round_f(OsdVertexOut in [[stage_in]], constant OsdU& u [[buffer(0)]],
                            texture2d<float> tex [[texture(0)]], sampler samp [[sampler(2)]]) {
    float2 lt = u.rect.xy;
    float2 rb = u.rect.zw;
    float2 centre = (lt + rb) * 0.5;
    float2 half_size = (rb - lt) * 0.5;
    float r = min(u.params.x, min(half_size.x, half_size.y));
    float2 q = abs(in.pixel - centre) - half_size + r;
    float d = min(max(q.x, q.y), 0.0) + length(max(q, float2(0.0))) - r;
    float soft = max(u.params.z, 0.75);
    float coverage = 1.0 - smoothstep(-soft, soft, d);
    float4 c = u.color;
    if (u.flags.x > 0.5) {
        float2 uv = clamp((in.pixel - lt) / max(rb - lt, float2(1.0)), 0.0, 1.0);
        c = tex.sample(samp, uv, level(0.0)) * u.color;
    }
    return float4(c.rgb, c.a * coverage * u.params.y);
}
)";

const char* const kMslText = R"(
fragment float4 osd_text_f(OsdVertexOut in [[stage_in]], constant OsdU& u [[buffer(0)]],
                           texture2d<float> tex [[texture(0)]], sampler samp [[sampler(2)]]) {
    float4 s = tex.sample(samp, in.texCoord, level(0.0));
    float3 rgb = s.a > 0.0001 ? s.rgb / s.a : float3(0.0);
    return float4(rgb, s.a * u.params.y);
}
)";

// Takes no texture or sampler, in step with the painter, which submits the bars as untextured.
const char* const kMslBars = R"(
fragment float4 osd_bars_f(OsdVertexOut in [[stage_in]], constant OsdU& u [[buffer(0)]]) {
    float x = in.pixel.x;
    float w = max(abs(dfdx(x)), 0.00001);
    float left = clamp((x - in.texCoord.x) / w + 0.5, 0.0, 1.0);
    float right = clamp((in.texCoord.y - x) / w + 0.5, 0.0, 1.0);
    return float4(in.color.rgb, in.color.a * u.params.y * left * right);
}
)";

// Each text holds both stages and is a complete source, so the head is repeated in all three. The
// vertex names follow the fragment functions: osd_round_v goes with osd_round_f.
OsdShaderSet mslSet() {
    const std::string head = kMslHead;
    return {head + mslVertex("osd_round_v") + kMslRound, "",
            head + mslVertex("osd_text_v") + kMslText,   "",
            head + mslVertex("osd_bars_v") + kMslBars,   ""};
}

// ---- HLSL: as Metal, pixel y down.

const char* const kHlslHead = R"(
cbuffer OsdU : register(b0) { float4 viewport; float4 rect; float4 params; float4 color; float4 flags; };
Texture2D tex : register(t0);
SamplerState samp : register(s2);
struct VSIn { float2 position : POSITION; float2 texCoord : TEXCOORD0; float4 color : COLOR0; };
struct PSIn { float4 position : SV_Position; float2 texCoord : TEXCOORD0; float2 pixel : TEXCOORD1; float4 color : COLOR0; };
PSIn VS(VSIn v) {
    PSIn o;
    o.position = float4(v.position.x / viewport.x * 2.0 - 1.0, 1.0 - v.position.y / viewport.y * 2.0, 0.0, 1.0);
    o.texCoord = v.texCoord;
    o.pixel = v.position;
    o.color = v.color;
    return o;
}
)";

// The members of a cbuffer are global names in HLSL, hence rect and params without a prefix. The
// pixel position is the one passed on by the vertex stage, in the same coordinates as rect.
const char* const kHlslRound = R"(
float4 PS(PSIn i) : SV_Target {
    float2 lt = rect.xy;
    float2 rb = rect.zw;
    float2 centre = (lt + rb) * 0.5;
    float2 half_size = (rb - lt) * 0.5;
    float r = min(params.x, min(half_size.x, half_size.y));
    float2 q = abs(i.pixel - centre) - half_size + r;
    float d = min(max(q.x, q.y), 0.0) + length(max(q, float2(0.0, 0.0))) - r;
    float soft = max(params.z, 0.75);
    float coverage = 1.0 - smoothstep(-soft, soft, d);
    float4 c = color;
    if (flags.x > 0.5) {
        float2 uv = saturate((i.pixel - lt) / max(rb - lt, float2(1.0, 1.0)));
        c = tex.SampleLevel(samp, uv, 0.0) * color;
    }
    return float4(c.rgb, c.a * coverage * params.y);
}
)";

// Where alpha is almost 0 the colour is set to black instead of being divided by it; with that
// little alpha the choice cannot be seen.
const char* const kHlslText = R"(
float4 PS(PSIn i) : SV_Target {
    float4 s = tex.SampleLevel(samp, i.texCoord, 0.0);
    float3 rgb = s.a > 0.0001 ? s.rgb / s.a : float3(0.0, 0.0, 0.0);
    return float4(rgb, s.a * params.y);
}
)";

// ddx gives how far x moves from one pixel to the next, normally 1; the tiny lower limit keeps the
// divisions below from dividing by zero.
const char* const kHlslBars = R"(
float4 PS(PSIn i) : SV_Target {
    float x = i.pixel.x;
    float w = max(abs(ddx(x)), 0.00001);
    float left = saturate((x - i.texCoord.x) / w + 0.5);
    float right = saturate((i.texCoord.y - x) / w + 0.5);
    return float4(i.color.rgb, i.color.a * params.y * left * right);
}
)";

// Every text uses the entry names VS and PS, which is possible because each is compiled on its
// own.
OsdShaderSet hlslSet() {
    const std::string head = kHlslHead;
    return {head + kHlslRound, "", head + kHlslText, "", head + kHlslBars, ""};
}

}  // namespace

// Only the language asked for is built. A local static is initialised once even when two threads
// arrive together, which matters because the painter may compile on a thread other than the render
// thread. The returned pointer needs no release.
const OsdShaderSet* shaderSetFor(ShaderLanguage language) {
    switch (language) {
        case ShaderLanguage::MSL: {
            static const OsdShaderSet set = mslSet();
            return &set;
        }
        case ShaderLanguage::GLSL: {
            static const OsdShaderSet set = glslSet();
            return &set;
        }
        case ShaderLanguage::HLSL: {
            static const OsdShaderSet set = hlslSet();
            return &set;
        }
    }
    return nullptr;
}

}  // namespace visualizer::osd
