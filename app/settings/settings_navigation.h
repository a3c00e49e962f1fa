#pragma once

// Where the settings window can go: the option screens a root-list row pushes, the window's
// navigation stack, and the pop action handed to every screen.

#include <functional>
#include <utility>
#include <vector>

namespace vorlind {

enum class SettingsDestination {
    sampleRate,
    resamplerQuality,
    dsdFilter,
    raymarchDetail,
    vizAdvanceMode,
    channelMode,
    dacSettlingDelay,
    precacheCount,
    precacheSpeedLimit,
    streamingQuality,
    conversionBitrate,
};

// What a screen calls to go back one screen. A screen with no settings window above it
// gets the default, which does nothing.
struct SettingsPopAction {
    std::function<void()> action = [] {};

    void operator()() const {
        if (action) action();
    }
};

// The navigation stack: empty shows the root list, else the screen of its last element.
// Only the root list pushes, so in practice it holds at most one destination.
class SettingsNavStack {
public:
    const std::vector<SettingsDestination>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    const SettingsDestination* top() const { return items_.empty() ? nullptr : &items_.back(); }

    void push(SettingsDestination d) { items_.push_back(d); }
    // Removes the top; false (and nothing changed) with an empty stack.
    bool pop() {
        if (items_.empty()) return false;
        items_.pop_back();
        return true;
    }

private:
    std::vector<SettingsDestination> items_;
};

}  // namespace vorlind
