#pragma pack_matrix(row_major)
#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif
#define M_PI_2 6.28318530717958647692
#define M_INV_PI_2 0.15915494309189533577
#define float1 float

cbuffer MilkDropUniforms : register(b0)
{
    float _md_u_time;
    float _md_u_fps;
    float _md_u_frame;
    float _md_u_bass;
    float _md_u_mid;
    float _md_u_treb;
    float _md_u_vol;
    float _md_u_vol_att;
    float _md_u_bass_att;
    float _md_u_mid_att;
    float _md_u_treb_att;
    float _md_u_q1;
    float _md_u_q2;
    float _md_u_q3;
    float _md_u_q4;
    float _md_u_q5;
    float _md_u_q6;
    float _md_u_q7;
    float _md_u_q8;
    float _md_u_q9;
    float _md_u_q10;
    float _md_u_q11;
    float _md_u_q12;
    float _md_u_q13;
    float _md_u_q14;
    float _md_u_q15;
    float _md_u_q16;
    float _md_u_q17;
    float _md_u_q18;
    float _md_u_q19;
    float _md_u_q20;
    float _md_u_q21;
    float _md_u_q22;
    float _md_u_q23;
    float _md_u_q24;
    float _md_u_q25;
    float _md_u_q26;
    float _md_u_q27;
    float _md_u_q28;
    float _md_u_q29;
    float _md_u_q30;
    float _md_u_q31;
    float _md_u_q32;
    float _md_u_texsize_x;
    float _md_u_texsize_y;
    float _md_u_aspect_x;
    float _md_u_aspect_y;
    float _md_u_rand_preset_x;
    float _md_u_rand_preset_y;
    float _md_u_rand_preset_z;
    float _md_u_rand_preset_w;
    float _md_u_rand_frame_x;
    float _md_u_rand_frame_y;
    float _md_u_rand_frame_z;
    float _md_u_rand_frame_w;
    float _md_u_rand_pad;
    float4 _md_u__c0;
    float4 _md_u__c1;
    float4 _md_u__c2;
    float4 _md_u__c3;
    float4x4 _md_u_rot_matrix;
    float4 _md_u_blur_min;
    float4 _md_u_blur_max;
    float4 _md_u_blur_rescale_scale;
    float4 _md_u_blur_rescale_bias;
    float _md_u_video_echo_alpha;
    float _md_u_video_echo_zoom;
    int _md_u_video_echo_orientation;
    int _md_u_darken_center;
    int _md_u_darken;
    int _md_u_invert;
    int _md_u_brighten;
    int _md_u_solarize;
    float _md_u_gamma;
    int _md_u_wrap;
    float _md_u_pad;
};

Texture2D texMain : register(t0);
Texture2D texBlur1 : register(t1);
Texture2D texBlur2 : register(t2);
Texture2D texBlur3 : register(t3);
Texture2D texNoiseLQ : register(t4);
Texture2D texNoiseMQ : register(t5);
Texture2D texNoiseHQ : register(t6);
Texture3D texNoiseVolLQ : register(t7);
Texture3D texNoiseVolHQ : register(t8);
Texture2D sampler_tiles : register(t9);
Texture2D sampler_marble : register(t10);

SamplerState samplerMain : register(s0);
SamplerState samplerNoise : register(s1);
SamplerState samplerMainClamp : register(s2);
SamplerState samplerPointWrap : register(s3);
SamplerState samplerPointClamp : register(s4);

struct WarpVertexIn
{
    float2 position : POSITION;
    float2 texCoord : TEXCOORD0;
    float4 color : COLOR0;
};

struct WarpVertexOut
{
    float4 position : SV_POSITION;
    float2 texCoord : TEXCOORD0;
    float2 origCoord : TEXCOORD1;
    float4 color : COLOR0;
};

static int _md_loops = 0;

static float4 _md_roam_cos;
static float4 _md_roam_sin;
static float4 _md_slow_roam_cos;
static float4 _md_slow_roam_sin;
static float3 _md_hue_shader;

float _md_lum(float4 c) { return dot(c.xyz, float3(0.32, 0.49, 0.29)); }
float _md_lum(float3 c) { return dot(c, float3(0.32, 0.49, 0.29)); }
float _md_lum(float2 c) { return dot(float3(c, 0.0), float3(0.32, 0.49, 0.29)); }
float _md_lum(float c) { return c; }

// D3D9 shader-model 2/3 asin/acos polynomial, including rsq's abs input.
float _md_acos(float x) {
    float a = abs(x);
    float p = ((-0.018729 * a + 0.074261) * a - 0.212114) * a + 1.570729;
    float c = sqrt(abs(1.0 - a));
    return p * c + (x < 0.0 ? -2.0 * c * p + 3.141593 : 0.0);
}
float2 _md_acos(float2 x) { return float2(_md_acos(x.x), _md_acos(x.y)); }
float3 _md_acos(float3 x) { return float3(_md_acos(x.x), _md_acos(x.y), _md_acos(x.z)); }
float4 _md_acos(float4 x) { return float4(_md_acos(x.x), _md_acos(x.y), _md_acos(x.z), _md_acos(x.w)); }
float _md_asin(float x) { return -_md_acos(x) + 1.570796; }
float2 _md_asin(float2 x) { return -_md_acos(x) + float2(1.570796, 1.570796); }
float3 _md_asin(float3 x) { return -_md_acos(x) + float3(1.570796, 1.570796, 1.570796); }
float4 _md_asin(float4 x) { return -_md_acos(x) + float4(1.570796, 1.570796, 1.570796, 1.570796); }
float _md_domain_error() { return 1.0e30; }
float _md_log(float x) { return x < 0.0 ? _md_domain_error() : log(x); }
float2 _md_log(float2 x) { return float2(_md_log(x.x), _md_log(x.y)); }
float3 _md_log(float3 x) { return float3(_md_log(x.x), _md_log(x.y), _md_log(x.z)); }
float4 _md_log(float4 x) { return float4(_md_log(x.x), _md_log(x.y), _md_log(x.z), _md_log(x.w)); }
float _md_log2(float x) { return x < 0.0 ? _md_domain_error() : log2(x); }
float2 _md_log2(float2 x) { return float2(_md_log2(x.x), _md_log2(x.y)); }
float3 _md_log2(float3 x) { return float3(_md_log2(x.x), _md_log2(x.y), _md_log2(x.z)); }
float4 _md_log2(float4 x) { return float4(_md_log2(x.x), _md_log2(x.y), _md_log2(x.z), _md_log2(x.w)); }
float _md_sin(float x) { return (isnan(x) || isinf(x) || abs(x) > 1.0e20) ? 0.0 : sin(x); }
float2 _md_sin(float2 x) { return float2(_md_sin(x.x), _md_sin(x.y)); }
float3 _md_sin(float3 x) { return float3(_md_sin(x.x), _md_sin(x.y), _md_sin(x.z)); }
float4 _md_sin(float4 x) { return float4(_md_sin(x.x), _md_sin(x.y), _md_sin(x.z), _md_sin(x.w)); }
float _md_cos(float x) { return (isnan(x) || isinf(x) || abs(x) > 1.0e20) ? 0.0 : cos(x); }
float2 _md_cos(float2 x) { return float2(_md_cos(x.x), _md_cos(x.y)); }
float3 _md_cos(float3 x) { return float3(_md_cos(x.x), _md_cos(x.y), _md_cos(x.z)); }
float4 _md_cos(float4 x) { return float4(_md_cos(x.x), _md_cos(x.y), _md_cos(x.z), _md_cos(x.w)); }
float _md_pow2(float x) { return x * x; }
float2 _md_pow2(float2 x) { return x * x; }
float3 _md_pow2(float3 x) { return x * x; }
float4 _md_pow2(float4 x) { return x * x; }
float _md_pow4(float x) { float y = x * x; return y * y; }
float2 _md_pow4(float2 x) { float2 y = x * x; return y * y; }
float3 _md_pow4(float3 x) { float3 y = x * x; return y * y; }
float4 _md_pow4(float4 x) { float4 y = x * x; return y * y; }
float _md_pow3(float x) { return x * x * x; }
float2 _md_pow3(float2 x) { return x * x * x; }
float3 _md_pow3(float3 x) { return x * x * x; }
float4 _md_pow3(float4 x) { return x * x * x; }

// EEL/DX9 division by zero returns 0 instead of NaN/Inf.
float _md_div(float a, float b) { return b == 0.0 ? 0.0 : a / b; }
float2 _md_div(float2 a, float2 b) { return float2(b.x == 0.0 ? 0.0 : a.x / b.x, b.y == 0.0 ? 0.0 : a.y / b.y); }
float3 _md_div(float3 a, float3 b) { return float3(b.x == 0.0 ? 0.0 : a.x / b.x, b.y == 0.0 ? 0.0 : a.y / b.y, b.z == 0.0 ? 0.0 : a.z / b.z); }
float4 _md_div(float4 a, float4 b) { return float4(b.x == 0.0 ? 0.0 : a.x / b.x, b.y == 0.0 ? 0.0 : a.y / b.y, b.z == 0.0 ? 0.0 : a.z / b.z, b.w == 0.0 ? 0.0 : a.w / b.w); }

// Level and bias reads that evaluate their coordinate once.
float4 _md_sample_level(Texture2D t, SamplerState s, float4 c) { return t.SampleLevel(s, c.xy, c.w); }
float4 _md_sample_bias(Texture2D t, SamplerState s, float4 c) { return t.SampleBias(s, c.xy, c.w); }

float hash(float2 p);

float hash(float2 p)
{
    return frac((_md_sin(dot(p, float2(12.9898, 78.233))) * 43758.5453));
}

WarpVertexOut warpVertex(WarpVertexIn input)
{
    WarpVertexOut output;
    output.position = float4(input.position.x * 2.0 - 1.0, 1.0 - input.position.y * 2.0, 0.0, 1.0);
    output.texCoord = input.texCoord;
    output.origCoord = input.position;
    output.color = input.color;
    return output;
}

float4 warpPixel(WarpVertexOut input) : SV_TARGET
{
    float2 uv = input.texCoord;
    float2 uv_orig = input.origCoord;
    float3 ret = (float3)0;
    float time = _md_u_time;
    float fps = _md_u_fps;
    float frame = _md_u_frame;
    float bass = _md_u_bass;
    float mid = _md_u_mid;
    float treb = _md_u_treb;
    float vol = _md_u_vol;
    float vol_att = _md_u_vol_att;
    float bass_att = _md_u_bass_att;
    float mid_att = _md_u_mid_att;
    float treb_att = _md_u_treb_att;
    float4 texsize = float4(_md_u_texsize_x, _md_u_texsize_y, 1.0/_md_u_texsize_x, 1.0/_md_u_texsize_y);
    float4 texsize_noise_lq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    float4 texsize_noise_mq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    float4 texsize_noise_hq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    float4 texsize_noise_vol_lq = float4(32.0, 32.0, 1.0/32.0, 1.0/32.0);
    float4 texsize_noise_vol_hq = float4(32.0, 32.0, 1.0/32.0, 1.0/32.0);
    float4 aspect = float4(_md_u_aspect_x, _md_u_aspect_y, 1.0/_md_u_aspect_x, 1.0/_md_u_aspect_y);
    float rad = length((uv_orig - 0.5) * 2.0 * float2(_md_u_aspect_x, _md_u_aspect_y));
    float ang = atan2((0.5 - uv_orig.y) * _md_u_aspect_y, (uv_orig.x - 0.5) * _md_u_aspect_x);
    float q1 = _md_u_q1;
    float q2 = _md_u_q2;
    float q3 = _md_u_q3;
    float q4 = _md_u_q4;
    float q5 = _md_u_q5;
    float q6 = _md_u_q6;
    float q7 = _md_u_q7;
    float q8 = _md_u_q8;
    float q9 = _md_u_q9;
    float q10 = _md_u_q10;
    float q11 = _md_u_q11;
    float q12 = _md_u_q12;
    float q13 = _md_u_q13;
    float q14 = _md_u_q14;
    float q15 = _md_u_q15;
    float q16 = _md_u_q16;
    float q17 = _md_u_q17;
    float q18 = _md_u_q18;
    float q19 = _md_u_q19;
    float q20 = _md_u_q20;
    float q21 = _md_u_q21;
    float q22 = _md_u_q22;
    float q23 = _md_u_q23;
    float q24 = _md_u_q24;
    float q25 = _md_u_q25;
    float q26 = _md_u_q26;
    float q27 = _md_u_q27;
    float q28 = _md_u_q28;
    float q29 = _md_u_q29;
    float q30 = _md_u_q30;
    float q31 = _md_u_q31;
    float q32 = _md_u_q32;
    float4 texsize_noisevol_lq = texsize_noise_vol_lq;
    float4 texsize_noisevol_hq = texsize_noise_vol_hq;
    float4 rand_frame = float4(_md_u_rand_frame_x, _md_u_rand_frame_y, _md_u_rand_frame_z, _md_u_rand_frame_w);
    float4 rand_preset = float4(_md_u_rand_preset_x, _md_u_rand_preset_y, _md_u_rand_preset_z, _md_u_rand_preset_w);
    float4 roam_cos = float4(0.5+0.5*cos(time*0.329+1.2), 0.5+0.5*cos(time*1.293+3.9), 0.5+0.5*cos(time*5.070+2.5), 0.5+0.5*cos(time*20.051+5.4));
    float4 roam_sin = float4(0.5+0.5*sin(time*0.329+1.2), 0.5+0.5*sin(time*1.293+3.9), 0.5+0.5*sin(time*5.070+2.5), 0.5+0.5*sin(time*20.051+5.4));
    float4 slow_roam_cos = float4(0.5+0.5*cos(time*0.0050+2.7), 0.5+0.5*cos(time*0.0085+5.3), 0.5+0.5*cos(time*0.0133+4.5), 0.5+0.5*cos(time*0.0217+3.8));
    float4 slow_roam_sin = float4(0.5+0.5*sin(time*0.0050+2.7), 0.5+0.5*sin(time*0.0085+5.3), 0.5+0.5*sin(time*0.0133+4.5), 0.5+0.5*sin(time*0.0217+3.8));
    float4 rot_s1 = float4(_md_u_rot_matrix[0]);
    float4 rot_s2 = float4(_md_u_rot_matrix[1]);
    float4 rot_s3 = float4(_md_u_rot_matrix[2]);
    float4 rot_s4 = float4(_md_u_rot_matrix[3]);
    float4 rot_d1 = float4(_md_u_rot_matrix[0]);
    float4 rot_d2 = float4(_md_u_rot_matrix[1]);
    float4 rot_d3 = float4(_md_u_rot_matrix[2]);
    float4 rot_d4 = float4(_md_u_rot_matrix[3]);
    float3x3 rot_f3 = float3x3(_md_u_rot_matrix[0].xyz, _md_u_rot_matrix[1].xyz, _md_u_rot_matrix[2].xyz);
    float4 _c0 = float4(_md_u__c0);
    float4 _c1 = float4(_md_u__c1);
    float4 _c2 = float4(_md_u__c2);
    float4 _c3 = float4(_md_u__c3);
    float4 _qa = float4(q1, q2, q3, q4);
    float4 _qb = float4(q5, q6, q7, q8);
    float4 _qc = float4(q9, q10, q11, q12);
    float4 _qd = float4(q13, q14, q15, q16);
    float4 _qe = float4(q17, q18, q19, q20);
    float4 _qf = float4(q21, q22, q23, q24);
    float4 _qg = float4(q25, q26, q27, q28);
    float4 _qh = float4(q29, q30, q31, q32);
    float3 hue_shader = input.color.xyz;
    float g_fTexSize = _md_u_texsize_x;
    float PI = M_PI;
    _md_roam_cos = roam_cos;
    _md_roam_sin = roam_sin;
    _md_slow_roam_cos = slow_roam_cos;
    _md_slow_roam_sin = slow_roam_sin;
    _md_hue_shader = hue_shader;
    float2 cell = (float2)0;
    float2 local = (float2)0;
    float h = (float)0;
    float2 flipped = (float2)0;
    float2 st = (float2)0;
    float3 tile = (float3)0;
    float3 stone = (float3)0;
    int steps = (int)0;
    float fade = (float)0;
    int i = (int)0;

    // Shader body
    cell = floor((uv * float2(8.0, 8.0)));
    local = (frac((uv * float2(8.0, 8.0))) - float2(0.5, 0.5));
    h = hash((cell + ((float2)(floor(time)))));
    flipped = ((h > 0.5) ? local.yx : -local);
    st = (((cell + flipped) + float2(0.5, 0.5)) / float2(8.0, 8.0));
    tile = sampler_tiles.Sample(samplerMain, st).rgb;
    stone = sampler_marble.Sample(samplerMain, (uv * float2(2.0, 2.0))).rgb;
    steps = int((h * 4.0));
    fade = 0.0;
    for (i = 0; (i < 4) && (_md_loops++ < 65536); i++)
    {
        if ((i >= steps))
            break;
        fade += 0.25;
    }
    ret = lerp(texMain.Sample(samplerPointWrap, uv).rgb, (tile * stone), (0.1 * fade));

    return float4(max(ret, float3(0, 0, 0)), input.color.a);
}
