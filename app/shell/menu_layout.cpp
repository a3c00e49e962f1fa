/*
 * Turns the menu model into a tree of numbered nodes and works out what differs between two such
 * trees. Builder::build starts at the root and addItems descends through the submenus, filling the
 * nodes, the click actions and the links back to the model's menus, all keyed by node number.
 * Numbers come from the builder's own map, so successive layouts can be compared only if the same
 * Builder made them. compare then walks both trees in step and reports children lists to send
 * again or single entries to refresh.
 */
#include "app/shell/menu_layout.h"

#include "app/shell/menu_model.h"
#include "app/shell/menu_rules.h"
#include "app/shell/now_playing_state.h"

namespace vorlind::menu_layout {

namespace {

constexpr int kVolumeStep = 10;

// Compares numbers and order only, so a moved entry counts as a different list while a changed
// label does not.
bool sameChildren(const Node& a, const Node& b) {
    if (a.children.size() != b.children.size()) return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (a.children[i].id != b.children[i].id) return false;
    return true;
}

// Stops at the first level whose list differs, which keeps a relaid entry from having another
// reported below it. With children 1, 2 before and 1, 3 after, only the parent is reported, even
// if entry 1 has a new label too.
void compareInto(const Node& before, const Node& after, Change& change) {
    if (!sameChildren(before, after)) {
        change.relaid.push_back(after.id);
        return;
    }
    for (size_t i = 0; i < after.children.size(); ++i) {
        const Node& b = before.children[i];
        const Node& a = after.children[i];
        // An entry can land in both lists: here for its own properties, and in relaid through the
        // call below when its children differ as well.
        if (!b.sameProperties(a)) change.updated.push_back(a.id);
        compareInto(b, a, change);
    }
}

// Searches depth first. The pointer refers into the tree itself, so it holds only while that tree
// lives and its children lists stay unaltered.
const Node* findIn(const Node& node, int32_t id) {
    if (node.id == id) return &node;
    for (const Node& child : node.children)
        if (const Node* found = findIn(child, id)) return found;
    return nullptr;
}

}  // namespace

bool Node::sameProperties(const Node& o) const {
    return id == o.id && separator == o.separator && label == o.label && iconName == o.iconName &&
           image == o.image && shortcut == o.shortcut && enabled == o.enabled &&
           visible == o.visible && checkable == o.checkable && checked == o.checked &&
           submenu == o.submenu;
}

const Node* Layout::find(int32_t id) const { return findIn(root, id); }

// The root's own properties are not compared, only its children and what lies below them.
Change compare(const Node& before, const Node& after) {
    Change change;
    compareInto(before, after, change);
    return change;
}

int32_t Builder::idFor(const std::string& key) {
    // emplace leaves a known key's number alone, and next_ advances only for a new key. Keys are
    // never erased, so an entry that goes away and returns gets its earlier number back.
    auto [it, added] = ids_.emplace(key, next_);
    if (added) ++next_;
    return it->second;
}

Layout Builder::build(const std::shared_ptr<Menu>& menu) {
    Layout layout;
    layout.root.submenu = true;
    // A null menu gives a bare root with no children, actions or menus.
    if (!menu) return layout;
    layout.menus[0] = menu;
    addItems(layout, layout.root, *menu, "");
    return layout;
}

// The path holds the ids of the enclosing submenus, so equal ids in different menus get different
// numbers. Within one menu ids must be unique, or two entries would share a number and an action.
void Builder::addItems(Layout& layout, Node& parent, const Menu& menu, const std::string& path) {
    int separators = 0;
    const auto entry = [&](const std::string& key) {
        Node node;
        node.id = idFor(path + "/" + key);
        return node;
    };
    const auto action = [&](Node& node, std::function<void()> run) {
        // An empty function is left out, so a number found in actions can always be called.
        if (run) layout.actions[node.id] = std::move(run);
    };
    // What an entry of the model shows as it is.
    const auto plain = [&](const MenuItem& item) {
        Node node = entry(item.id);
        node.label = item.title;
        node.iconName = item.icon;
        node.shortcut = item.key;
        node.enabled = item.enabled;
        node.visible = item.visible;
        node.checkable = item.checkable;
        node.checked = item.checked;
        return node;
    };
    for (const std::shared_ptr<MenuItem>& item : menu.items) {
        switch (item->kind) {
            case MenuItem::Kind::Separator: {
                // Separators have no id, so their count within this menu stands in: the first is
                // "#separator0", the second "#separator1".
                Node node = entry("#separator" + std::to_string(separators++));
                node.separator = true;
                parent.children.push_back(std::move(node));
                break;
            }
            case MenuItem::Kind::NowPlaying: {
                const std::shared_ptr<NowPlayingState>& state = item->nowPlaying;
                // Without a state the panel adds no entries.
                if (!state) break;
                const std::string key = item->id;
                Node title = entry(key + "/title");
                title.label = state->title.get();
                title.image = state->artImage.get();
                title.enabled = false;
                parent.children.push_back(std::move(title));
                if (!state->subtitle.get().empty()) {
                    Node subtitle = entry(key + "/subtitle");
                    subtitle.label = state->subtitle.get();
                    subtitle.enabled = false;
                    parent.children.push_back(std::move(subtitle));
                }
                // The click closures hold the state weakly, so a layout kept by a host does not
                // prolong its life and a late click does nothing.
                std::weak_ptr<NowPlayingState> weak = state;
                const auto button = [&](const char* name, const std::string& label,
                                        void (NowPlayingState::*press)()) {
                    Node node = entry(key + "/" + name);
                    node.label = label;
                    action(node, [weak, press] {
                        if (auto s = weak.lock()) ((*s).*press)();
                    });
                    parent.children.push_back(std::move(node));
                };
                button("previous", "Previous", &NowPlayingState::pressPrevious);
                // The key stays "playPause" whichever label is shown, so a switch between the two
                // is a property update and not a new list.
                button("playPause", state->isPlaying.get() ? "Pause" : "Play",
                       &NowPlayingState::pressPlayPause);
                button("next", "Next", &NowPlayingState::pressNext);
                break;
            }
            case MenuItem::Kind::Speaker: {
                const SpeakerRow& row = item->speaker;
                Node node = entry(item->id);
                node.label = menu_rules::speakerLabel(row.name, row.alive);
                node.checkable = true;
                node.checked = row.isSending;
                action(node, row.onToggle);
                parent.children.push_back(std::move(node));
                // The volume entry exists only while the speaker is sending, so toggling it
                // changes the parent's list of children.
                if (!row.isSending) break;
                // Tray menus hold no sliders: the volume is chosen in steps.
                Node volume = entry(item->id + "/volume");
                volume.label = menu_rules::speakerVolumeLabel(row.volume);
                volume.submenu = true;
                // Gives eleven steps, 0 to 100. A volume of 40 checks "40"; one of 45 checks no
                // step, though the label above still shows it.
                for (int v = 0; v <= 100; v += kVolumeStep) {
                    Node step = entry(item->id + "/volume/" + std::to_string(v));
                    step.label = std::to_string(v);
                    step.checkable = true;
                    step.checked = row.volume == v;
                    if (row.onVolume) action(step, [onVolume = row.onVolume, v] { onVolume(v); });
                    volume.children.push_back(std::move(step));
                }
                parent.children.push_back(std::move(volume));
                break;
            }
            case MenuItem::Kind::Submenu: {
                Node node = plain(*item);
                node.submenu = true;
                if (item->submenu) {
                    layout.menus[node.id] = item->submenu;
                    // The node is filled while still a local and moved into the parent afterwards,
                    // so no reference into the parent's growing vector is held during the
                    // recursion.
                    addItems(layout, node, *item->submenu, path + "/" + item->id);
                }
                parent.children.push_back(std::move(node));
                break;
            }
            case MenuItem::Kind::Action: {
                Node node = plain(*item);
                std::weak_ptr<MenuItem> weak = item;
                // The item's action is looked up at the click, so one replaced after the build
                // still takes effect.
                action(node, [weak] {
                    auto i = weak.lock();
                    if (i && i->action) i->action();
                });
                parent.children.push_back(std::move(node));
                break;
            }
        }
    }
}

}  // namespace vorlind::menu_layout
