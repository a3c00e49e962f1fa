#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/seam/signal.h"

namespace vorlind {

class Menu;
class NowPlayingState;

// One row of the speakers submenu.
struct SpeakerRow {
    std::string uuid;
    std::string name;
    bool alive = false;
    bool isSending = false;  // a sink of this player: checked, with its volume
    int32_t volume = 0;      // 0 to 100
    std::function<void()> onToggle;
    std::function<void(int32_t volume)> onVolume;
};

// One entry of a menu as data: the status item's host draws it with the platform's menu
// widgets (exported to the desktop's tray through its menu protocol).
struct MenuItem {
    enum class Kind { Action, Separator, Submenu, NowPlaying, Speaker };

    Kind kind = Kind::Action;
    std::string id;  // stable within its menu ("showVisualizer"), empty for separators
    std::string title;
    std::string icon;  // a themed icon name, empty for none
    std::string key;   // the accelerator character (Control held), empty for none
    bool enabled = true;
    bool visible = true;
    bool checkable = false;
    bool checked = false;
    std::function<void()> action;
    std::shared_ptr<Menu> submenu;                // Submenu
    std::shared_ptr<NowPlayingState> nowPlaying;  // NowPlaying: the panel's state
    SpeakerRow speaker;                           // Speaker
};

// A menu as data. Whoever edits it calls notifyChanged(); the host then shows the new
// contents. The host calls willOpen() just before the menu opens.
//
// Threads: main thread.
class Menu {
public:
    explicit Menu(std::string menuTitle = {}) : title(std::move(menuTitle)) {}

    std::string title;
    std::vector<std::shared_ptr<MenuItem>> items;
    std::function<void()> onWillOpen;
    Signal<> changed;

    std::shared_ptr<MenuItem> add(MenuItem item) {
        items.push_back(std::make_shared<MenuItem>(std::move(item)));
        return items.back();
    }
    void addSeparator() {
        MenuItem separator;
        separator.kind = MenuItem::Kind::Separator;
        add(std::move(separator));
    }
    // The item with that id, null when none.
    std::shared_ptr<MenuItem> find(const std::string& id) const {
        for (const auto& item : items)
            if (item->id == id) return item;
        return nullptr;
    }
    void notifyChanged() { changed.emit(); }
    void willOpen() {
        if (onWillOpen) onWillOpen();
    }
};

// The status-bar item of the program: its icon and its menu.
//
// Threads: main thread.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual void setIcon(const std::string& iconName, const std::string& description) = 0;
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

}  // namespace vorlind
