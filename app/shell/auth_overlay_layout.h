#pragma once

// How the sign-in overlay fits its window: the title, the QR code, the instruction, the PIN
// and the retry button either in one column (tall windows) or with the QR code beside a
// column of the rest (wide ones), whichever needs less shrinking, and all of it scaled down
// together (text, code and gaps) when even that does not fit, never up. At the window's
// default size (640 × 360) the parts show at full size beside each other.
namespace vorlind::auth_overlay_layout {

inline constexpr double kSpacing = 20.0;  // between parts
inline constexpr double kGap = 32.0;      // between the QR code and the column beside it
inline constexpr double kMargin = 12.0;   // kept free at the window's edges
inline constexpr double kQrSide = 220.0;  // the code's white square at full size

struct Extent {
    double width = 0.0;
    double height = 0.0;
};

// The parts' natural sizes at full scale; a part not shown has none.
struct Parts {
    Extent title, qr, instruction, pin, retry;
};

enum class Arrangement { Column, Beside };

struct Layout {
    Arrangement arrangement = Arrangement::Beside;
    double scale = 1.0;  // above 0, at most 1
};

// What the parts take at full scale in each arrangement.
Extent columnExtent(const Parts& parts);
Extent besideExtent(const Parts& parts);

Layout choose(const Parts& parts, Extent window);

}  // namespace vorlind::auth_overlay_layout
