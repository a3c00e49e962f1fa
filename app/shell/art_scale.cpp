/*
 * Shrinks pictures for the visualizer's overlay by averaging blocks of source pixels. The target
 * size comes from view_rules, and a picture already that size is handed back as the same shared
 * object, not a copy.
 */
#include "app/shell/art_scale.h"

#include <algorithm>

#include "app/shell/view_rules.h"

namespace vorlind {

ArtImageRef scaledArtImage(const ArtImageRef& image, uint32_t maxDim) {
    // The loops below trust width and height, so a buffer too short for them is refused here
    // rather than read past its end.
    if (!image || image->width == 0 || image->height == 0 ||
        image->rgba.size() < static_cast<std::size_t>(image->width) * image->height * 4)
        return nullptr;
    const auto size = view_rules::osdArtSize(image->width, image->height, maxDim);
    if (!size) return nullptr;
    if (size->width == image->width && size->height == image->height) return image;
    auto out = std::make_shared<ArtImage>();
    out->width = size->width;
    out->height = size->height;
    out->rgba.resize(static_cast<std::size_t>(size->width) * size->height * 4);
    // Each output pixel averages the source pixels its area covers.
    for (uint32_t y = 0; y < size->height; ++y) {
        // Products are taken in 64 bits before dividing. Five source rows into two give rows 0–1
        // and 2–4: neighbouring spans meet without gap or overlap.
        const uint32_t y0 =
            static_cast<uint32_t>(static_cast<uint64_t>(y) * image->height / size->height);
        uint32_t y1 =
            static_cast<uint32_t>(static_cast<uint64_t>(y + 1) * image->height / size->height);
        // A span holds at least one row, so n below is never 0.
        y1 = std::max(y1, y0 + 1);
        for (uint32_t x = 0; x < size->width; ++x) {
            const uint32_t x0 =
                static_cast<uint32_t>(static_cast<uint64_t>(x) * image->width / size->width);
            uint32_t x1 =
                static_cast<uint32_t>(static_cast<uint64_t>(x + 1) * image->width / size->width);
            x1 = std::max(x1, x0 + 1);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint32_t sy = y0; sy < y1; ++sy) {
                const uint8_t* row =
                    image->rgba.data() + (static_cast<std::size_t>(sy) * image->width) * 4;
                for (uint32_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c) sum[c] += row[sx * 4 + c];
            }
            const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
            uint8_t* px = out->rgba.data() + (static_cast<std::size_t>(y) * size->width + x) * 4;
            // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives 2, not 1.
            for (int c = 0; c < 4; ++c) px[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

}  // namespace vorlind
