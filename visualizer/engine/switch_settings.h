#pragma once

// The host's settings of preset switching: how long a preset stays, whether the engine moves
// on by itself and blends from one preset to the next, and whether the deck's neighbours are
// built ahead; and the blend of each kind of switch.
//
// Threads: render thread only (the host sets them between its frames).

namespace visualizer {

class SwitchSettings {
public:
    void setPresetDuration(float seconds) noexcept { presetDuration_ = seconds; }
    void setAutoAdvance(bool enabled) noexcept { autoAdvance_ = enabled; }
    void setTransitionsEnabled(bool enabled) noexcept { transitionsEnabled_ = enabled; }
    void setLookaheadEnabled(bool enabled) noexcept { lookaheadEnabled_ = enabled; }

    float presetDuration() const noexcept { return presetDuration_; }
    bool autoAdvance() const noexcept { return autoAdvance_; }
    bool transitionsEnabled() const noexcept { return transitionsEnabled_; }
    bool lookaheadEnabled() const noexcept { return lookaheadEnabled_; }
    // Seconds of blend for a switch the host asks for, and for one automatic advance makes.
    float userSwitchBlend() const noexcept { return userSwitchBlend_; }
    float autoAdvanceBlend() const noexcept { return autoAdvanceBlend_; }

private:
    friend class SwitchSettingsTestView;

    float presetDuration_ = 30.0f;
    bool autoAdvance_ = true;
    bool transitionsEnabled_ = true;
    bool lookaheadEnabled_ = true;
    float userSwitchBlend_ = 1.7f;
    float autoAdvanceBlend_ = 2.7f;
};

}  // namespace visualizer
