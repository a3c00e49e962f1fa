#pragma once

#include <string>

#include "app/models/art_image.h"

namespace vorlind {

// Decodes downloaded picture bytes (PNG or JPEG) into RGBA; null for anything else, for an
// empty body, and for pictures beyond 8192 pixels a side.
//
// Threads: any.
ArtImageRef decodeArtImage(const std::string& bytes);

// The picture scaled (box filter) so that its larger side is at most maxDim; the same
// picture when it is small enough; null for an empty one.
ArtImageRef scaledArtImage(const ArtImageRef& image, uint32_t maxDim);

}  // namespace vorlind
