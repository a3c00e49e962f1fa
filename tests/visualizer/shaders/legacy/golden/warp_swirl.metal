#include <metal_stdlib>
using namespace metal;

#pragma clang diagnostic ignored "-Wunused-variable"

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif
#define M_PI_2 6.28318530717958647692
#define M_INV_PI_2 0.15915494309189533577
#define float1 float


struct MilkDropUniforms {
    float time;
    float fps;
    float frame;
    float bass;
    float mid;
    float treb;
    float vol;
    float bass_att;
    float mid_att;
    float treb_att;
    float q[32];
    float texsize_x;
    float texsize_y;
    float aspect_x;
    float aspect_y;
    float rand_preset[4];
    float rand_frame[4];
    float4 _c0;
    float4 _c1;
    float4 _c2;
    float4 _c3;
    float4x4 rot_matrix;
    float4 blur_min;
    float4 blur_max;
    float video_echo_alpha;
    float video_echo_zoom;
    int video_echo_orientation;
    int darken_center;
    int darken;
    int invert;
    int brighten;
    int solarize;
    float gamma;
    int wrap;
    float _pad[1];
};

struct WarpVertexIn {
    float2 position;
    float2 texCoord;
    float4 color;
};

struct WarpVertexOut {
    float4 position [[position]];
    float2 texCoord;
    float2 origCoord;
    float4 color;
};

struct CompositeVertexIn {
    float2 position;
    float2 texCoord;
};

struct CompositeVertexOut {
    float4 position [[position]];
    float2 texCoord;
};

vertex WarpVertexOut warpVertex(
    uint vid [[vertex_id]],
    const device WarpVertexIn* vertices [[buffer(0)]],
    constant MilkDropUniforms& u [[buffer(1)]])
{
    WarpVertexOut out;
    float2 pos = vertices[vid].position;
    out.position = float4(pos.x * 2.0 - 1.0, 1.0 - pos.y * 2.0, 0.0, 1.0);
    out.texCoord = vertices[vid].texCoord;
    out.origCoord = pos;
    out.color = vertices[vid].color;
    return out;
}

inline float _mix(float a, float b, float t) { return mix(a, b, t); }
inline float2 _mix(float2 a, float2 b, float t) { return mix(a, b, t); }
inline float2 _mix(float2 a, float2 b, float2 t) { return mix(a, b, t); }
inline float3 _mix(float3 a, float3 b, float t) { return mix(a, b, t); }
inline float3 _mix(float3 a, float3 b, float3 t) { return mix(a, b, t); }
inline float4 _mix(float4 a, float4 b, float t) { return mix(a, b, t); }
inline float4 _mix(float4 a, float4 b, float4 t) { return mix(a, b, t); }
inline float4 _mix(float4 a, float3 b, float4 t) { return mix(a, float4(b,1), t); }
inline float4 _mix(float4 a, float3 b, float t) { return mix(a, float4(b,1), t); }
inline float4 _mix(float3 a, float4 b, float t) { return mix(float4(a,1), b, t); }
inline float3 _mix(float3 a, float4 b, float3 t) { return mix(a, b.xyz, t); }
inline float4 _mix(float4 a, float b, float t) { return mix(a, float4(b), t); }
inline float4 _mix(float a, float4 b, float t) { return mix(float4(a), b, t); }
inline float4 _mix(float a, float4 b, float4 t) { return mix(float4(a), b, t); }
inline float3 _mix(float3 a, float b, float t) { return mix(a, float3(b), t); }
inline float3 _mix(float a, float3 b, float t) { return mix(float3(a), b, t); }
inline float3 _mix(float3 a, float b, float3 t) { return mix(a, float3(b), t); }
inline float4 _mix(float4 a, float b, float3 t) { return mix(a, float4(b), float4(t,0)); }
inline float4 _mix(float4 a, float4 b, float3 t) { return mix(a, b, float4(t,0)); }
inline float4 _mix(float4 a, float3 b, float3 t) { return mix(a, float4(b,1), float4(t,0)); }
inline float4 _mix(float4 a, float b, float4 t) { return mix(a, float4(b), t); }
inline float4 _mix(float3 a, float4 b, float4 t) { return mix(float4(a,1), b, t); }
inline float2 _mix(float2 a, float b, float t) { return mix(a, float2(b), t); }
inline float2 _mix(float a, float2 b, float t) { return mix(float2(a), b, t); }
inline float _length(float v) { return abs(v); }
inline float _length(float2 v) { return length(v); }
inline float _length(float3 v) { return length(v); }
inline float _length(float4 v) { return length(v); }
template<typename T> inline T _max(T a, T b) { return max(a, b); }
inline float _max(float a, float b) { return max(a, b); }
inline float3 _max(float3 a, float b) { return max(a, float3(b)); }
inline float4 _max(float4 a, float b) { return max(a, float4(b)); }
inline float3 _max(float a, float3 b) { return max(float3(a), b); }
inline float4 _max(float a, float4 b) { return max(float4(a), b); }
inline float4 _max(float4 a, float3 b) { return max(a, float4(b,1)); }
inline float4 _max(float3 a, float4 b) { return max(float4(a,1), b); }
inline float _max(int a, float b) { return max(float(a), b); }
inline float _max(float a, int b) { return max(a, float(b)); }
template<typename T> inline T _min(T a, T b) { return min(a, b); }
inline float _min(float a, float b) { return min(a, b); }
inline float3 _min(float3 a, float b) { return min(a, float3(b)); }
inline float4 _min(float4 a, float b) { return min(a, float4(b)); }
inline float3 _min(float a, float3 b) { return min(float3(a), b); }
inline float4 _min(float a, float4 b) { return min(float4(a), b); }
inline float4 _min(float4 a, float3 b) { return min(a, float4(b,1)); }
inline float4 _min(float3 a, float4 b) { return min(float4(a,1), b); }
inline float _min(int a, float b) { return min(float(a), b); }
inline float _min(float a, int b) { return min(a, float(b)); }
template<typename T> inline T _clamp(T v, T lo, T hi) { return clamp(v, lo, hi); }
inline float _clamp(float v, float lo, float hi) { return clamp(v, lo, hi); }
inline float3 _clamp(float3 v, float lo, float hi) { return clamp(v, float3(lo), float3(hi)); }
inline float4 _clamp(float4 v, float lo, float hi) { return clamp(v, float4(lo), float4(hi)); }
inline float2 _clamp(float2 v, float lo, float hi) { return clamp(v, float2(lo), float2(hi)); }
inline float3 _cross(float3 a, float3 b) { return cross(a, b); }
inline float3 _cross(float4 a, float4 b) { return cross(a.xyz, b.xyz); }
inline float3 _cross(float3 a, float4 b) { return cross(a, b.xyz); }
inline float3 _cross(float4 a, float3 b) { return cross(a.xyz, b); }
inline float _cross(float2 a, float2 b) { return a.x * b.y - a.y * b.x; }
inline float _dot(float3 a, float3 b) { return dot(a, b); }
inline float _dot(float4 a, float4 b) { return dot(a, b); }
inline float _dot(float3 a, float4 b) { return dot(a, b.xyz); }
inline float _dot(float4 a, float3 b) { return dot(a.xyz, b); }
inline float _dot(float2 a, float2 b) { return dot(a, b); }
inline float _abs(float v) { return abs(v); }
inline float2 _abs(float2 v) { return abs(v); }
inline float3 _abs(float3 v) { return abs(v); }
inline float4 _abs(float4 v) { return abs(v); }
inline int _abs(int v) { return abs(v); }
inline float _pow(float a, float b) { return pow(abs(a), b); }
inline float _pow(float a, int b) { return pow(abs(a), float(b)); }
inline float _pow(int a, float b) { return pow(abs(float(a)), b); }
inline float2 _pow(float2 a, float2 b) { return pow(abs(a), b); }
inline float3 _pow(float3 a, float3 b) { return pow(abs(a), b); }
inline float4 _pow(float4 a, float4 b) { return pow(abs(a), b); }
inline float3 _pow(float3 a, float b) { return pow(abs(a), float3(b)); }
inline float4 _pow(float4 a, float b) { return pow(abs(a), float4(b)); }
inline float3 _pow(float3 a, float4 b) { return pow(abs(a), b.xyz); }
inline float4 _pow(float4 a, float3 b) { return pow(abs(a), float4(b,1)); }
inline float3 _pow(float a, float3 b) { return pow(float3(abs(a)), b); }
inline float4 _pow(float a, float4 b) { return pow(float4(abs(a)), b); }
inline float2 _pow(float2 a, float b) { return pow(abs(a), float2(b)); }
inline float2 _pow(float a, float2 b) { return pow(float2(abs(a)), b); }
inline float _smoothstep(float e0, float e1, float v) { return smoothstep(e0, e1, v); }
inline float3 _smoothstep(float e0, float e1, float3 v) { return smoothstep(float3(e0), float3(e1), v); }
inline float4 _smoothstep(float e0, float e1, float4 v) { return smoothstep(float4(e0), float4(e1), v); }
inline float2 _smoothstep(float e0, float e1, float2 v) { return smoothstep(float2(e0), float2(e1), v); }
inline float _smoothstep(float e0, float e1, int v) { return smoothstep(e0, e1, float(v)); }
inline float _step(float e, float v) { return step(e, v); }
inline float3 _step(float e, float3 v) { return step(float3(e), v); }
inline float4 _step(float e, float4 v) { return step(float4(e), v); }
inline float3 _step(float3 e, float3 v) { return step(e, v); }
inline float4 _step(float4 e, float4 v) { return step(e, v); }
inline float _fmod(float a, float b) { return fmod(a, b); }
inline float _fmod(float a, int b) { return fmod(a, float(b)); }
inline float _fmod(int a, int b) { return float(a % b); }
inline float2 _fmod(float2 a, float2 b) { return fmod(a, b); }
inline float2 _fmod(float2 a, float b) { return fmod(a, float2(b)); }
inline float3 _fmod(float3 a, float b) { return fmod(a, float3(b)); }
inline float _sqrt(float a) { return sign(a)*sqrt(abs(a)); }
inline float2 _sqrt(float2 a) { return sign(a)*sqrt(abs(a)); }
inline float3 _sqrt(float3 a) { return sign(a)*sqrt(abs(a)); }
inline float4 _sqrt(float4 a) { return sign(a)*sqrt(abs(a)); }
inline float2 _normalize(float2 v) { float l = length(v); return l > 0.0 ? v/l : float2(0); }
inline float3 _normalize(float3 v) { float l = length(v); return l > 0.0 ? v/l : float3(0); }
inline float4 _normalize(float4 v) { float l = length(v); return l > 0.0 ? v/l : float4(0); }

inline float lum(float4 c) { return dot(c.xyz, float3(0.32, 0.49, 0.29)); }
inline float lum(float3 c) { return dot(c, float3(0.32, 0.49, 0.29)); }
inline float lum(float2 c) { return dot(float3(c, 0.0), float3(0.32, 0.49, 0.29)); }
inline float lum(float c) { return c; }

inline float _normalize(float x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

inline float4 _f4(float4 v) { return v; }
inline float4 _f4(float3 v) { return float4(v, 0.0); }
inline float4 _f4(float2 v) { return float4(v, 0.0, 0.0); }
inline float4 _f4(float  v) { return float4(v, v, v, 0.0); }
inline float3 _f3(float4 v) { return v.xyz; }
inline float3 _f3(float3 v) { return v; }
inline float3 _f3(float2 v) { return float3(v, 0.0); }
inline float3 _f3(float  v) { return float3(v, v, v); }
inline float2 _f2(float4 v) { return v.xy; }
inline float2 _f2(float3 v) { return v.xy; }
inline float2 _f2(float2 v) { return v; }
inline float2 _f2(float  v) { return float2(v, v); }
inline float _f1(float4 v) { return v.x; }
inline float _f1(float3 v) { return v.x; }
inline float _f1(float2 v) { return v.x; }
inline float _f1(float  v) { return v; }
inline float4 _f4(bool4 v) { return float4(v); }
inline float3 _f3(bool4 v) { return float3(v.xyz); }
inline float3 _f3(bool3 v) { return float3(v); }
inline float3 _f3(bool2 v) { return float3(float2(v), 0.0); }
inline float4 _f4(bool2 v) { return float4(float2(v), 0.0, 0.0); }
inline float2 _f2(bool4 v) { return float2(v.xy); }
inline float2 _f2(bool3 v) { return float2(v.xy); }
inline float2 _f2(bool2 v) { return float2(v); }
inline float _f1(bool4 v) { return float(v.x); }
inline float _f1(bool3 v) { return float(v.x); }
inline float _f1(bool2 v) { return float(v.x); }

inline float2x2 _float2x2(float a, float b, float c, float d) { return float2x2(float2(a,c), float2(b,d)); }
inline float2x2 _float2x2(float4 v) { return float2x2(float2(v.x,v.z), float2(v.y,v.w)); }
inline float2x2 _float2x2(float a, float b, float2 cd) { return float2x2(float2(a,cd.x), float2(b,cd.y)); }
inline float2x2 _float2x2(float2 ab, float c, float d) { return float2x2(float2(ab.x,c), float2(ab.y,d)); }
inline float2x2 _float2x2(float2 ab, float2 cd) { return float2x2(float2(ab.x,cd.x), float2(ab.y,cd.y)); }

fragment float4 warpFragment(
    WarpVertexOut in [[stage_in]],
    constant MilkDropUniforms& _md_u [[buffer(0)]],
    texture2d<float> texMain [[texture(0)]],
    texture2d<float> texBlur1 [[texture(1)]],
    texture2d<float> texBlur2 [[texture(2)]],
    texture2d<float> texBlur3 [[texture(3)]],
    texture2d<float> texNoiseLQ [[texture(4)]],
    texture2d<float> texNoiseMQ [[texture(5)]],
    texture2d<float> texNoiseHQ [[texture(6)]],
    texture3d<float> texNoiseVolLQ [[texture(7)]],
    texture3d<float> texNoiseVolHQ [[texture(8)]],
    sampler samplerMain [[sampler(0)]],
    sampler samplerNoise [[sampler(1)]],
    sampler samplerClamp [[sampler(2)]])
{
    float2 uv = in.texCoord;
    float2 uv_orig = in.origCoord;
    float4 ret = float4(0,0,0,1);
    float time = _md_u.time;
    float fps = _md_u.fps;
    float frame = _md_u.frame;
    float bass = _md_u.bass;
    float mid = _md_u.mid;
    float treb = _md_u.treb;
    float vol = _md_u.vol;
    float bass_att = _md_u.bass_att;
    float mid_att = _md_u.mid_att;
    float treb_att = _md_u.treb_att;
    float4 texsize = float4(_md_u.texsize_x, _md_u.texsize_y, 1.0/_md_u.texsize_x, 1.0/_md_u.texsize_y);
    float4 texsize_noise_lq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    float4 texsize_noise_mq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    float4 texsize_noise_hq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    float4 texsize_noise_vol_lq = float4(32.0, 32.0, 1.0/32.0, 1.0/32.0);
    float4 texsize_noise_vol_hq = float4(32.0, 32.0, 1.0/32.0, 1.0/32.0);
    float4 aspect = float4(_md_u.aspect_x, _md_u.aspect_y, 1.0/_md_u.aspect_x, 1.0/_md_u.aspect_y);
    float rad = length((uv_orig - 0.5) * 2.0);
    float ang = atan2(0.5 - uv_orig.y, uv_orig.x - 0.5);
    float q1 = _md_u.q[0];
    float q2 = _md_u.q[1];
    float q3 = _md_u.q[2];
    float q4 = _md_u.q[3];
    float q5 = _md_u.q[4];
    float q6 = _md_u.q[5];
    float q7 = _md_u.q[6];
    float q8 = _md_u.q[7];
    float q9 = _md_u.q[8];
    float q10 = _md_u.q[9];
    float q11 = _md_u.q[10];
    float q12 = _md_u.q[11];
    float q13 = _md_u.q[12];
    float q14 = _md_u.q[13];
    float q15 = _md_u.q[14];
    float q16 = _md_u.q[15];
    float q17 = _md_u.q[16];
    float q18 = _md_u.q[17];
    float q19 = _md_u.q[18];
    float q20 = _md_u.q[19];
    float q21 = _md_u.q[20];
    float q22 = _md_u.q[21];
    float q23 = _md_u.q[22];
    float q24 = _md_u.q[23];
    float q25 = _md_u.q[24];
    float q26 = _md_u.q[25];
    float q27 = _md_u.q[26];
    float q28 = _md_u.q[27];
    float q29 = _md_u.q[28];
    float q30 = _md_u.q[29];
    float q31 = _md_u.q[30];
    float q32 = _md_u.q[31];
    float4 texsize_noisevol_lq = texsize_noise_vol_lq;
    float4 texsize_noisevol_hq = texsize_noise_vol_hq;
    float4 rand_frame = float4(_md_u.rand_frame[0], _md_u.rand_frame[1], _md_u.rand_frame[2], _md_u.rand_frame[3]);
    float4 rand_preset = float4(_md_u.rand_preset[0], _md_u.rand_preset[1], _md_u.rand_preset[2], _md_u.rand_preset[3]);
    float4 roam_cos = float4(cos(0.005*time*0.63), cos(0.005*time*1.17), cos(0.005*time*0.93), cos(0.005*time*0.81));
    float4 roam_sin = float4(sin(0.005*time*0.63), sin(0.005*time*1.17), sin(0.005*time*0.93), sin(0.005*time*0.81));
    float4 slow_roam_cos = float4(cos(0.005*time*0.005*0.63), cos(0.005*time*0.005*1.17), cos(0.005*time*0.005*0.93), cos(0.005*time*0.005*0.81));
    float4 slow_roam_sin = float4(sin(0.005*time*0.005*0.63), sin(0.005*time*0.005*1.17), sin(0.005*time*0.005*0.93), sin(0.005*time*0.005*0.81));
    float4 rot_s1 = _md_u.rot_matrix[0];
    float4 rot_s2 = _md_u.rot_matrix[1];
    float4 rot_s3 = _md_u.rot_matrix[2];
    float4 rot_s4 = _md_u.rot_matrix[3];
    float4 rot_d1 = _md_u.rot_matrix[0];
    float4 rot_d2 = _md_u.rot_matrix[1];
    float4 rot_d3 = _md_u.rot_matrix[2];
    float4 rot_d4 = _md_u.rot_matrix[3];
    float3x3 rot_f3 = float3x3(_md_u.rot_matrix[0].xyz, _md_u.rot_matrix[1].xyz, _md_u.rot_matrix[2].xyz);
    float4 _c0 = _md_u._c0;
    float4 _c1 = _md_u._c1;
    float4 _c2 = _md_u._c2;
    float4 _c3 = _md_u._c3;
    float _qa = q1;
    float _qb = q2;
    float _qc = q3;
    float _qd = q4;
    float _qe = q5;
    float _qf = q6;
    float _qg = q7;
    float _qh = q8;
    float _qi = q9;
    float _qj = q10;
    float _qk = q11;
    float _ql = q12;
    float _qm = q13;
    float _qn = q14;
    float _qo = q15;
    float _qp = q16;
    float _qq = q17;
    float _qr = q18;
    float _qs = q19;
    float _qt = q20;
    float _qu = q21;
    float _qv = q22;
    float _qw = q23;
    float _qx = q24;
    float _qy = q25;
    float _qz = q26;
    float3 hue_shader = float3(
        0.5 + 0.5*cos(time*0.329 + 0.0),
        0.5 + 0.5*cos(time*0.329 + 2.094),
        0.5 + 0.5*cos(time*0.329 + 4.189));

    #define sampleTexture(tex, coord) tex.sample(samplerMain, _f2(coord))
    #define sampleTexture3D(tex, coord) tex.sample(samplerNoise, _f3(coord))
    #define sampleTextureLod(tex, coord) tex.sample(samplerMain, float2((coord).xy), level((coord).w))
    #define sampleTextureBias(tex, coord) tex.sample(samplerMain, float2((coord).xy), bias((coord).w))
    #define GetPixel(c) texMain.sample(samplerMain, _f2(c))
    #define GetBlur1(c) texBlur1.sample(samplerClamp, _f2(c))
    #define GetBlur2(c) texBlur2.sample(samplerClamp, _f2(c))
    #define GetBlur3(c) texBlur3.sample(samplerClamp, _f2(c))

    // Preset helpers
    auto twist = [&](float2 p, float amount) -> float2 {
        float r = _f1( _length(p));
        float a = _f1( atan2(p.y, p.x) + amount * r);
        return  _f2(float2(cos(a), sin(a)) * r);
    };

    // Translated shader body
    
float2 c = _f2( (uv - 0.5) * aspect.xy);
float2 t = _f2( twist(_f2(c),_f1( q1)) / aspect.xy + 0.5);
float3 col = _f3( sampleTexture(texMain, t).rgb);
col = _f3( _mix(col, (texBlur1.sample(samplerMain, t).xyz), 0.2));
ret = _f4( col * 0.98);

    ret.a = in.color.a;
    return ret;
}
