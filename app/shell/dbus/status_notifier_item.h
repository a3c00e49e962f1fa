#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/menu_layout.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace vorlind {

// The status item on the session bus, for the desktop's tray (the StatusNotifier protocol
// that KDE's panel, GNOME's AppIndicator extension and xfce4-panel host): the item at
// /StatusNotifierItem with its themed icon, and its menu at /MenuBar in the dbusmenu
// protocol. The item registers with the StatusNotifier watcher whenever one is on the bus
// and says whether a host shows it.
//
// The menu is told to the host only by what changed: setLayout() compares the new tree
// with the one the host has and sends nothing when they are alike, new properties of a few
// entries when only those changed, and a new layout of one submenu when only its entries
// came or went. A host opening the menu or a submenu (AboutToShow, or the "opened" event)
// lets the owner refresh what that menu shows first.
//
// Threads: main thread: the bus delivers its calls on the main context the item was
// started on.
class StatusNotifierItem final {
public:
    struct Config {
        std::string id = "org.vorlind.Music";
        std::string title = "Vorlind Amp";
        // The folder of an icon theme with our icons ("<prefix>/share/icons"); empty: the
        // desktop's theme only.
        std::string iconThemePath;
        // A menu (0: the whole menu) opens: the owner brings it up to date, with setLayout(),
        // before the host reads it.
        std::function<void(int32_t menuId)> onOpen;
        // An entry was chosen.
        std::function<void(int32_t id)> onClicked;
        // Whether a tray host shows the item (it registered with a watcher): once the bus
        // has said whether a watcher is there, and at every change from then on.
        std::function<void(bool shown)> onShownChanged;
        // An entry's picture as PNG bytes (the protocol's form); unset: entries show no
        // pictures.
        std::function<std::string(const ArtImage& image)> encodePng;
    };

    explicit StatusNotifierItem(Config config);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Exports the item and its menu on `connection` (null: the session bus) and looks for
    // a watcher; false when there is no bus.
    bool start(GDBusConnection* connection = nullptr);
    bool shown() const { return shown_.value_or(false); }
    const std::string& busName() const { return busName_; }

    void setIcon(const std::string& iconName, const std::string& description);
    // The menu from now on; the host is told what changed.
    void setLayout(const menu_layout::Node& root);
    const menu_layout::Node& layout() const { return root_; }
    uint32_t revision() const { return revision_; }

    struct Bus;

private:
    void setShown(bool shown);
    void registerWithWatcher();
    void handleMenuCall(const std::string& method, GVariant* parameters,
                        GDBusMethodInvocation* invocation);
    void handleEvent(int32_t id, const std::string& event);
    // The owner brings menu `id` up to date; true when the host has to read it again.
    bool open(int32_t id);
    const menu_layout::Node* findNode(int32_t id) const;
    GVariant* itemProperty(const std::string& name) const;
    GVariant* menuProperty(const std::string& name) const;
    std::string pngOf(const ArtImageRef& image);

    const Config config_;
    std::unique_ptr<Bus> bus_;
    std::string busName_;
    std::string iconName_;
    std::string iconDescription_;
    menu_layout::Node root_;
    uint32_t revision_ = 1;
    uint64_t propertyUpdates_ = 0;  // ItemsPropertiesUpdated sent
    std::optional<bool> shown_;     // none until the watcher's presence is known
    // PNG copies of entries' pictures, by picture.
    std::map<const ArtImage*, std::string> pngs_;
};

}  // namespace vorlind
