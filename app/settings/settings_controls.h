#pragma once

// The root list's on/off rows and sliders as tables: what each shows, the setting it edits
// and whom it tells.

#include <array>

#include "app/settings/settings_rows.h"
#include "app/settings/stored_settings.h"

namespace vorlind {

class AudioEngine;

struct ToggleSpec {
    SettingsToggle which;
    const char* icon;
    const char* title;
    StoredBool setting;
    // The engine model's setter told after storing; null: store only (other parts of the app
    // read the setting).
    void (AudioEngine::*tell)(bool);
};

struct SliderSpec {
    SettingsSlider which;
    const char* icon;
    const char* title;
    // One of the two: an integer setting (the slider's value truncated) or a real one.
    const StoredInt* integer;
    const StoredReal* real;
    double lower, upper, step;
    // Tells the engine (null when the model is gone) the value the slider was let go at.
    void (*commit)(AudioEngine* engine, double value);
};

namespace settings_controls {
const std::array<ToggleSpec, 9>& toggles();
const std::array<SliderSpec, 5>& sliders();
const ToggleSpec& toggle(SettingsToggle which);
const SliderSpec& slider(SettingsSlider which);
}  // namespace settings_controls

}  // namespace vorlind
