#pragma once

#include <cstdint>

#include "app/models/art_image.h"

namespace vorlind {

// The picture scaled (box filter) so that its larger side is at most maxDim; the same
// picture when it is small enough; null for an empty one.
ArtImageRef scaledArtImage(const ArtImageRef& image, uint32_t maxDim);

}  // namespace vorlind
