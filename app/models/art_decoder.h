#pragma once

#include <cstdint>
#include <string_view>

#include "app/models/art_image.h"

namespace vorlind {

// The largest picture the app decodes (width × height): a server's transcoded art is a few
// hundred pixels wide; anything far larger is refused before its pixels are allocated.
inline constexpr std::uint64_t kMaxArtPixels = std::uint64_t{4096} * 4096;

// Decodes PNG or JPEG into RGBA8; null for bytes that are neither, or a picture above
// kMaxArtPixels. Any thread.
ArtImageRef decodeArtImage(std::string_view bytes);

}  // namespace vorlind
