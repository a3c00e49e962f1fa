/*
 * Pins the noise textures down to the bit, by hash for the whole set and by rebuilding single rows
 * from the generator's arithmetic. A hand-built row follows the generator's order: one word per
 * texel is drawn from a running state, then the same state shuffles the row, so a change in the
 * number or order of draws shifts what comes after it. hashOf and wordAt turn the byte images into
 * values that can be compared. The other tests cover the carry between channels, the cubic
 * interpolation and the empty size.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/foundation/sha256.h"
#include "visualizer/engine/noise_generator.h"

using visualizer::NoiseGenerator;

namespace {

std::string hashOf(const std::vector<uint8_t>& bytes) {
    return player::sha256Hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The image stores bytes as red, green, blue, alpha, while the generator's words hold alpha in the
// top byte, then red, green and blue: bytes 1, 2, 3, 4 give 0x04010203. Alpha is widened to
// uint32_t first, so a value of 128 or more does not shift into an int's sign bit.
uint32_t wordAt(const std::vector<uint8_t>& rgba, std::size_t texel) {
    const uint8_t* p = rgba.data() + 4 * texel;
    return (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

}  // namespace

TEST(NoiseTextures, AllSixMatchTheirGoldens) {
    const visualizer::NoiseTextures t = NoiseGenerator::generate();
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        std::size_t size;
        const char* sha256;
    };
    const Case cases[] = {
        {"LQ", &t.noiseLQ, 256 * 256 * 4,
         "c47cd68526dbc4944ed166f997d5ba1737f13e6de0157440fbf027b18c509454"},
        {"LQLite", &t.noiseLQLite, 32 * 32 * 4,
         "8bb69ec45d2fc5c5138da69d0baddd2b54e9a63a30d7b3b3e32d5991a2aa4670"},
        {"MQ", &t.noiseMQ, 256 * 256 * 4,
         "8a29c1d6a366b0baef7f2ed6ab198ed40902aca765102f5a7f02b5abee8889a0"},
        {"HQ", &t.noiseHQ, 256 * 256 * 4,
         "846d31df96d53bd73d749fb49e17029667395956add427130dfb8d615451dfbd"},
        {"VolLQ", &t.noiseVolLQ, 32 * 32 * 32 * 4,
         "54585ee4b8a65e7b977a7836c0d0f72740562903c6a2aab2ab070fa0cc62f98a"},
        {"VolHQ", &t.noiseVolHQ, 32 * 32 * 32 * 4,
         "05d11e185e536168e3783fc941d4ce3b3cd43b6c41b032b522868b4f7e5a7a7d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes->size(), c.size);
        EXPECT_EQ(hashOf(*c.bytes), c.sha256);
    }
    // A second run must give the same bytes, which fails if the generator carries random state
    // from one call to the next.
    const visualizer::NoiseTextures again = NoiseGenerator::generate();
    EXPECT_EQ(again.noiseHQ, t.noiseHQ);
    EXPECT_EQ(again.noiseVolHQ, t.noiseVolHQ);
}

TEST(NoiseTextures, FirstRowIsDrawnFromTheRowConstants) {
    // Row 0 of the 256-wide, step-1 texture, built by hand: the draws, then the shuffle.
    const uint32_t a = 0x6D2B79F5u ^ (256u * 0xC2B2AE35u) ^ 0x27D4EB2Fu;
    // In row 0 the products with y vanish, so the general rule for a and b in the lattice test
    // below shrinks to these constants.
    const uint32_t b = 0x165667B1u;
    uint32_t x = a ^ b;
    std::vector<uint32_t> row(256);
    // texelWord() advances x by reference and the shuffle goes on from where the last texel left
    // it, so nothing else may draw in between.
    for (uint32_t& w : row) w = NoiseGenerator::texelWord(x, 1);
    auto step = [&x] {
        x = x * 214013u + 2531011u;
        return (x >> 16) & 0x7FFFu;
    };
    for (int s = 0; s < 256; ++s) {
        const uint32_t i1 = (step() ^ a) % 256u;
        const uint32_t i2 = (step() ^ b) % 256u;
        std::swap(row[i1], row[i2]);
    }
    std::vector<uint8_t> lq;
    NoiseGenerator::generate2D(lq, 256, 1);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(wordAt(lq, i), row[i]) << i;
}

TEST(NoiseTextures, NinthBitCarriesIntoTheNextChannel) {
    // Find a state whose first draw gives channel value 200 + 128 = 328 in the top byte's
    // neighbour: draw 2 (bits 16..23) of 328 leaves 72 there and sets bit 24.
    for (uint32_t seed = 0; seed < 1000000; ++seed) {
        uint32_t probe = seed;
        uint32_t draws[4];
        for (uint32_t& d : draws) {
            probe = probe * 214013u + 2531011u;
            d = ((probe >> 16) & 0x7FFFu) % 256u + 128u;
        }
        // Draws lie in 128..383. The second must be 328 to have a ninth bit, and the first must
        // stay below 256 so that its own ninth bit plays no part.
        if (draws[1] != 328u || draws[0] >= 256u) continue;
        uint32_t state = seed;
        const uint32_t word = NoiseGenerator::texelWord(state, 1);
        EXPECT_EQ((word >> 16) & 0xFFu, 72u);
        EXPECT_EQ(word >> 24, (draws[0] & 0xFFu) | 1u);
        // The probe took four draws, so equal states show that a texel uses exactly four.
        EXPECT_EQ(state, probe);
        return;
    }
    FAIL() << "no seed found";
}

TEST(NoiseTextures, LatticeTexelsAreDrawsAndTheRestInterpolated) {
    struct Case {
        int n, z;
    };
    for (const Case c : {Case{64, 4}, Case{64, 8}, Case{32, 1}}) {
        SCOPED_TRACE(testing::Message() << c.n << "/" << c.z);
        std::vector<uint8_t> texture;
        NoiseGenerator::generate2D(texture, c.n, c.z);
        // The same rows with no interpolation: a wider step changes only the range, so
        // regenerate the draws by hand through the public rule.
        const uint32_t un = static_cast<uint32_t>(c.n);
        const uint32_t s =
            (un * 0xC2B2AE35u) ^ (static_cast<uint32_t>(c.z) * 0x27D4EB2Fu) ^ 0x6D2B79F5u;
        for (int y = 0; y < c.n; y += std::max(c.z, 1)) {
            const uint32_t a = (static_cast<uint32_t>(y) * 0x85EBCA6Bu) ^ s;
            const uint32_t b =
                ((static_cast<uint32_t>(y) * 0x53A2646Cu) & 0x7FFFFFFCu) ^ 0x165667B1u;
            uint32_t x = a ^ b;
            std::vector<uint32_t> row(static_cast<std::size_t>(c.n));
            // The whole row is drawn and shuffled although only the lattice texels are checked,
            // because leaving out the others would shift the random sequence.
            for (uint32_t& w : row) w = NoiseGenerator::texelWord(x, c.z);
            for (int k = 0; k < c.n; ++k) {
                x = x * 214013u + 2531011u;
                const uint32_t i1 = (((x >> 16) & 0x7FFFu) ^ a) % un;
                x = x * 214013u + 2531011u;
                const uint32_t i2 = (((x >> 16) & 0x7FFFu) ^ b) % un;
                std::swap(row[i1], row[i2]);
            }
            for (int i = 0; i < c.n; i += std::max(c.z, 1)) {
                ASSERT_EQ(wordAt(texture, static_cast<std::size_t>(y * c.n + i)),
                          row[static_cast<std::size_t>(i)]);
            }
        }
        if (c.z < 2) continue;
        // A texel between lattice points in a lattice row is the cubic of its four neighbours.
        const int x0 = c.z;
        const std::size_t at = static_cast<std::size_t>(x0 + 1);
        // For a step of 4 this is texel 5, a quarter of the way from 4 to 8, with texels 0 and 12
        // as the outer neighbours.
        const uint32_t expected = NoiseGenerator::cubicInterpolateD3DColor(
            wordAt(texture, 0), wordAt(texture, static_cast<std::size_t>(x0)),
            wordAt(texture, static_cast<std::size_t>(2 * x0)),
            wordAt(texture, static_cast<std::size_t>(3 * x0)), 1.0f / static_cast<float>(c.z));
        EXPECT_EQ(wordAt(texture, at), expected);
    }
}

TEST(NoiseTextures, CubicInterpolationPerChannel) {
    // Equal neighbours give that value; a ramp gives the ramp; overshoot saturates at 255 and 0.
    const uint32_t flat = NoiseGenerator::cubicInterpolateD3DColor(0xFF000000u, 0xFF000000u,
                                                                   0xFF000000u, 0xFF000000u, 0.25f);
    EXPECT_EQ(flat >> 24, 255u);
    EXPECT_EQ(flat & 0xFFFFFFu, 0u);
    // Midway, a cubic through 0, 255, 255, 0 bulges above 255; without the clamp the excess would
    // spill out of the channel.
    const uint32_t over =
        NoiseGenerator::cubicInterpolateD3DColor(0x00u, 0xFFu, 0xFFu, 0x00u, 0.5f);
    EXPECT_EQ(over & 0xFFu, 255u);
    const uint32_t under =
        NoiseGenerator::cubicInterpolateD3DColor(0xFFu, 0x00u, 0x00u, 0xFFu, 0.5f);
    EXPECT_EQ(under & 0xFFu, 0u);
}

TEST(NoiseTextures, EmptySizeGivesAnEmptyImage) {
    // Ten stale bytes go in, so an empty result shows that the old content is dropped.
    std::vector<uint8_t> out(10);
    NoiseGenerator::generate2D(out, 0, 4);
    EXPECT_TRUE(out.empty());
    NoiseGenerator::generate3D(out, 0, 1);
    EXPECT_TRUE(out.empty());
}
