/*
 * Encodes text through libqrencode into a matrix of modules, then paints that matrix by
 * nearest-neighbour sampling onto an opaque white RGBA square, so only the dark modules need
 * writing.
 */
#include "app/shell/qr_code.h"

#include <qrencode.h>

namespace vorlind {

ArtImageRef generateQRCode(const std::string& text) {
    if (text.empty()) return nullptr;
    for (const unsigned char c : text)
        if (c >= 0x80) return nullptr;
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (code == nullptr) return nullptr;
    const int modules = code->width;
    const int span = modules + 2;  // with the quiet zone
    auto image = std::make_shared<ArtImage>();
    image->width = kQrCodeSize;
    image->height = kQrCodeSize;
    image->rgba.assign(static_cast<std::size_t>(kQrCodeSize) * kQrCodeSize * 4, 255);
    for (uint32_t y = 0; y < kQrCodeSize; ++y) {
        // Maps a pixel row to a module row, shifted by one for the quiet zone. With 21 modules the
        // span is 23: rows 0 to 8 give -1 (margin), row 9 gives 0.
        const int my = static_cast<int>(y * span / kQrCodeSize) - 1;
        for (uint32_t x = 0; x < kQrCodeSize; ++x) {
            const int mx = static_cast<int>(x * span / kQrCodeSize) - 1;
            if (mx < 0 || my < 0 || mx >= modules || my >= modules) continue;
            // Bit 0 of a libqrencode module byte is its colour; the other bits carry structural
            // flags and must be masked off.
            if ((code->data[my * modules + mx] & 1) == 0) continue;
            uint8_t* px = image->rgba.data() + (static_cast<std::size_t>(y) * kQrCodeSize + x) * 4;
            px[0] = px[1] = px[2] = 0;
        }
    }
    QRcode_free(code);
    return image;
}

}  // namespace vorlind
