#version 430 core
#extension GL_ARB_enhanced_layouts : enable

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif
#define M_PI_2 6.28318530717958647692
#define M_INV_PI_2 0.15915494309189533577


layout(std430, binding = 1) readonly buffer MilkDropUniformsBlock {
    layout(offset = 0) float time;
    layout(offset = 4) float fps;
    layout(offset = 8) float frame;
    layout(offset = 12) float bass;
    layout(offset = 16) float mid;
    layout(offset = 20) float treb;
    layout(offset = 24) float vol;
    layout(offset = 28) float vol_att;
    layout(offset = 32) float bass_att;
    layout(offset = 36) float mid_att;
    layout(offset = 40) float treb_att;
    layout(offset = 44) float q[32];
    layout(offset = 172) float texsize_x;
    layout(offset = 176) float texsize_y;
    layout(offset = 180) float aspect_x;
    layout(offset = 184) float aspect_y;
    layout(offset = 188) float rand_preset[4];
    layout(offset = 204) float rand_frame[4];
    layout(offset = 224) float _c0_x;
    layout(offset = 228) float _c0_y;
    layout(offset = 232) float _c0_z;
    layout(offset = 236) float _c0_w;
    layout(offset = 240) float _c1_x;
    layout(offset = 244) float _c1_y;
    layout(offset = 248) float _c1_z;
    layout(offset = 252) float _c1_w;
    layout(offset = 256) float _c2_x;
    layout(offset = 260) float _c2_y;
    layout(offset = 264) float _c2_z;
    layout(offset = 268) float _c2_w;
    layout(offset = 272) float _c3_x;
    layout(offset = 276) float _c3_y;
    layout(offset = 280) float _c3_z;
    layout(offset = 284) float _c3_w;
    layout(offset = 288) float rot_matrix_data[16];
    layout(offset = 352) float blur_min_x;
    layout(offset = 356) float blur_min_y;
    layout(offset = 360) float blur_min_z;
    layout(offset = 364) float blur_min_w;
    layout(offset = 368) float blur_max_x;
    layout(offset = 372) float blur_max_y;
    layout(offset = 376) float blur_max_z;
    layout(offset = 380) float blur_max_w;
    layout(offset = 384) float blur_rescale_scale_x;
    layout(offset = 388) float blur_rescale_scale_y;
    layout(offset = 392) float blur_rescale_scale_z;
    layout(offset = 396) float blur_rescale_scale_w;
    layout(offset = 400) float blur_rescale_bias_x;
    layout(offset = 404) float blur_rescale_bias_y;
    layout(offset = 408) float blur_rescale_bias_z;
    layout(offset = 412) float blur_rescale_bias_w;
    layout(offset = 416) float video_echo_alpha;
    layout(offset = 420) float video_echo_zoom;
    layout(offset = 424) int video_echo_orientation;
    layout(offset = 428) int darken_center;
    layout(offset = 432) int darken;
    layout(offset = 436) int invert;
    layout(offset = 440) int brighten;
    layout(offset = 444) int solarize;
    layout(offset = 448) float gamma;
    layout(offset = 452) int wrap;
    layout(offset = 456) float _pad;
} _md_u;

layout(binding = 0) uniform sampler2D texMain;
layout(binding = 1) uniform sampler2D texBlur1;
layout(binding = 2) uniform sampler2D texBlur2;
layout(binding = 3) uniform sampler2D texBlur3;
layout(binding = 4) uniform sampler2D texNoiseLQ;
layout(binding = 5) uniform sampler2D texNoiseMQ;
layout(binding = 6) uniform sampler2D texNoiseHQ;
layout(binding = 7) uniform sampler3D texNoiseVolLQ;
layout(binding = 8) uniform sampler3D texNoiseVolHQ;
layout(binding = 9) uniform sampler2D sampler_tiles;
layout(binding = 10) uniform sampler2D sampler_marble;

in vec2 v_texCoord;
in vec2 v_origCoord;
in vec4 v_color;
out vec4 fragColor;


struct _MD_Precomp {
    vec4 roam_cos;
    vec4 roam_sin;
    vec4 slow_roam_cos;
    vec4 slow_roam_sin;
    vec3 hue_shader;
};

float _md_lum(vec4 c) { return dot(c.xyz, vec3(0.32, 0.49, 0.29)); }
float _md_lum(vec3 c) { return dot(c, vec3(0.32, 0.49, 0.29)); }
float _md_lum(vec2 c) { return dot(vec3(c, 0.0), vec3(0.32, 0.49, 0.29)); }
float _md_lum(float c) { return c; }

// D3D9 shader-model 2/3 asin/acos polynomial, including rsq's abs input.
float _md_acos(float x) {
    float a = abs(x);
    float p = ((-0.018729 * a + 0.074261) * a - 0.212114) * a + 1.570729;
    float c = sqrt(abs(1.0 - a));
    return p * c + (x < 0.0 ? -2.0 * c * p + 3.141593 : 0.0);
}
vec2 _md_acos(vec2 x) { return vec2(_md_acos(x.x), _md_acos(x.y)); }
vec3 _md_acos(vec3 x) { return vec3(_md_acos(x.x), _md_acos(x.y), _md_acos(x.z)); }
vec4 _md_acos(vec4 x) { return vec4(_md_acos(x.x), _md_acos(x.y), _md_acos(x.z), _md_acos(x.w)); }
float _md_asin(float x) { return -_md_acos(x) + 1.570796; }
vec2 _md_asin(vec2 x) { return -_md_acos(x) + vec2(1.570796); }
vec3 _md_asin(vec3 x) { return -_md_acos(x) + vec3(1.570796); }
vec4 _md_asin(vec4 x) { return -_md_acos(x) + vec4(1.570796); }
float _md_pow2(float x) { return x * x; }
vec2  _md_pow2(vec2  x) { return x * x; }
vec3  _md_pow2(vec3  x) { return x * x; }
vec4  _md_pow2(vec4  x) { return x * x; }
float _md_pow4(float x) { float y = x * x; return y * y; }
vec2  _md_pow4(vec2  x) { vec2  y = x * x; return y * y; }
vec3  _md_pow4(vec3  x) { vec3  y = x * x; return y * y; }
vec4  _md_pow4(vec4  x) { vec4  y = x * x; return y * y; }
float _md_pow3(float x) { return x * x * x; }
vec2 _md_pow3(vec2 x) { return x * x * x; }
vec3 _md_pow3(vec3 x) { return x * x * x; }
vec4 _md_pow3(vec4 x) { return x * x * x; }

// DX9 returns 0 for 0/0; IEEE 754 returns NaN. Match DX9.
float _md_div(float a, float b) { return b != 0.0 ? a / b : 0.0; }
float _md_div(int a, int b) { return _md_div(float(a), float(b)); }
float _md_div(int a, float b) { return _md_div(float(a), b); }
float _md_div(float a, int b) { return _md_div(a, float(b)); }
vec2  _md_div(vec2  a, vec2  b) { return vec2(_md_div(a.x,b.x), _md_div(a.y,b.y)); }
vec3  _md_div(vec3  a, vec3  b) { return vec3(_md_div(a.x,b.x), _md_div(a.y,b.y), _md_div(a.z,b.z)); }
vec4  _md_div(vec4  a, vec4  b) { return vec4(_md_div(a.x,b.x), _md_div(a.y,b.y), _md_div(a.z,b.z), _md_div(a.w,b.w)); }
vec2  _md_div(vec2  a, float b) { return vec2(_md_div(a.x,b), _md_div(a.y,b)); }
vec3  _md_div(vec3  a, float b) { return vec3(_md_div(a.x,b), _md_div(a.y,b), _md_div(a.z,b)); }
vec4  _md_div(vec4  a, float b) { return vec4(_md_div(a.x,b), _md_div(a.y,b), _md_div(a.z,b), _md_div(a.w,b)); }
vec2  _md_div(vec2  a, int b) { return _md_div(a, float(b)); }
vec3  _md_div(vec3  a, int b) { return _md_div(a, float(b)); }
vec4  _md_div(vec4  a, int b) { return _md_div(a, float(b)); }
vec2  _md_div(float a, vec2  b) { return vec2(_md_div(a,b.x), _md_div(a,b.y)); }
vec3  _md_div(float a, vec3  b) { return vec3(_md_div(a,b.x), _md_div(a,b.y), _md_div(a,b.z)); }
vec4  _md_div(float a, vec4  b) { return vec4(_md_div(a,b.x), _md_div(a,b.y), _md_div(a,b.z), _md_div(a,b.w)); }
vec2  _md_div(int a, vec2  b) { return _md_div(float(a), b); }
vec3  _md_div(int a, vec3  b) { return _md_div(float(a), b); }
vec4  _md_div(int a, vec4  b) { return _md_div(float(a), b); }
float _md_fmod(float a, float b) { return a - b*trunc(a/b); }
vec2  _md_fmod(vec2  a, vec2  b) { return a - b*trunc(a/b); }
vec3  _md_fmod(vec3  a, vec3  b) { return a - b*trunc(a/b); }
vec4  _md_fmod(vec4  a, vec4  b) { return a - b*trunc(a/b); }
vec2  _md_fmod(vec2  a, float b) { return a - b*trunc(a/b); }
vec3  _md_fmod(vec3  a, float b) { return a - b*trunc(a/b); }
vec4  _md_fmod(vec4  a, float b) { return a - b*trunc(a/b); }

// Safe smoothstep: GLSL smoothstep is undefined when edge0 >= edge1.
// D3D9 returns step(edge1, x) in that case.
float _md_smoothstep(float e0, float e1, float x) { return e0 < e1 ? smoothstep(e0, e1, x) : (e0 > e1 ? 1.0 - smoothstep(e1, e0, x) : step(e0, x)); }
float _md_smoothstep(int e0, int e1, float x) { return _md_smoothstep(float(e0), float(e1), x); }
float _md_smoothstep(int e0, float e1, float x) { return _md_smoothstep(float(e0), e1, x); }
float _md_smoothstep(float e0, int e1, float x) { return _md_smoothstep(e0, float(e1), x); }
float _md_smoothstep(float e0, float e1, int x) { return _md_smoothstep(e0, e1, float(x)); }
vec2  _md_smoothstep(vec2  e0, vec2  e1, vec2  x) { return vec2(_md_smoothstep(e0.x,e1.x,x.x), _md_smoothstep(e0.y,e1.y,x.y)); }
vec3  _md_smoothstep(vec3  e0, vec3  e1, vec3  x) { return vec3(_md_smoothstep(e0.x,e1.x,x.x), _md_smoothstep(e0.y,e1.y,x.y), _md_smoothstep(e0.z,e1.z,x.z)); }
vec4  _md_smoothstep(vec4  e0, vec4  e1, vec4  x) { return vec4(_md_smoothstep(e0.x,e1.x,x.x), _md_smoothstep(e0.y,e1.y,x.y), _md_smoothstep(e0.z,e1.z,x.z), _md_smoothstep(e0.w,e1.w,x.w)); }
float _md_smoothstep(float e0, float e1, vec2  x) { return _md_smoothstep(e0, e1, x.x); }

// Normalize that keeps a zero vector zero; its operand is evaluated once.
vec2 _md_normalize(vec2 v) { return v / max(length(v), 1.0e-20); }
vec3 _md_normalize(vec3 v) { return v / max(length(v), 1.0e-20); }
vec4 _md_normalize(vec4 v) { return v / max(length(v), 1.0e-20); }

int _md_loops = 0;

float hash(vec2 p, _MD_Precomp _pc);

float hash(vec2 p, _MD_Precomp _pc)
{
    return fract((sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453));
}

void main()
{
    vec2 uv = v_texCoord;
    vec2 uv_orig = v_origCoord;
    vec3 ret = vec3(0);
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
    vec4 texsize = vec4(_md_u.texsize_x, _md_u.texsize_y, 1.0/_md_u.texsize_x, 1.0/_md_u.texsize_y);
    vec4 texsize_noise_lq = vec4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    vec4 texsize_noise_mq = vec4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    vec4 texsize_noise_hq = vec4(256.0, 256.0, 1.0/256.0, 1.0/256.0);
    vec4 texsize_noise_vol_lq = vec4(32.0, 32.0, 1.0/32.0, 1.0/32.0);
    vec4 texsize_noise_vol_hq = vec4(32.0, 32.0, 1.0/32.0, 1.0/32.0);
    vec4 aspect = vec4(_md_u.aspect_x, _md_u.aspect_y, 1.0/_md_u.aspect_x, 1.0/_md_u.aspect_y);
    float rad = length((uv_orig - 0.5) * 2.0 * vec2(_md_u.aspect_x, _md_u.aspect_y));
    float ang = atan((0.5 - uv_orig.y) * _md_u.aspect_y, (uv_orig.x - 0.5) * _md_u.aspect_x);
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
    vec4 texsize_noisevol_lq = texsize_noise_vol_lq;
    vec4 texsize_noisevol_hq = texsize_noise_vol_hq;
    vec4 rand_frame = vec4(_md_u.rand_frame[0], _md_u.rand_frame[1], _md_u.rand_frame[2], _md_u.rand_frame[3]);
    vec4 rand_preset = vec4(_md_u.rand_preset[0], _md_u.rand_preset[1], _md_u.rand_preset[2], _md_u.rand_preset[3]);
    vec4 roam_cos = vec4(0.5+0.5*cos(time*0.329+1.2), 0.5+0.5*cos(time*1.293+3.9), 0.5+0.5*cos(time*5.070+2.5), 0.5+0.5*cos(time*20.051+5.4));
    vec4 roam_sin = vec4(0.5+0.5*sin(time*0.329+1.2), 0.5+0.5*sin(time*1.293+3.9), 0.5+0.5*sin(time*5.070+2.5), 0.5+0.5*sin(time*20.051+5.4));
    vec4 slow_roam_cos = vec4(0.5+0.5*cos(time*0.0050+2.7), 0.5+0.5*cos(time*0.0085+5.3), 0.5+0.5*cos(time*0.0133+4.5), 0.5+0.5*cos(time*0.0217+3.8));
    vec4 slow_roam_sin = vec4(0.5+0.5*sin(time*0.0050+2.7), 0.5+0.5*sin(time*0.0085+5.3), 0.5+0.5*sin(time*0.0133+4.5), 0.5+0.5*sin(time*0.0217+3.8));
    mat4 _md_rot_mat = mat4(vec4(_md_u.rot_matrix_data[0], _md_u.rot_matrix_data[1], _md_u.rot_matrix_data[2], _md_u.rot_matrix_data[3]), vec4(_md_u.rot_matrix_data[4], _md_u.rot_matrix_data[5], _md_u.rot_matrix_data[6], _md_u.rot_matrix_data[7]), vec4(_md_u.rot_matrix_data[8], _md_u.rot_matrix_data[9], _md_u.rot_matrix_data[10], _md_u.rot_matrix_data[11]), vec4(_md_u.rot_matrix_data[12], _md_u.rot_matrix_data[13], _md_u.rot_matrix_data[14], _md_u.rot_matrix_data[15]));
    vec4 rot_s1 = _md_rot_mat[0];
    vec4 rot_s2 = _md_rot_mat[1];
    vec4 rot_s3 = _md_rot_mat[2];
    vec4 rot_s4 = _md_rot_mat[3];
    vec4 rot_d1 = _md_rot_mat[0];
    vec4 rot_d2 = _md_rot_mat[1];
    vec4 rot_d3 = _md_rot_mat[2];
    vec4 rot_d4 = _md_rot_mat[3];
    mat3 rot_f3 = mat3(_md_rot_mat[0].xyz, _md_rot_mat[1].xyz, _md_rot_mat[2].xyz);
    vec4 _c0 = vec4(_md_u._c0_x, _md_u._c0_y, _md_u._c0_z, _md_u._c0_w);
    vec4 _c1 = vec4(_md_u._c1_x, _md_u._c1_y, _md_u._c1_z, _md_u._c1_w);
    vec4 _c2 = vec4(_md_u._c2_x, _md_u._c2_y, _md_u._c2_z, _md_u._c2_w);
    vec4 _c3 = vec4(_md_u._c3_x, _md_u._c3_y, _md_u._c3_z, _md_u._c3_w);
    vec4 _qa = vec4(q1, q2, q3, q4);
    vec4 _qb = vec4(q5, q6, q7, q8);
    vec4 _qc = vec4(q9, q10, q11, q12);
    vec4 _qd = vec4(q13, q14, q15, q16);
    vec4 _qe = vec4(q17, q18, q19, q20);
    vec4 _qf = vec4(q21, q22, q23, q24);
    vec4 _qg = vec4(q25, q26, q27, q28);
    vec4 _qh = vec4(q29, q30, q31, q32);
    vec3 hue_shader = v_color.xyz;
    float g_fTexSize = _md_u.texsize_x;
    float PI = M_PI;
    _MD_Precomp _pc = _MD_Precomp(roam_cos, roam_sin, slow_roam_cos, slow_roam_sin, hue_shader);
    vec2 cell = vec2(0.0);
    vec2 local = vec2(0.0);
    float h = 0.0;
    vec2 flipped = vec2(0.0);
    vec2 st = vec2(0.0);
    vec3 tile = vec3(0.0);
    vec3 stone = vec3(0.0);
    int steps = 0;
    float fade = 0.0;
    int i = 0;

    // Shader body
    cell = floor((uv * vec2(8.0)));
    local = (fract((uv * vec2(8.0))) - vec2(0.5));
    h = hash((cell + vec2(floor(time))), _pc);
    flipped = ((h > 0.5) ? local.yx : -local);
    st = (((cell + flipped) + vec2(0.5)) / vec2(8.0));
    tile = texture(sampler_tiles, st).rgb;
    stone = texture(sampler_marble, (uv * vec2(2.0))).rgb;
    steps = int((h * 4.0));
    fade = 0.0;
    for (i = 0; (i < 4) && (_md_loops++ < 65536); i++)
    {
        if ((i >= steps))
            break;
        fade += 0.25;
    }
    ret = mix(texelFetch(texMain, ivec2(mod((uv) * vec2(textureSize(texMain, 0)), vec2(textureSize(texMain, 0)))), 0).rgb, (tile * stone), (0.1 * fade));

    fragColor = vec4(max(ret, vec3(0)), v_color.a);
}
