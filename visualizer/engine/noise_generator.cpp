/*
 * Makes noise texels from a small integer generator seeded by position and size, so equal
 * arguments give equal bytes. Each texture is built as 32-bit words: every row is filled and
 * shuffled from its own pair of seeds, the texels off the lattice are then overwritten by cubic
 * interpolation, and the words are unpacked to bytes last. No state is kept between calls, since
 * the generator's state is a local passed by reference.
 */
#include "visualizer/engine/noise_generator.h"

#include <algorithm>

namespace visualizer {

namespace {

// Advances the state modulo 2^32 and returns 15 of its upper bits, so a draw lies between 0 and
// 32767.
uint32_t step(uint32_t& x) {
    x = x * 214013u + 2531011u;
    return (x >> 16) & 0x7FFFu;
}

// The row takes 4n draws for the texels and 2n for the swaps, in that order, so changing the
// number of draws in either part changes the finished texels. n must be positive, because it
// divides the swap positions.
void fillRow(uint32_t* row, int n, int z, uint32_t a, uint32_t b) {
    uint32_t x = a ^ b;
    for (int i = 0; i < n; ++i) row[i] = NoiseGenerator::texelWord(x, z);
    const uint32_t un = static_cast<uint32_t>(n);
    // The two positions may be equal, and that swap changes nothing.
    for (int s = 0; s < n; ++s) {
        const uint32_t i1 = (step(x) ^ a) % un;
        const uint32_t i2 = (step(x) ^ b) % un;
        std::swap(row[i1], row[i2]);
    }
}

// Interpolates the non-lattice words of one line: element i of the line is at base[i*stride].
void interpolateLine(uint32_t* base, std::size_t stride, int n, int z) {
    // Elements at multiples of z are the lattice and stay as drawn. When z divides n, only lattice
    // elements are read and only the others written, so working in place does not feed results
    // back in.
    for (int i = 0; i < n; ++i) {
        const int k = i % z;
        if (k == 0) continue;
        // Adding n keeps origin - z from going negative as long as z is at most n. With n = 256, z
        // = 4 and i = 255, k is 3 and origin 508, so the four neighbours are elements 248, 252, 0
        // and 4 at t = 0.75.
        const int origin = i - k + n;
        auto at = [&](int index) -> uint32_t {
            return base[static_cast<std::size_t>(index % n) * stride];
        };
        base[static_cast<std::size_t>(i) * stride] = NoiseGenerator::cubicInterpolateD3DColor(
            at(origin - z), at(origin), at(origin + z), at(origin + 2 * z),
            static_cast<float>(k) / static_cast<float>(z));
    }
}

}  // namespace

uint32_t NoiseGenerator::texelWord(uint32_t& state, int z) {
    // A single-texel lattice draws channels from 128 to 383, a coarser one from 108 to 323.
    const uint32_t range = z < 2 ? 256u : 216u;
    const uint32_t offset = z < 2 ? 128u : 108u;
    uint32_t word = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint32_t channel = (step(state) % range) + offset;
        // Added, not masked: the ninth bit lands in the next channel up (or is lost).
        word |= channel << shift;
    }
    return word;
}

// Evaluates a cubic in t for each byte, which gives p1 at t = 0 and p2 at t = 1; p0 and p3 only
// shape the curve between.
uint32_t NoiseGenerator::cubicInterpolateD3DColor(uint32_t p0, uint32_t p1, uint32_t p2,
                                                  uint32_t p3, float t) {
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float y0 = static_cast<float>((p0 >> shift) & 0xFFu) / 255.0f;
        const float y1 = static_cast<float>((p1 >> shift) & 0xFFu) / 255.0f;
        const float y2 = static_cast<float>((p2 >> shift) & 0xFFu) / 255.0f;
        const float y3 = static_cast<float>((p3 >> shift) & 0xFFu) / 255.0f;
        const float p = ((y3 - y2) - y0) + y1;
        const float q = (y0 - y1) - p;
        const float r = y2 - y0;
        const float v = (((p * t) * (t * t) + q * (t * t)) + r * t) + y1;
        // The cubic can overshoot its end points: channels 0, 1, 1, 0 at t = 0.5 give 1.25, which
        // becomes 255. Negative values become 0, and the rest are truncated, not rounded.
        const uint32_t channel =
            v > 1.0f ? 255u : static_cast<uint32_t>(std::max(v, 0.0f) * 255.0f);
        result |= channel << shift;
    }
    return result;
}

// The word 0x11223344 becomes the bytes 22 33 44 11 in hexadecimal, whatever the machine's byte
// order.
void NoiseGenerator::writeRGBA(std::vector<uint8_t>& out, const std::vector<uint32_t>& words) {
    out.resize(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = words[i];
        out[4 * i] = static_cast<uint8_t>(w >> 16);
        out[4 * i + 1] = static_cast<uint8_t>(w >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(w);
        out[4 * i + 3] = static_cast<uint8_t>(w >> 24);
    }
}

void NoiseGenerator::generate2D(std::vector<uint8_t>& out, int n, int z) {
    if (n <= 0) {
        out.clear();
        return;
    }
    const uint32_t un = static_cast<uint32_t>(n);
    const uint32_t uz = static_cast<uint32_t>(z);
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<uint32_t> words(size * size);
    const uint32_t s = (un * 0xC2B2AE35u) ^ (uz * 0x27D4EB2Fu) ^ 0x6D2B79F5u;
    for (uint32_t y = 0; y < un; ++y) {
        // Both seeds depend on y, so each row has its own sequence; the size and the lattice step
        // enter through s.
        const uint32_t a = (y * 0x85EBCA6Bu) ^ s;
        const uint32_t b = ((y * 0x53A2646Cu) & 0x7FFFFFFCu) ^ 0x165667B1u;
        fillRow(words.data() + y * size, n, z, a, b);
    }
    if (z >= 2) {
        // The lattice rows must be completed first: the column pass reads them at every x to fill
        // the rows between.
        for (int y = 0; y < n; y += z) {
            interpolateLine(words.data() + static_cast<std::size_t>(y) * size, 1, n, z);
        }
        for (int x = 0; x < n; ++x) interpolateLine(words.data() + x, size, n, z);
    }
    writeRGBA(out, words);
}

void NoiseGenerator::generate3D(std::vector<uint8_t>& out, int n, int z) {
    if (n <= 0) {
        out.clear();
        return;
    }
    const uint32_t un = static_cast<uint32_t>(n);
    const uint32_t uz = static_cast<uint32_t>(z);
    const std::size_t size = static_cast<std::size_t>(n);
    // Holds n cubed words, with x running fastest, then y, then the slice.
    std::vector<uint32_t> words(size * size * size);
    const uint32_t v = (un * 0x27D4EB2Fu) ^ (uz * 0x165667B1u) ^ 0x9E3779B9u;
    for (uint32_t zi = 0; zi < un; ++zi) {
        const uint32_t sliceA = (zi * 0xC2B2AE35u) ^ v;
        const uint32_t sliceB = zi * 0x1B873593u;
        for (uint32_t y = 0; y < un; ++y) {
            const uint32_t a = (y * 0x85EBCA6Bu) ^ sliceA;
            const uint32_t b = (((y * 0x6D2B79F5u) ^ sliceB) & 0x7FFFFFFFu) ^ 0x53A2646Cu;
            fillRow(words.data() + (zi * size + y) * size, n, z, a, b);
        }
    }
    if (z >= 2) {
        const std::size_t slice = size * size;
        // The passes go along x, then y, then across the slices. The first two touch lattice
        // slices only, and each pass reads what the one before completed.
        for (int zi = 0; zi < n; zi += z) {
            for (int y = 0; y < n; y += z) {
                interpolateLine(words.data() + static_cast<std::size_t>(zi) * slice +
                                    static_cast<std::size_t>(y) * size,
                                1, n, z);
            }
        }
        for (int zi = 0; zi < n; zi += z) {
            for (int x = 0; x < n; ++x) {
                interpolateLine(words.data() + static_cast<std::size_t>(zi) * slice + x, size, n,
                                z);
            }
        }
        for (std::size_t xy = 0; xy < slice; ++xy) interpolateLine(words.data() + xy, slice, n, z);
    }
    writeRGBA(out, words);
}

// Each size is a multiple of its lattice step, so the wrapped neighbours in interpolateLine fall
// on lattice texels and the texture tiles.
NoiseTextures NoiseGenerator::generate() {
    NoiseTextures textures;
    generate2D(textures.noiseLQ, 256, 1);
    generate2D(textures.noiseLQLite, 32, 1);
    generate2D(textures.noiseMQ, 256, 4);
    generate2D(textures.noiseHQ, 256, 8);
    generate3D(textures.noiseVolLQ, 32, 1);
    generate3D(textures.noiseVolHQ, 32, 4);
    return textures;
}

}  // namespace visualizer
