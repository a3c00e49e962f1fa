#pragma once

#include <cstdint>
#include <optional>

// The visualizer window's keys, by physical key (Linux evdev codes, as X11 and Wayland
// deliver them plus 8), so that a keyboard layout does not move them.
namespace vorlind::viz_key_rules {

enum class VizKey {
    ToggleHud,         // D
    ToggleFullScreen,  // F
    ToggleChip,        // C
    RandomPreset,      // R
    NextPreset,        // ] and right arrow
    ToggleOverlay,     // O
    PreviousPreset,    // [ and left arrow
    PlayPause,         // space
    Escape,            // escape
};

inline constexpr uint32_t kXkbKeycodeOffset = 8;

// The action of a key, none for a key the window does not take.
std::optional<VizKey> keyFor(uint32_t evdevCode);

}  // namespace vorlind::viz_key_rules
