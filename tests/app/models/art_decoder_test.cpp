#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/models/art_decoder.h"
#include "tests/app/support/test_images.h"

namespace {

// A PNG's signature and header chunk alone: enough for the size to be read, no pixels.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    std::string out = "\x89PNG\r\n\x1a\n";
    auto be32 = [&out](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    be32(13);
    out += "IHDR";
    be32(width);
    be32(height);
    out += std::string("\x08\x06\x00\x00\x00", 5);
    be32(0);  // the checksum is not what is under test
    return out;
}

// Real PNG and JPEG files decode to RGBA of their size and colours (JPEG within its loss).
TEST(ArtDecoder, PngAndJpegFilesDecodeToRgba) {
    const auto picture = vtest::paintedImage(8, 4, [](uint32_t x, uint32_t) {
        return x < 4 ? vtest::Rgba{200, 30, 40, 255} : vtest::Rgba{10, 20, 220, 128};
    });
    const auto png = vorlind::decodeArtImage(vtest::pngBytes(picture));
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->width, 8u);
    EXPECT_EQ(png->height, 4u);
    EXPECT_EQ(png->rgba, picture.rgba);

    const auto solid = vtest::solidImage(16, 16, {250, 120, 10, 255});
    const auto jpeg = vorlind::decodeArtImage(vtest::jpegBytes(solid));
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->width, 16u);
    EXPECT_NEAR(jpeg->rgba[0], 250, 4);
    EXPECT_NEAR(jpeg->rgba[1], 120, 4);
    EXPECT_NEAR(jpeg->rgba[2], 10, 4);
    EXPECT_EQ(jpeg->rgba[3], 255);
}

// Bytes that are no picture, and a picture larger than the app decodes, give nothing; the
// large one is refused on its header, before its pixels would be allocated.
TEST(ArtDecoder, NoPictureAndOversizedPicturesGiveNothing) {
    EXPECT_EQ(vorlind::decodeArtImage(""), nullptr);
    EXPECT_EQ(vorlind::decodeArtImage("<html>401 Unauthorized</html>"), nullptr);
    const std::string png = vtest::pngBytes(vtest::solidImage(4, 4, {1, 2, 3, 255}));
    EXPECT_EQ(vorlind::decodeArtImage(png.substr(0, png.size() / 2)), nullptr);
    EXPECT_EQ(vorlind::decodeArtImage(pngHeaderOnly(5000, 5000)), nullptr);
}

}  // namespace
