#pragma once

// The root list of the settings window as data: sections of rows, each row what a toolkit
// needs to draw it and which control it is. Rows keep a stable id across builds, so that a
// renderer can keep a row's widget (and its focus or drag) while the values change.

#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings_navigation.h"

namespace vorlind {

// The on/off rows.
enum class SettingsToggle {
    exclusiveMode,
    loudnessLeveling,
    sweetFades,
    downmixToStereo,
    vizShuffle,
    vizTransitions,
    showVizOSD,
    vizTintSplit,
    receiveBetaUpdates,
};

// The slider rows.
enum class SettingsSlider {
    maxCrossfade,
    pauseFade,
    resumeFade,
    seekFade,
    ovraBuffer,
};

struct SettingsRow {
    enum class Kind {
        navigation,    // title, detail, chevron; pushes `destination`
        toggle,        // title and "On"/"Off" (detail); flips `toggle`
        slider,        // title, slider over value/lower/upper/step, value text (detail)
        playerName,    // title and a text field (text, placeholder)
        outputDevice,  // a device's name (title) with a mark (selected); chooses `uid`
        divider,
        cacheSize,      // title, "<n> GB" (detail) and a stepper (canStepUp/Down)
        sendDebugLogs,  // title; progress while sending, else the message (detail)
        clearCaches,    // title and the last outcome (detail)
        signOut,
        about,  // version and build
    };

    Kind kind = Kind::navigation;
    std::string id;
    std::string icon;  // a symbol name; the toolkit maps it to an icon of its own
    std::string title;
    std::string detail;
    std::optional<SettingsDestination> destination;
    std::optional<SettingsToggle> toggle;
    std::optional<SettingsSlider> slider;
    bool on = false;  // toggle: the flag; outputDevice: the selected device
    double value = 0, lower = 0, upper = 0, step = 0;
    std::string uid;
    std::string text, placeholder;
    bool enabled = true;
    bool canStepUp = false, canStepDown = false;
    std::optional<double> progress;  // sendDebugLogs while an upload runs
    std::string version, build;

    bool operator==(const SettingsRow&) const = default;
};

struct SettingsSection {
    std::string title;
    int rowSpacing = 4;
    std::vector<SettingsRow> rows;

    bool operator==(const SettingsSection&) const = default;
};

}  // namespace vorlind
