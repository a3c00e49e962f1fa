#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/models/art_image.h"

namespace vtest {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// A picture of one colour, and one whose pixels a function gives (x, y → colour).
vorlind::ArtImage solidImage(std::uint32_t width, std::uint32_t height, Rgba colour);
template <typename F>
vorlind::ArtImage paintedImage(std::uint32_t width, std::uint32_t height, F colourAt) {
    vorlind::ArtImage image;
    image.width = width;
    image.height = height;
    image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Rgba c = colourAt(x, y);
            image.rgba.insert(image.rgba.end(), {c.r, c.g, c.b, c.a});
        }
    }
    return image;
}

// The picture as a real PNG or JPEG file's bytes (stb_image_write).
std::string pngBytes(const vorlind::ArtImage& image);
std::string jpegBytes(const vorlind::ArtImage& image, int quality = 95);

// Base64 of bytes, for handing pictures to the stand-in.
std::string base64Of(const std::string& bytes);

}  // namespace vtest
