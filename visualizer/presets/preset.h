#pragma once

// One parsed preset file: parameters, equation code, shader texts, four custom waves, four
// custom shapes, one sprite and the warp-mesh size. A plain value handed on by moving; it is
// filled and read by one thread at a time.

#include <array>
#include <cstdint>
#include <string>

namespace visualizer {

struct PresetParams {
    float fdecay = 0.98f;
    float fgammaadj = 1.0f;
    float zoom = 1.0f;
    float fzoomexponent = 1.0f;
    float rot = 0.0f;
    float warp = 0.0f;
    float fwarpanimspeed = 1.0f;
    float fwarpscale = 1.0f;
    float cx = 0.5f;
    float cy = 0.5f;
    float dx = 0.0f;
    float dy = 0.0f;
    float sx = 1.0f;
    float sy = 1.0f;
    int32_t btexwrap = 1;
    int32_t bdarkencenter = 0;
    int32_t bdarken = 0;
    int32_t binvert = 0;
    int32_t bbrighten = 0;
    int32_t bsolarize = 0;
    float b1n = 0.0f;
    float b1x = 1.0f;
    float b2n = 0.0f;
    float b2x = 1.0f;
    float b3n = 0.0f;
    float b3x = 1.0f;
    float b1ed = 0.25f;
    int32_t nwavemode = 0;
    int32_t badditivewaves = 0;
    int32_t bwavedots = 0;
    int32_t bwavethick = 0;
    float fwavealpha = 0.8f;
    float fwavescale = 1.0f;
    float fwavesmoothing = 0.75f;
    float wave_r = 1.0f;
    float wave_g = 1.0f;
    float wave_b = 1.0f;
    float wave_x = 0.5f;
    float wave_y = 0.5f;
    float fwaveparam = 0.0f;
    int32_t bmaximizewavecolor = 0;
    float nmotionvectorsx = 12.0f;  // a float despite the n
    float nmotionvectorsy = 9.0f;
    float mv_dx = 0.02f;
    float mv_dy = 0.02f;
    float mv_l = 0.9f;
    float mv_r = 1.0f;
    float mv_g = 1.0f;
    float mv_b = 1.0f;
    float mv_a = 1.0f;
    float fvideoechoalpha = 0.0f;
    float fvideoechozoom = 1.0f;
    int32_t nvideoechoorientation = 0;
    float ob_size = 0.01f;
    float ob_r = 0.0f;
    float ob_g = 0.0f;
    float ob_b = 0.0f;
    float ob_a = 0.0f;
    float ib_size = 0.01f;
    float ib_r = 0.25f;
    float ib_g = 0.25f;
    float ib_b = 0.25f;
    float ib_a = 0.0f;
    float fshader = 0.0f;
    float bmodwavealphabyvolume = 0.0f;  // a float despite the b
    float fmodwavealphastart = 0.75f;
    float fmodwavealphaend = 0.95f;
};

struct CustomWaveData {
    bool enabled = false;
    int32_t samples = 512;
    int32_t sep = 0;
    float scaling = 1.0f;
    float smoothing = 0.5f;
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    float a = 1.0f;
    int32_t bspectrum = 0;
    int32_t busedots = 0;
    int32_t bdrawthick = 0;
    int32_t badditive = 0;
    std::string initCode;
    std::string perFrameCode;
    std::string perPointCode;
};

struct CustomShapeData {
    bool enabled = false;
    int32_t sides = 4;
    int32_t additive = 0;
    int32_t thickoutline = 0;
    int32_t textured = 0;
    int32_t num_inst = 1;
    float x = 0.5f;
    float y = 0.5f;
    float rad = 0.1f;
    float ang = 0.0f;
    float r = 1.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;
    float r2 = 0.0f;
    float g2 = 1.0f;
    float b2 = 0.0f;
    float a2 = 0.0f;
    float border_r = 1.0f;
    float border_g = 1.0f;
    float border_b = 1.0f;
    float border_a = 0.1f;
    float tex_ang = 0.0f;
    float tex_zoom = 1.0f;
    std::string initCode;
    std::string perFrameCode;
};

struct SpriteData {
    bool enabled = false;  // exactly when `name` is not empty
    std::string name;      // file name only: the folder part is cut off when read
    int32_t layer = 0;
    int32_t blend = 0;
    bool burn = true;
    float alpha = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float sx = -0.5f;
    float sy = -0.5f;
    float rot = 0.0f;
    float speed = 1.0f;
    uint32_t colorkey = 0;  // 0xRRGGBB
    bool hasColorKey = false;
    std::string code;
};

struct Preset {
    static constexpr int kWaveCount = 4;
    static constexpr int kShapeCount = 4;

    std::string name;
    std::string path;
    PresetParams params;
    std::string perFrameInitCode;
    std::string perFrameCode;
    std::string perPixelCode;
    std::string warpShader;
    std::string compShader;
    std::array<CustomWaveData, kWaveCount> waves;
    std::array<CustomShapeData, kShapeCount> shapes;
    SpriteData sprite;
    int32_t meshX = 64;
    int32_t meshY = 64;

    Preset() = default;
    Preset(Preset&&) noexcept = default;
    // Member by member: strings are taken (the source's become empty), numbers copied.
    Preset& operator=(Preset&&) noexcept = default;
    Preset(const Preset&) = delete;
    Preset& operator=(const Preset&) = delete;
    ~Preset() = default;
};

}  // namespace visualizer
