#pragma once

// The option screens of the settings window as data: a title, an optional help text, a
// column alignment and a list of options with a mark on the stored value. Choosing an option
// stores it, hands it to the running engine where the setting is an engine setting, and
// goes back to the root list. The marks are worked out from the settings file each time
// entries() is asked, so they follow the stored setting whoever wrote it.
//
// Threads: main thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings_navigation.h"

namespace vorlind {

class SettingsEngine;
class UserDefaults;

enum class OptionColumnAlignment { leading, centered };

// One line of an option list: an option (a single label, or a name over a detail line) or a
// captioned separator, which cannot be chosen.
struct OptionEntry {
    enum class Kind { option, separator };
    Kind kind = Kind::option;
    std::string name;  // the label or name; a separator's caption
    std::optional<std::string> detail;
    bool selected = false;

    bool operator==(const OptionEntry&) const = default;
};

// What a screen works with. The engine is held weakly: a screen still on show after the
// engine model went away stores its setting and tells nobody.
struct OptionScreenContext {
    std::weak_ptr<SettingsEngine> engine;
    std::shared_ptr<UserDefaults> defaults;
    SettingsPopAction pop;
};

class OptionScreen {
public:
    struct Item {
        OptionEntry entry;  // its `selected` is filled in by entries()
        std::function<bool()> isSelected;
        std::function<void()> choose;  // store, tell the engine, pop
    };

    OptionScreen(std::string title, std::optional<std::string> helpText,
                 OptionColumnAlignment alignment, std::vector<Item> items, SettingsPopAction pop);

    const std::string& title() const { return title_; }
    const std::optional<std::string>& helpText() const { return helpText_; }
    OptionColumnAlignment alignment() const { return alignment_; }
    std::vector<OptionEntry> entries() const;

    // Chooses the option at `index` of entries(); nothing for a separator or an index past
    // the end. The pop at its end may destroy this screen, so nothing of it is used after.
    void select(std::size_t index);
    // The back button: pops without changing anything.
    void back();

private:
    std::string title_;
    std::optional<std::string> helpText_;
    OptionColumnAlignment alignment_;
    std::vector<Item> items_;
    SettingsPopAction pop_;
};

// The screen of a destination.
OptionScreen makeOptionScreen(SettingsDestination destination, const OptionScreenContext& context);

// The eleven screens, one builder each.
namespace SampleRateSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace ResamplerQualitySettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace DsdFilterSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace ChannelModeSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace DacSettlingDelaySettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace PrecacheCountSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace PrecacheSpeedLimitSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace StreamingQualitySettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace ConversionBitrateSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace RaymarchDetailSettingsView {
OptionScreen make(const OptionScreenContext& context);
}
namespace VizAdvanceModeSettingsView {
OptionScreen make(const OptionScreenContext& context);
}

}  // namespace vorlind
