#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/seam/signal.h"
#include "app/shell/menu_layout.h"
#include "app/shell/menu_model.h"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace vorlind {

class StatusNotifierItem;
class TrayManagerWatch;

// The program's status item in the desktop's tray, by one of two roads: a StatusNotifier
// item with its menu exported over the session bus (dbusmenu) wherever a watcher is on the
// bus, else an icon in the X11 system tray (XEmbed) that pops up a GTK menu. The watcher
// may come and go; the item follows it.
//
// Both roads draw the menu from one layout (menu_layout) that is built again only after
// the model changed, and only what differs from what the tray already has is sent: a menu
// written without a change costs nothing. A menu that opens (the host's AboutToShow or
// "opened", or the GTK menu's showing) asks its model to bring itself up to date first.
//
// Threads: main thread.
class TrayStatusItem final : public StatusItem {
public:
    struct Config {
        // The icon theme folder with the program's icons ("<prefix>/share/icons").
        std::string iconThemePath;
    };

    explicit TrayStatusItem(Config config);
    ~TrayStatusItem() override;

    void setIcon(const std::string& iconName, const std::string& description) override;
    void setMenu(std::shared_ptr<Menu> menu) override;

    // Which road shows the item now: none while that is not known yet.
    enum class Road { StatusNotifier, XEmbed };
    std::optional<Road> road() const { return road_; }

private:
    void scheduleRebuild();
    // Builds the layout again and hands the tray what changed.
    void rebuild();
    void watchModels();
    // A menu (0: the whole one) is about to show: its model refreshes first.
    void open(int32_t menuId);
    void click(int32_t id);
    void useRoad(Road road);

    // The X11 tray icon's GTK menu.
    void showXEmbedIcon();
    void applyToGtk(menu_layout::Node before, const menu_layout::Node& after);
    void fillGtkMenu(GtkWidget* menu, const menu_layout::Node& parent);
    GtkWidget* makeGtkItem(const menu_layout::Node& node);
    void updateGtkItem(const menu_layout::Node& node);
    static void popUp(GtkStatusIcon* icon, unsigned button, unsigned time, void* self);

    const Config config_;
    std::shared_ptr<Menu> model_;
    menu_layout::Builder builder_;
    menu_layout::Layout layout_;
    std::vector<ScopedConnection> modelConnections_;
    std::vector<std::weak_ptr<Menu>> watched_;
    unsigned idle_ = 0;
    std::optional<Road> road_;
    std::string iconName_;
    std::string iconDescription_;

    std::unique_ptr<StatusNotifierItem> notifier_;
    std::unique_ptr<TrayManagerWatch> trayWatch_;  // XEmbed road: until there is a tray

    GtkStatusIcon* statusIcon_ = nullptr;
    GtkWidget* gtkMenu_ = nullptr;  // the root GTK menu (XEmbed road only)
    struct GtkEntry {
        GtkWidget* item = nullptr;
        GtkWidget* submenu = nullptr;
    };
    std::map<int32_t, GtkEntry> gtkEntries_;
    menu_layout::Node gtkShown_;  // what the GTK menu shows
    bool applying_ = false;       // GTK signals from our own writes are not the user's
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlind
