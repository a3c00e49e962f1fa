/*
 * Maps a physical key's code to the window's action through one switch, with no state, so a call
 * depends on its argument alone.
 */
#include "app/shell/viz_key_rules.h"

namespace vorlind::viz_key_rules {

namespace {

// linux/input-event-codes.h
constexpr uint32_t kKeyEsc = 1;
constexpr uint32_t kKeyR = 19;
constexpr uint32_t kKeyO = 24;
constexpr uint32_t kKeyLeftBrace = 26;
constexpr uint32_t kKeyRightBrace = 27;
constexpr uint32_t kKeyD = 32;
constexpr uint32_t kKeyF = 33;
constexpr uint32_t kKeyC = 46;
constexpr uint32_t kKeySpace = 57;
constexpr uint32_t kKeyLeft = 105;
constexpr uint32_t kKeyRight = 106;

}  // namespace

// Takes the evdev code itself, so a caller holding an X11 or Wayland keycode subtracts
// kXkbKeycodeOffset first: keycode 40 becomes 32, kKeyD, and gives ToggleHud. Passed unshifted, 40
// matches no case and gives nullopt.
std::optional<VizKey> keyFor(uint32_t evdevCode) {
    switch (evdevCode) {
        case kKeyD:
            return VizKey::ToggleHud;
        case kKeyF:
            return VizKey::ToggleFullScreen;
        case kKeyC:
            return VizKey::ToggleChip;
        case kKeyR:
            return VizKey::RandomPreset;
        case kKeyRightBrace:
        case kKeyRight:
            return VizKey::NextPreset;
        case kKeyO:
            return VizKey::ToggleOverlay;
        case kKeyLeftBrace:
        case kKeyLeft:
            return VizKey::PreviousPreset;
        case kKeySpace:
            return VizKey::PlayPause;
        case kKeyEsc:
            return VizKey::Escape;
        default:
            return std::nullopt;
    }
}

}  // namespace vorlind::viz_key_rules
