/*
 * Builds pictures in memory and turns them into PNG or JPEG bytes, or any bytes into base64 text.
 * The stb writer is compiled in here with internal linkage and hands its output to a callback that
 * collects it in a string.
 */
#include "tests/app/support/test_images.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace vtest {

namespace {

// stb may deliver one picture in several pieces, so each is added to the string passed as context.
void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
}

}  // namespace

vorlind::ArtImage solidImage(std::uint32_t width, std::uint32_t height, Rgba colour) {
    return paintedImage(width, height, [colour](std::uint32_t, std::uint32_t) { return colour; });
}

std::string pngBytes(const vorlind::ArtImage& image) {
    std::string out;
    // Four channels per pixel; the last argument is the row stride in bytes, with no padding
    // between rows.
    stbi_write_png_to_func(&append, &out, static_cast<int>(image.width),
                           static_cast<int>(image.height), 4, image.rgba.data(),
                           static_cast<int>(image.width * 4));
    return out;
}

std::string jpegBytes(const vorlind::ArtImage& image, int quality) {
    std::string out;
    stbi_write_jpg_to_func(&append, &out, static_cast<int>(image.width),
                           static_cast<int>(image.height), 4, image.rgba.data(), quality);
    return out;
}

std::string base64Of(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The unsigned casts keep bytes from 0x80 up from sign-extending over their neighbours.
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                kAlphabet[v & 63]};
    }
    // One or two bytes left over are padded to four characters: "M" gives "TQ==", "Ma" gives
    // "TWE=". A length divisible by three, zero included, takes neither branch.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace vtest
