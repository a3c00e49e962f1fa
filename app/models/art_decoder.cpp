/*
 * Decodes art bytes under a pixel limit and hands the result out as a shared, read-only image.
 */
#include "app/models/art_decoder.h"

#include <memory>
#include <utility>

#include "engine/image/image_decoder.h"

namespace vorlind {

ArtImageRef decodeArtImage(std::string_view bytes) {
    player::image::Bounds bounds;
    bounds.maxPixels = kMaxArtPixels;
    player::image::Decoded decoded;
    if (!player::image::decode(bytes, bounds, decoded)) return nullptr;
    auto image = std::make_shared<ArtImage>();
    image->width = static_cast<std::uint32_t>(decoded.width);
    image->height = static_cast<std::uint32_t>(decoded.height);
    // Moved, not copied: at 4096 × 4096 pixels this buffer is 64 MiB.
    image->rgba = std::move(decoded.rgba);
    return image;
}

}  // namespace vorlind
