#pragma once

// The host's preset requests carried out on the render thread: the deck steps and the preset
// files read, a step to a preset the look-ahead has built taken from it at once, and the
// quiet period, within which only the last of a quick run of switches is built.
//
// Threads: render thread only (the requests themselves come from any thread through
// PresetNavigation).

#include <cstdint>
#include <string>

#include "visualizer/engine/preset_builder.h"
#include "visualizer/engine/preset_navigation.h"
#include "visualizer/engine/steady_clock.h"
#include "visualizer/engine/switch_settings.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class PresetSwitcher {
public:
    // How a switch's preset is built and announced.
    class Loads {
    public:
        // False when its build could not start.
        virtual bool startLoad(Preset&& preset, float blend) = 0;

    protected:
        ~Loads() = default;
    };

    struct Config {
        PresetNavigation* navigation = nullptr;
        PresetBuilder* builder = nullptr;
        const SwitchSettings* settings = nullptr;
        const SteadyClock* clock = nullptr;
        Loads* loads = nullptr;
    };

    explicit PresetSwitcher(const Config& config) : config_(config) {}

    // The host's navigation request, taken and carried out.
    void applyRequest();
    // Starts the switch held back by the quiet period once the period is over; true then.
    bool startQueuedIfDue();
    // A switch is held back by the quiet period.
    bool queued() const noexcept { return hasQueued_; }
    // The file's preset, the deck on it when the deck has it; false when it does not read.
    bool loadFile(const std::string& path);
    // Automatic advance: the deck's next preset built ahead, not yet stepped to.
    void prepareNext();

private:
    friend class PresetSwitcherTestView;

    void step(bool forward);
    bool loadIndex(int32_t index);
    void request(Preset&& preset, float blend);
    bool takeLookahead(int32_t index, float blend);

    Config config_;
    Preset queuedPreset_;
    float queuedBlend_ = 0.0f;
    bool hasQueued_ = false;
    int64_t lastRequestNs_ = 0;  // steady clock
};

}  // namespace visualizer
