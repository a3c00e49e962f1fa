#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vorlind {

// A decoded picture (album art): tightly packed 8-bit RGBA rows, top row first, the form the
// visualizer's overlay and a GdkPixbuf both take. Shared and never changed once made.
struct ArtImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width × height × 4 bytes
};

using ArtImageRef = std::shared_ptr<const ArtImage>;

}  // namespace vorlind
