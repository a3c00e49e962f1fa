#pragma once

// The six noise textures preset shaders sample, generated deterministically: the same texels
// on every run and machine, with no seed input and no global random state consumed.

#include <cstdint>
#include <vector>

namespace visualizer {

// Tightly packed 8-bit RGBA texels; 2D rows top to bottom, volumes slice after slice.
struct NoiseTextures {
    std::vector<uint8_t> noiseLQ;      // 256 x 256, a draw per texel
    std::vector<uint8_t> noiseLQLite;  // 32 x 32, a draw per texel
    std::vector<uint8_t> noiseMQ;      // 256 x 256, lattice step 4
    std::vector<uint8_t> noiseHQ;      // 256 x 256, lattice step 8
    std::vector<uint8_t> noiseVolLQ;   // 32^3, a draw per texel
    std::vector<uint8_t> noiseVolHQ;   // 32^3, lattice step 4
};

class NoiseGenerator {
public:
    static NoiseTextures generate();
    // N^2 (or N^3) texels; draws on the lattice of step Z, cubic interpolation between.
    static void generate2D(std::vector<uint8_t>& out, int n, int z);
    static void generate3D(std::vector<uint8_t>& out, int n, int z);
    // Per 8-bit channel, between p1 and p2 at t.
    static uint32_t cubicInterpolateD3DColor(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                                             float t);
    // ARGB words to RGBA bytes.
    static void writeRGBA(std::vector<uint8_t>& out, const std::vector<uint32_t>& words);
    // One texel word from the state (which ends four steps on). Channels above 255 carry
    // their ninth bit into the lowest bit of the next higher channel.
    static uint32_t texelWord(uint32_t& state, int z);
};

}  // namespace visualizer
