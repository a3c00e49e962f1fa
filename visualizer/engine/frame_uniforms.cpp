/*
 * Builds a state's uniform block in a local copy and writes it out in one go. For most motion and
 * colour parameters the state's live variable wins over the value stored in the preset; the blur
 * ranges, the warp speed and scale, and the darken, invert, brighten and solarize flags come
 * straight from the preset. Time and size follow the given state, whereas audio, random values and
 * the trial flag come from the engine's shared sources.
 */
#include "visualizer/engine/frame_uniforms.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "visualizer/engine/milkdrop_uniforms.h"
#include "visualizer/engine/preset_numbers.h"

namespace visualizer {

namespace {

// The live per-frame value when the state has one, else the preset's.
float liveOrPreset(const double* slot, float fallback) {
    return slot != nullptr ? static_cast<float>(*slot) : fallback;
}

}  // namespace

void FrameUniforms::fill(void* out, const PresetState& state, const float* blurScale,
                         const float* blurBias) const {
    MilkDropUniforms u;
    // Clears the padding along with the fields, since the final copy takes every byte of the
    // struct.
    std::memset(&u, 0, sizeof u);
    const FrameInputs& in = s_.inputs;
    const AudioFrame& audio = s_.audio.frame();
    const FrameVars& v = state.frameVars;
    const PresetParams& p = state.preset.params;
    const float now = static_cast<float>(in.engineTime);
    // A negative start time means the preset has not started, so it gets the engine time
    // unshifted. Otherwise it gets its own age: engine time 12.5 with a start of 10 gives 2.5, and
    // never less than 0.
    if (state.startTime < 0.0) {
        u.time = now;
    } else {
        const float t = now - static_cast<float>(state.startTime);
        u.time = t < 0.0f ? 0.0f : t;
    }
    u.fps = static_cast<float>(in.fps);
    u.frame = static_cast<float>(in.frameCount);
    u.bass = audio.bass;
    u.mid = audio.mid;
    u.treb = audio.treb;
    u.vol = audio.vol;
    u.vol_att = audio.vol_att;
    u.bass_att = audio.bass_att;
    u.mid_att = audio.mid_att;
    u.treb_att = audio.treb_att;
    // Without a frame context the q values stay 0 from the memset.
    if (state.frameContext) {
        for (std::size_t i = 0; i < 32; ++i) {
            u.q[i] = v.q[i] != nullptr ? static_cast<float>(*v.q[i]) : 0.0f;
        }
    }
    const uint32_t w = state.builtWidth;
    const uint32_t h = state.builtHeight;
    u.texsize_x = static_cast<float>(w);
    u.texsize_y = static_cast<float>(h);
    // The longer side gets 1 and the shorter its ratio to it: 1920x1080 gives x = 1 and y =
    // 0.5625. The tests also keep a zero width or height from being a divisor.
    u.aspect_x = (w == 0 || h < w) ? 1.0f : static_cast<float>(w) / static_cast<float>(h);
    u.aspect_y = (h == 0 || w < h) ? 1.0f : static_cast<float>(h) / static_cast<float>(w);
    std::memcpy(u.rand_preset, s_.randoms.preset().data(), sizeof u.rand_preset);
    std::memcpy(u.rand_frame, s_.randoms.frame().data(), sizeof u.rand_frame);
    u._c0[0] = liveOrPreset(v.zoom, p.zoom);
    u._c0[1] = liveOrPreset(v.zoomexp, p.fzoomexponent);
    u._c0[2] = liveOrPreset(v.rot, p.rot);
    u._c0[3] = liveOrPreset(v.warp, p.warp);
    u._c1[0] = liveOrPreset(v.cx, p.cx);
    u._c1[1] = liveOrPreset(v.cy, p.cy);
    u._c1[2] = liveOrPreset(v.dx, p.dx);
    u._c1[3] = liveOrPreset(v.dy, p.dy);
    u._c2[0] = liveOrPreset(v.sx, p.sx);
    u._c2[1] = liveOrPreset(v.sy, p.sy);
    u._c2[2] = liveOrPreset(v.decay, p.fdecay);
    u._c2[3] = p.fwarpanimspeed;
    u._c3[0] = p.fwarpscale;
    // Uses the rotation chosen just above, in radians, so it must follow the filling of _c0; an
    // angle of 0 gives the identity matrix.
    const float c = std::cos(u._c0[2]);
    const float s = std::sin(u._c0[2]);
    const float rotation[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(u.rot_matrix, rotation, sizeof rotation);
    u.blur_min[0] = p.b1n;
    u.blur_min[1] = p.b2n;
    u.blur_min[2] = p.b3n;
    u.blur_max[0] = p.b1x;
    u.blur_max[1] = p.b2x;
    u.blur_max[2] = p.b3x;
    // Each pointer falls back on its own. The chain's values belong to the preset on screen, so a
    // draw of another state with different blur ranges has to pass both.
    const float* scale = blurScale != nullptr ? blurScale : s_.blur.rescaleScale().data();
    const float* bias = blurBias != nullptr ? blurBias : s_.blur.rescaleBias().data();
    for (std::size_t i = 0; i < 3; ++i) {
        u.blur_rescale_scale[i] = scale[i];
        u.blur_rescale_bias[i] = bias[i];
    }
    u.video_echo_alpha = liveOrPreset(v.fvideoechoalpha, p.fvideoechoalpha);
    u.video_echo_zoom = liveOrPreset(v.fvideoechozoom, p.fvideoechozoom);
    // The live value is a double, and converting one outside the int range directly would be
    // undefined, hence the clamp.
    u.video_echo_orientation = v.nvideoechoorientation != nullptr
                                   ? clampedInt(*v.nvideoechoorientation, INT32_MIN, INT32_MAX)
                                   : p.nvideoechoorientation;
    u.darken_center = p.bdarkencenter;
    u.darken = p.bdarken;
    u.invert = p.binvert;
    u.brighten = p.bbrighten;
    u.solarize = p.bsolarize;
    u.gamma = liveOrPreset(v.gammaadj, p.fgammaadj);
    const double wrap = v.wrap != nullptr ? *v.wrap : (p.btexwrap != 0 ? 1.0 : 0.0);
    // A live value has to exceed one half: 0.5 gives 0 and 0.6 gives 1.
    u.wrap = wrap > 0.5 ? 1 : 0;
    u.loop_trial = s_.watch.trialActive() ? 1.0f : 0.0f;
    std::memcpy(out, &u, sizeof u);
}

}  // namespace visualizer
