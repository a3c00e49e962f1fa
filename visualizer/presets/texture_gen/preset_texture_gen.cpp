// preset_texture_gen FOLDER: writes the images the player's own presets sample into
// FOLDER/textures (tiling pictures the shaders read by name or by a random slot) and
// FOLDER/sprites (the sprite images), as PNG files.
//
// Every picture is computed from a fixed seed, so that a build writes the same bytes each
// time: lattice value noise that wraps at the image's edge (the shaders sample them with
// wrapping), cellular distances, and a few closed-form shapes.
//
// Images with an alpha channel are stored premultiplied: a pixel's colour is scaled by its
// alpha, so that where alpha is zero the colour is black. The sprite blends that take the
// colour as premultiplied (decal, additive, screen) then show only the picture, and
// filtering never bleeds the colour of a transparent ground into the edges.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

namespace {

constexpr double kTau = 6.283185307179586;

struct Colour {
    double r, g, b, a;
};

Colour mix(const Colour& x, const Colour& y, double t) {
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
            x.a + (y.a - x.a) * t};
}

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

double lattice(int x, int y, int period, uint32_t seed) {
    const auto wrap = [period](int v) {
        return static_cast<uint32_t>(((v % period) + period) % period);
    };
    return static_cast<double>(hash(wrap(x), wrap(y), seed) & 0xffffffu) / 16777215.0;
}

// Value noise over a lattice of `period` cells across the unit square; tiles at its edges.
double valueNoise(double u, double v, int period, uint32_t seed) {
    const double x = u * period;
    const double y = v * period;
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const double fx = smooth(x - x0);
    const double fy = smooth(y - y0);
    const double a = lattice(x0, y0, period, seed);
    const double b = lattice(x0 + 1, y0, period, seed);
    const double c = lattice(x0, y0 + 1, period, seed);
    const double d = lattice(x0 + 1, y0 + 1, period, seed);
    return (a + (b - a) * fx) * (1.0 - fy) + (c + (d - c) * fx) * fy;
}

double fbm(double u, double v, int period, int octaves, uint32_t seed) {
    double sum = 0.0;
    double weight = 0.5;
    double total = 0.0;
    for (int i = 0; i < octaves; ++i) {
        sum += weight * valueNoise(u, v, period << i, seed + static_cast<uint32_t>(i) * 101u);
        total += weight;
        weight *= 0.5;
    }
    return sum / total;
}

// Distances to the nearest and second-nearest of `cells` x `cells` jittered points (one per
// cell), measured on the torus so that the pattern tiles.
std::array<double, 2> cellular(double u, double v, int cells, uint32_t seed) {
    const double x = u * cells;
    const double y = v * cells;
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    double first = 9.0;
    double second = 9.0;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            const int gx = cx + i;
            const int gy = cy + j;
            const uint32_t wx = static_cast<uint32_t>(((gx % cells) + cells) % cells);
            const uint32_t wy = static_cast<uint32_t>(((gy % cells) + cells) % cells);
            const uint32_t h = hash(wx, wy, seed);
            const double px = gx + 0.15 + 0.7 * static_cast<double>(h & 0xffffu) / 65535.0;
            const double py = gy + 0.15 + 0.7 * static_cast<double>(h >> 16) / 65535.0;
            const double d = std::hypot(px - x, py - y);
            if (d < first) {
                second = first;
                first = d;
            } else if (d < second) {
                second = d;
            }
        }
    }
    return {first, second};
}

using Shader = std::function<Colour(double u, double v)>;

bool writeImage(const std::filesystem::path& path, int size, bool alpha, const Shader& shader) {
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> pixels(static_cast<std::size_t>(size) * size * channels);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Colour c = shader((x + 0.5) / size, (y + 0.5) / size);
            uint8_t* p = &pixels[(static_cast<std::size_t>(y) * size + x) * channels];
            // The colour is scaled by the alpha as it will be stored, so that a pixel whose
            // alpha rounds to zero is black too.
            const double a = alpha ? std::lround(clamp01(c.a) * 255.0) / 255.0 : 1.0;
            const double values[4] = {c.r * a, c.g * a, c.b * a, c.a};
            for (int k = 0; k < channels; ++k) {
                p[k] = static_cast<uint8_t>(std::lround(clamp01(values[k]) * 255.0));
            }
        }
    }
    if (stbi_write_png(path.c_str(), size, size, channels, pixels.data(), size * channels) == 0) {
        std::fprintf(stderr, "%s: cannot write\n", path.c_str());
        return false;
    }
    return true;
}

// Veined stone: bands bent by layered noise, slate blue to ivory.
Colour marble(double u, double v) {
    const double n = fbm(u, v, 4, 5, 11u);
    const double band = 0.5 + 0.5 * std::sin(kTau * (2.0 * u + 1.0 * v) + 9.0 * n);
    const double vein = std::pow(band, 6.0);
    const Colour slate{0.13, 0.18, 0.32, 1.0};
    const Colour ivory{0.93, 0.90, 0.82, 1.0};
    Colour c = mix(slate, ivory, 0.25 + 0.55 * n);
    return mix(c, Colour{1.0, 0.97, 0.9, 1.0}, vein * 0.8);
}

// Cells with bright seams, ember colours.
Colour cells(double u, double v) {
    const auto d = cellular(u, v, 8, 23u);
    const double seam = 1.0 - clamp01((d[1] - d[0]) * 6.0);
    const double body = clamp01(1.0 - d[0] * 1.3);
    const Colour deep{0.25, 0.04, 0.02, 1.0};
    const Colour ember{0.95, 0.45, 0.10, 1.0};
    Colour c = mix(deep, ember, body * body);
    return mix(c, Colour{1.0, 0.92, 0.6, 1.0}, seam);
}

// Over-and-under threads of two colours.
Colour weave(double u, double v) {
    const int threads = 16;
    const double x = u * threads;
    const double y = v * threads;
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    const double fx = x - ix;
    const double fy = y - iy;
    const bool warpOnTop = ((ix + iy) & 1) == 0;
    const double across = std::sin(fy * kTau / 2.0);
    const double along = std::sin(fx * kTau / 2.0);
    const double shade = warpOnTop ? along : across;
    const Colour warp{0.10, 0.55, 0.60, 1.0};
    const Colour weft{0.85, 0.70, 0.25, 1.0};
    Colour c = warpOnTop ? warp : weft;
    const double grain = 0.85 + 0.15 * valueNoise(u, v, 64, 37u);
    return {c.r * shade * grain, c.g * shade * grain, c.b * shade * grain, 1.0};
}

// Soft curtains of light on a night sky.
Colour aurora(double u, double v) {
    const double n = fbm(u, v, 3, 4, 53u);
    const double curtain = 0.5 + 0.5 * std::sin(kTau * (3.0 * u + 0.6 * n));
    const double glow = std::pow(curtain, 3.0) * (0.4 + 0.6 * fbm(u, v * 0.5, 8, 3, 59u));
    const Colour night{0.02, 0.03, 0.10, 1.0};
    const Colour green{0.20, 0.95, 0.55, 1.0};
    const Colour violet{0.55, 0.25, 0.85, 1.0};
    return mix(night, mix(green, violet, n), glow);
}

// Fine coloured grain around mid grey: a texture for jitter and dust.
Colour grain(double u, double v) {
    return {fbm(u, v, 32, 2, 71u), fbm(u, v, 32, 2, 73u), fbm(u, v, 32, 2, 79u), 1.0};
}

// A ring with six petals, soft-edged, on a transparent ground.
Colour emblem(double u, double v) {
    const double x = 2.0 * u - 1.0;
    const double y = 2.0 * v - 1.0;
    const double r = std::hypot(x, y);
    const double a = std::atan2(y, x);
    const double ring = std::exp(-std::pow((r - 0.72) / 0.06, 2.0));
    const double petal = 0.45 + 0.2 * std::cos(6.0 * a);
    const double flower = clamp01((petal - r) * 18.0);
    const double alpha = clamp01(ring + flower);
    const Colour gold{1.0, 0.82, 0.35, 1.0};
    const Colour rose{0.95, 0.35, 0.55, 1.0};
    Colour c = mix(rose, gold, clamp01(r * 1.3));
    c.a = alpha;
    return c;
}

// A lit sphere on magenta: the ground is keyed out by the sprite's colour key (FF00FF).
Colour orb(double u, double v) {
    const double x = 2.0 * u - 1.0;
    const double y = 2.0 * v - 1.0;
    const double r2 = x * x + y * y;
    if (r2 >= 0.81) return {1.0, 0.0, 1.0, 1.0};
    const double z = std::sqrt(0.81 - r2);
    const double light = clamp01((-0.4 * x - 0.5 * y + 0.77 * z) / 0.9);
    const double highlight = std::pow(light, 24.0);
    const Colour body{0.15, 0.35, 0.95, 1.0};
    Colour c = mix(Colour{0.02, 0.04, 0.12, 1.0}, body, 0.2 + 0.8 * light);
    c = mix(c, Colour{1.0, 1.0, 1.0, 1.0}, highlight);
    // Green never drops to 0 inside the sphere, so that only the ground is keyed out.
    return {c.r, std::max(c.g, 0.02), c.b, 1.0};
}

// An atlas of 8 x 8 made-up glyphs, white on black: each is a few strokes between the nodes
// of a 3 x 4 grid, picked by a hash of its cell.
Colour glyphs(double u, double v) {
    constexpr int kCells = 8;
    const int cx = std::min(kCells - 1, static_cast<int>(u * kCells));
    const int cy = std::min(kCells - 1, static_cast<int>(v * kCells));
    const double x = u * kCells - cx;  // 0 to 1 within the cell
    const double y = v * kCells - cy;
    const uint32_t h = hash(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), 97u);
    // Nodes at x 0.25, 0.5, 0.75 and y 0.15, 0.38, 0.62, 0.85.
    const auto node = [](int i, double& nx, double& ny) {
        nx = 0.25 + 0.25 * (i % 3);
        ny = 0.15 + 0.2333 * (i / 3);
    };
    double ink = 0.0;
    for (int s = 0; s < 6; ++s) {
        const uint32_t bits = (h >> (s * 5)) | (hash(h, static_cast<uint32_t>(s), 5u) << 8);
        if (s >= 3 && (bits & 1u) == 0) continue;  // three to six strokes
        const int a = static_cast<int>((bits >> 1) % 12u);
        const int step = (bits >> 5) % 3u == 0 ? 1 : ((bits >> 5) % 3u == 1 ? 3 : 4);
        const int b = (a + step) % 12;
        double ax, ay, bx, by;
        node(a, ax, ay);
        node(b, bx, by);
        const double dx = bx - ax;
        const double dy = by - ay;
        const double t =
            clamp01(((x - ax) * dx + (y - ay) * dy) / std::max(1e-9, dx * dx + dy * dy));
        const double d = std::hypot(x - ax - t * dx, y - ay - t * dy);
        ink = std::max(ink, clamp01((0.085 - d) / 0.03));
    }
    return {ink, ink, ink, 1.0};
}

// A full moon: a disc with maria and craters, lit a little from the left, on a transparent
// ground with a thin soft edge.
Colour moon(double u, double v) {
    const double x = 2.0 * u - 1.0;
    const double y = 2.0 * v - 1.0;
    const double r = std::hypot(x, y);
    const double alpha = clamp01((0.92 - r) / 0.03);
    if (alpha <= 0.0) return {0.0, 0.0, 0.0, 0.0};
    const double z = std::sqrt(std::max(0.0, 0.8464 - r * r));
    const double light = clamp01(0.35 + 0.75 * (-0.35 * x - 0.2 * y + 0.92 * z) / 0.92);
    const double maria = fbm(u, v, 3, 4, 131u);
    const auto craters = cellular(u, v, 6, 137u);
    const double rim = std::exp(-std::pow((craters[0] - 0.28) / 0.05, 2.0)) * 0.25;
    const double pit = clamp01(1.0 - craters[0] / 0.25) * 0.15;
    double shade = 0.82 - 0.35 * smooth(clamp01((maria - 0.45) * 3.0)) + rim - pit;
    shade = clamp01(shade) * light;
    return {shade * 0.98, shade * 0.95, shade * 0.88, alpha};
}

struct Picture {
    const char* folder;
    const char* name;
    int size;
    bool alpha;
    Colour (*shader)(double, double);
};

constexpr Picture kPictures[] = {
    {"textures", "vorlind_marble.png", 256, false, marble},
    {"textures", "vorlind_cells.png", 256, false, cells},
    {"textures", "vorlind_weave.png", 256, false, weave},
    {"textures", "vorlind_aurora.png", 256, false, aurora},
    {"textures", "vorlind_grain.png", 128, false, grain},
    {"textures", "vorlind_glyphs.png", 256, false, glyphs},
    {"sprites", "vorlind_emblem.png", 256, true, emblem},
    {"sprites", "vorlind_orb.png", 128, false, orb},
    {"sprites", "vorlind_moon.png", 256, true, moon},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    for (const Picture& picture : kPictures) {
        std::error_code error;
        std::filesystem::create_directories(root / picture.folder, error);
        if (error) {
            std::fprintf(stderr, "%s: %s\n", (root / picture.folder).c_str(),
                         error.message().c_str());
            return 1;
        }
        if (!writeImage(root / picture.folder / picture.name, picture.size, picture.alpha,
                        picture.shader)) {
            return 1;
        }
    }
    return 0;
}
