#include <metal_stdlib>
using namespace metal;

#pragma clang diagnostic ignored "-Wunused-variable"
#pragma clang diagnostic ignored "-Wparentheses-equality"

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
    float vol_att;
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
    float4 blur_rescale_scale;
    float4 blur_rescale_bias;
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
    packed_float2 position;
    packed_float2 texCoord;
    packed_float2 radAng;
    packed_float4 color;
};

struct CompositeVertexOut {
    float4 position [[position]];
    float2 texCoord;
    float2 radAng;
    float4 color;
};

struct _MD_Precomp {
    float4 roam_cos;
    float4 roam_sin;
    float4 slow_roam_cos;
    float4 slow_roam_sin;
    float3 hue_shader;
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

inline float _md_lum(float4 c) { return dot(c.xyz, float3(0.32, 0.49, 0.29)); }
inline float _md_lum(float3 c) { return dot(c, float3(0.32, 0.49, 0.29)); }
inline float _md_lum(float2 c) { return dot(float3(c, 0.0), float3(0.32, 0.49, 0.29)); }
inline float _md_lum(float c) { return c; }

// D3D9 shader-model 2/3 asin/acos polynomial, including rsq's abs input.
inline float _md_acos(float x) {
    float a = abs(x);
    float p = ((-0.018729 * a + 0.074261) * a - 0.212114) * a + 1.570729;
    float c = sqrt(abs(1.0 - a));
    return p * c + (x < 0.0 ? -2.0 * c * p + 3.141593 : 0.0);
}
inline float2 _md_acos(float2 x) { return float2(_md_acos(x.x), _md_acos(x.y)); }
inline float3 _md_acos(float3 x) { return float3(_md_acos(x.x), _md_acos(x.y), _md_acos(x.z)); }
inline float4 _md_acos(float4 x) { return float4(_md_acos(x.x), _md_acos(x.y), _md_acos(x.z), _md_acos(x.w)); }
inline float _md_asin(float x) { return -_md_acos(x) + 1.570796; }
inline float2 _md_asin(float2 x) { return -_md_acos(x) + float2(1.570796); }
inline float3 _md_asin(float3 x) { return -_md_acos(x) + float3(1.570796); }
inline float4 _md_asin(float4 x) { return -_md_acos(x) + float4(1.570796); }
inline float _md_pow2(float x) { return x * x; }
inline float2 _md_pow2(float2 x) { return x * x; }
inline float3 _md_pow2(float3 x) { return x * x; }
inline float4 _md_pow2(float4 x) { return x * x; }
inline float _md_pow4(float x) { float y = x * x; return y * y; }
inline float2 _md_pow4(float2 x) { float2 y = x * x; return y * y; }
inline float3 _md_pow4(float3 x) { float3 y = x * x; return y * y; }
inline float4 _md_pow4(float4 x) { float4 y = x * x; return y * y; }
inline float _md_pow3(float x) { return x * x * x; }
inline float2 _md_pow3(float2 x) { return x * x * x; }
inline float3 _md_pow3(float3 x) { return x * x * x; }
inline float4 _md_pow3(float4 x) { return x * x * x; }

// DX9 returns 0 for 0/0; IEEE 754 (Metal) returns NaN. Match DX9.
inline float  _md_div(float  a, float  b) { return b != 0.0 ? a / b : 0.0; }
inline float2 _md_div(float2 a, float2 b) { return select(a / b, float2(0.0), b == float2(0.0)); }
inline float3 _md_div(float3 a, float3 b) { return select(a / b, float3(0.0), b == float3(0.0)); }
inline float4 _md_div(float4 a, float4 b) { return select(a / b, float4(0.0), b == float4(0.0)); }

// Forms that evaluate their operand once.
inline float2 _md_normalize(float2 v) { return v / max(length(v), 1.0e-20); }
inline float3 _md_normalize(float3 v) { return v / max(length(v), 1.0e-20); }
inline float4 _md_normalize(float4 v) { return v / max(length(v), 1.0e-20); }
inline float _md_signabs_sqrt(float x) { return sign(x) * sqrt(abs(x)); }
inline float2 _md_signabs_sqrt(float2 x) { return sign(x) * sqrt(abs(x)); }
inline float3 _md_signabs_sqrt(float3 x) { return sign(x) * sqrt(abs(x)); }
inline float4 _md_signabs_sqrt(float4 x) { return sign(x) * sqrt(abs(x)); }

inline float ring(float2 p, int count, constant MilkDropUniforms& _md_u, texture2d<float> texMain, texture2d<float> texBlur1, texture2d<float> texBlur2, texture2d<float> texBlur3, texture2d<float> texNoiseLQ, texture2d<float> texNoiseMQ, texture2d<float> texNoiseHQ, texture3d<float> texNoiseVolLQ, texture3d<float> texNoiseVolHQ, sampler samplerMain, sampler samplerMainClamp, sampler samplerNoise, sampler samplerPointWrap, sampler samplerPointClamp, thread const _MD_Precomp& _pc, thread int& _md_loops);

inline float ring(float2 p, int count, constant MilkDropUniforms& _md_u, texture2d<float> texMain, texture2d<float> texBlur1, texture2d<float> texBlur2, texture2d<float> texBlur3, texture2d<float> texNoiseLQ, texture2d<float> texNoiseMQ, texture2d<float> texNoiseHQ, texture3d<float> texNoiseVolLQ, texture3d<float> texNoiseVolHQ, sampler samplerMain, sampler samplerMainClamp, sampler samplerNoise, sampler samplerPointWrap, sampler samplerPointClamp, thread const _MD_Precomp& _pc, thread int& _md_loops)
{
    float time = _md_u.time;
    float acc = {};
    int i = {};
    int j = {};
    acc = float(0);
    for (i = 0; (i < count) && (_md_loops++ < 65536); i++)
    {
        for (j = 0; (j < 4) && (_md_loops++ < 65536); j++)
        {
            acc += _md_div(sin((((p.x * float(i)) + (p.y * float(j))) + time)), float((i + j)));
        }
    }
    return _md_div(acc, float(count));
}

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
    sampler samplerMainClamp [[sampler(2)]],
    sampler samplerPointWrap [[sampler(3)]],
    sampler samplerPointClamp [[sampler(4)]])
{
    int _md_loops = 0;
    float2 uv = float2(in.texCoord);
    float2 uv_orig = float2(in.origCoord);
    float3 ret = float3(0);
    float time = _md_u.time;
    float fps = _md_u.fps;
    float frame = _md_u.frame;
    float bass = _md_u.bass;
    float mid = _md_u.mid;
    float treb = _md_u.treb;
    float vol = _md_u.vol;
    float vol_att = _md_u.vol_att;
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
    float rad = length((uv_orig - 0.5) * 2.0 * float2(_md_u.aspect_x, _md_u.aspect_y));
    float ang = atan2((0.5 - uv_orig.y) * _md_u.aspect_y, (uv_orig.x - 0.5) * _md_u.aspect_x);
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
    float4 roam_cos = float4(0.5+0.5*cos(time*0.329+1.2), 0.5+0.5*cos(time*1.293+3.9), 0.5+0.5*cos(time*5.070+2.5), 0.5+0.5*cos(time*20.051+5.4));
    float4 roam_sin = float4(0.5+0.5*sin(time*0.329+1.2), 0.5+0.5*sin(time*1.293+3.9), 0.5+0.5*sin(time*5.070+2.5), 0.5+0.5*sin(time*20.051+5.4));
    float4 slow_roam_cos = float4(0.5+0.5*cos(time*0.0050+2.7), 0.5+0.5*cos(time*0.0085+5.3), 0.5+0.5*cos(time*0.0133+4.5), 0.5+0.5*cos(time*0.0217+3.8));
    float4 slow_roam_sin = float4(0.5+0.5*sin(time*0.0050+2.7), 0.5+0.5*sin(time*0.0085+5.3), 0.5+0.5*sin(time*0.0133+4.5), 0.5+0.5*sin(time*0.0217+3.8));
    float4 rot_s1 = float4(_md_u.rot_matrix[0]);
    float4 rot_s2 = float4(_md_u.rot_matrix[1]);
    float4 rot_s3 = float4(_md_u.rot_matrix[2]);
    float4 rot_s4 = float4(_md_u.rot_matrix[3]);
    float4 rot_d1 = float4(_md_u.rot_matrix[0]);
    float4 rot_d2 = float4(_md_u.rot_matrix[1]);
    float4 rot_d3 = float4(_md_u.rot_matrix[2]);
    float4 rot_d4 = float4(_md_u.rot_matrix[3]);
    float3x3 rot_f3 = float3x3(float3(_md_u.rot_matrix[0].xyz), float3(_md_u.rot_matrix[1].xyz), float3(_md_u.rot_matrix[2].xyz));
    float4 _c0 = float4(_md_u._c0);
    float4 _c1 = float4(_md_u._c1);
    float4 _c2 = float4(_md_u._c2);
    float4 _c3 = float4(_md_u._c3);
    float4 _qa = float4(q1, q2, q3, q4);
    float4 _qb = float4(q5, q6, q7, q8);
    float4 _qc = float4(q9, q10, q11, q12);
    float4 _qd = float4(q13, q14, q15, q16);
    float4 _qe = float4(q17, q18, q19, q20);
    float4 _qf = float4(q21, q22, q23, q24);
    float4 _qg = float4(q25, q26, q27, q28);
    float4 _qh = float4(q29, q30, q31, q32);
    float3 hue_shader = in.color.xyz;
    float g_fTexSize = _md_u.texsize_x;
    float PI = M_PI;
    _MD_Precomp _pc = { roam_cos, roam_sin, slow_roam_cos, slow_roam_sin, hue_shader };
    float zero = {};
    float guard = {};
    float both = {};
    float3 acc = {};
    int k = {};
    int m = {};

    // Shader body
    zero = 0.0;
    guard = _md_div(1.0, zero);
    both = _md_div(zero, zero);
    acc = float3(0);
    for (k = 0; (k < 6) && (_md_loops++ < 65536); k++)
    {
        for (m = 0; (m < 16) && (_md_loops++ < 65536); m++)
        {
            acc += (texMain.sample(samplerPointWrap, ((uv + (float2(k, m) * texsize.zw)) + float2(-0.5 / _md_u.texsize_x, -0.5 / _md_u.texsize_y))).rgb / float3(96.0));
        }
    }
    ret = ((acc + float3((ring(uv, 3, _md_u, texMain, texBlur1, texBlur2, texBlur3, texNoiseLQ, texNoiseMQ, texNoiseHQ, texNoiseVolLQ, texNoiseVolHQ, samplerMain, samplerMainClamp, samplerNoise, samplerPointWrap, samplerPointClamp, _pc, _md_loops) * 0.001))) + float3(((guard + both) * 0.0)));
    ret.x = fmod((ret.x + q3), 1.0);

    return float4(max(ret, float3(0)), in.color.a);
}
