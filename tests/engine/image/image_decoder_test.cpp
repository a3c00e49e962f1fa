// The image decoder over real PNG and JPEG bytes written at test time: what it takes, what
// it refuses, and that a picture beyond the caller's bounds is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image/image_decoder.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace player::image {
namespace {

// Write callback for stb, which may hand over the output in several pieces; each is appended to
// the string that context points to.
void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
}

// A width × height picture whose pixel (x, y) is (x * 40, y * 40, 200, 255).
std::vector<std::uint8_t> gradient(int width, int height) {
    // Values wrap beyond 255, so x and y should stay at 6 or below (6 * 40 = 240) for colours that
    // keep rising.
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 40),
                                     static_cast<std::uint8_t>(y * 40), 200, 255});
    return rgba;
}

std::string png(int width, int height) {
    std::string out;
    const std::vector<std::uint8_t> rgba = gradient(width, height);
    // The last argument is the row stride in bytes: four channels per pixel and no padding between
    // rows.
    EXPECT_NE(stbi_write_png_to_func(&append, &out, width, height, 4, rgba.data(), width * 4), 0);
    return out;
}

std::string jpeg(int width, int height) {
    std::string out;
    const std::vector<std::uint8_t> rgba = gradient(width, height);
    // JPEG is lossy even at quality 100 and has no alpha, so the tests compare only the size of a
    // decoded JPEG, not its pixels.
    EXPECT_NE(stbi_write_jpg_to_func(&append, &out, width, height, 4, rgba.data(), 100), 0);
    return out;
}

// Sets one bound and leaves the other at its default, so that a refusal can be put down to the
// side alone.
Bounds sideAtMost(std::int32_t side) {
    Bounds b;
    b.maxSide = side;
    return b;
}

Bounds pixelsAtMost(std::uint64_t pixels) {
    Bounds b;
    b.maxPixels = pixels;
    return b;
}

TEST(ImageDecoder, TakesPngAndJpegWithinBoundsAndRefusesTheRest) {
    const std::string aPng = png(5, 3);
    const std::string aBmp = "BM" + std::string(60, '\0');
    struct Row {
        const char* name;
        std::string bytes;
        Bounds bounds;
        bool taken;
        std::int32_t width;
        std::int32_t height;
    };
    // Both bounds are inclusive. The 5 × 3 picture has 15 pixels: a limit of 15 takes it and 14
    // refuses it, just as a side of 5 passes and 4 does not.
    const std::vector<Row> rows = {
        {"a PNG", aPng, Bounds{}, true, 5, 3},
        {"a JPEG", jpeg(4, 4), Bounds{}, true, 4, 4},
        {"a PNG at its side bound", aPng, sideAtMost(5), true, 5, 3},
        {"a PNG wider than the side bound", aPng, sideAtMost(4), false, 0, 0},
        {"a PNG at its pixel bound", aPng, pixelsAtMost(15), true, 5, 3},
        {"a PNG of more pixels than the bound", aPng, pixelsAtMost(14), false, 0, 0},
        {"a PNG cut short", aPng.substr(0, aPng.size() / 2), Bounds{}, false, 0, 0},
        {"no bytes", "", Bounds{}, false, 0, 0},
        {"text", "<html>not found</html>", Bounds{}, false, 0, 0},
        {"a format left out", aBmp, Bounds{}, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh result for each row, so that a refused picture must leave width, height and
        // pixels empty, without leftovers from the row before.
        Decoded out;
        EXPECT_EQ(decode(row.bytes, row.bounds, out), row.taken);
        EXPECT_EQ(out.width, row.width);
        EXPECT_EQ(out.height, row.height);
        // Four bytes per pixel: 5 × 3 gives 60 bytes, and a refused row gives 0.
        EXPECT_EQ(out.rgba.size(), static_cast<std::size_t>(row.width) * row.height * 4);
    }
}

// PNG is lossless: every pixel comes back as written, in RGBA order.
TEST(ImageDecoder, GivesThePixelsOfAPngAsWritten) {
    Decoded out;
    ASSERT_TRUE(decode(png(5, 3), Bounds{}, out));
    // Comparing the vectors checks the length too; the last pixel, (4, 2), must be (160, 80, 200,
    // 255).
    EXPECT_EQ(out.rgba, gradient(5, 3));
}

}  // namespace
}  // namespace player::image
