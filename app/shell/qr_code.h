#pragma once

#include <string>

#include "app/models/art_image.h"

namespace vorlind {

inline constexpr uint32_t kQrCodeSize = 200;

// The text as a QR code (error correction level M, 15 %), black modules on white with a
// quiet zone of one module, scaled to kQrCodeSize × kQrCodeSize pixels; null when the text
// is not pure ASCII or cannot be encoded.
//
// Threads: any.
ArtImageRef generateQRCode(const std::string& text);

}  // namespace vorlind
