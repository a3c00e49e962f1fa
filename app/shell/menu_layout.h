#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/models/art_image.h"

namespace vorlind {

class Menu;

// The status menu as the tray shows it: a tree of entries with the properties of the
// desktop's menu protocol (dbusmenu), built from the menu model. Both tray paths draw this
// tree: the exported menu of a StatusNotifier item and the GTK menu of an X11 tray icon.
// Entries keep their number for as long as they stay in their menu, so that a host can be
// told exactly what changed: a new list of children under one entry, or new properties of
// a few entries, and nothing at all when the model was written without a change.
namespace menu_layout {

struct Node {
    int32_t id = 0;  // 0: the root
    bool separator = false;
    std::string label;
    std::string iconName;  // a themed icon
    ArtImageRef image;     // a picture of its own (the album art), shown instead
    std::string shortcut;  // the key pressed with Control, empty for none
    bool enabled = true;
    bool visible = true;
    bool checkable = false;
    bool checked = false;
    bool submenu = false;  // opens the children
    std::vector<Node> children;

    // The entry's own properties, children aside (a picture compares by identity).
    bool sameProperties(const Node& other) const;
};

// What the host does with an entry, by number.
struct Layout {
    Node root;
    std::map<int32_t, std::function<void()>> actions;  // a click
    std::map<int32_t, std::weak_ptr<Menu>> menus;      // the model behind a submenu (0: the root)

    const Node* find(int32_t id) const;
};

// What a host is told after a rebuild.
struct Change {
    // Entries whose list of children changed (their whole subtree is sent again); never
    // one below another.
    std::vector<int32_t> relaid;
    // Entries outside those subtrees whose own properties changed.
    std::vector<int32_t> updated;

    bool empty() const { return relaid.empty() && updated.empty(); }
};

Change compare(const Node& before, const Node& after);

// Turns the menu model into a Layout. Entries are numbered by their place in the model
// (their id, their menu's id, the index of a separator), so rebuilding an unchanged model
// gives the same numbers, and a new entry gets a number never used before.
//
// Threads: main thread.
class Builder {
public:
    Layout build(const std::shared_ptr<Menu>& menu);

private:
    int32_t idFor(const std::string& key);
    void addItems(Layout& layout, Node& parent, const Menu& menu, const std::string& path);

    std::map<std::string, int32_t> ids_;
    int32_t next_ = 1;
};

}  // namespace menu_layout
}  // namespace vorlind
