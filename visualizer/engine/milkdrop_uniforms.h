#pragma once

// The 464-byte block every translated preset shader reads, filled by the engine for each
// warp and composite pass and uploaded unchanged. Its layout is shared with the emitted
// shader declarations, so every offset is pinned below.

#include <cstddef>
#include <cstdint>

namespace visualizer {

struct MilkDropUniforms {
    float time;
    float fps;
    float frame;
    float bass, mid, treb, vol;
    float vol_att;  // before bass_att
    float bass_att, mid_att, treb_att;
    float q[32];
    float texsize_x, texsize_y;
    float aspect_x, aspect_y;
    float rand_preset[4];
    float rand_frame[4];
    float gap_;  // alignment of _c0, never written
    float _c0[4];
    float _c1[4];
    float _c2[4];
    float _c3[4];
    float rot_matrix[16];  // four columns
    float blur_min[4];
    float blur_max[4];
    float blur_rescale_scale[4];
    float blur_rescale_bias[4];
    float video_echo_alpha;
    float video_echo_zoom;
    int32_t video_echo_orientation;
    int32_t darken_center;
    int32_t darken;
    int32_t invert;
    int32_t brighten;
    int32_t solarize;
    float gamma;
    int32_t wrap;
    // 1 while the engine tries a new preset's loops (see MilkDropEngine::tryShaderLoops): a
    // shader that bounds loops then writes, in place of its colour, whether they ran out.
    float loop_trial;
    float tail_;  // to the 16-byte size
};

static_assert(sizeof(MilkDropUniforms) == 464);
static_assert(offsetof(MilkDropUniforms, vol_att) == 28);
static_assert(offsetof(MilkDropUniforms, q) == 44);
static_assert(offsetof(MilkDropUniforms, texsize_x) == 172);
static_assert(offsetof(MilkDropUniforms, rand_preset) == 188);
static_assert(offsetof(MilkDropUniforms, rand_frame) == 204);
static_assert(offsetof(MilkDropUniforms, _c0) == 224);
static_assert(offsetof(MilkDropUniforms, rot_matrix) == 288);
static_assert(offsetof(MilkDropUniforms, blur_min) == 352);
static_assert(offsetof(MilkDropUniforms, blur_rescale_bias) == 400);
static_assert(offsetof(MilkDropUniforms, video_echo_alpha) == 416);
static_assert(offsetof(MilkDropUniforms, video_echo_orientation) == 424);
static_assert(offsetof(MilkDropUniforms, gamma) == 448);
static_assert(offsetof(MilkDropUniforms, wrap) == 452);
static_assert(offsetof(MilkDropUniforms, loop_trial) == 456);

}  // namespace visualizer
