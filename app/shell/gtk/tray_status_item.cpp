/*
 * Keeps one tray item in step with the menu model, over the session bus or as an X11 icon. A model
 * change schedules one idle rebuild(), which makes a new layout and hands it to the notifier and,
 * once it exists, to the GTK menu, where only the differences are applied. Openings and clicks
 * from both roads come back as layout ids through open() and click(). The applying_ flag separates
 * the class's own GTK writes from the user's actions, and useRoad() switches between the roads as
 * the notifier reports being shown or not.
 */
#include "app/shell/gtk/tray_status_item.h"

#include <gtk/gtk.h>

#include <functional>
#include <set>

#include "app/seam/app_log.h"
#include "app/shell/dbus/status_notifier_item.h"
#include "app/shell/glib_timers.h"
#include "app/shell/gtk/icon_theme.h"
#include "app/shell/gtk/tray_manager_watch.h"
#include "app/shell/menu_rules.h"
#include "app/shell/now_playing_state.h"

namespace vorlind {

namespace {

constexpr const char* kTag = "StatusItem";
constexpr int kArtPoints = 40;
// Widgets carry the layout id under this key. Signal handlers look the node up by it, because each
// rebuild replaces the nodes themselves.
constexpr const char* kEntryId = "vorlind-entry-id";

// Returns a new pixbuf the caller must unref, or null when the image has no usable pixels.
GdkPixbuf* pixbufOf(const ArtImage& image, int size) {
    // Rows are tightly packed RGBA, so a 2 by 3 image needs at least 2 * 3 * 4 = 24 bytes. With
    // fewer, GDK would read past the end of the buffer.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4)
        return nullptr;
    // The bytes belong to the image, which outlives this call: the scaled copy owns its own.
    GdkPixbuf* view = gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(view, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(view);
    return scaled;
}

// The notifier's picture encoder. An empty string stands for no picture, whether the pixels were
// unusable or the encoding failed.
std::string pngOf(const ArtImage& image) {
    GdkPixbuf* pixbuf = pixbufOf(image, kArtPoints);
    if (pixbuf == nullptr) return {};
    gchar* bytes = nullptr;
    gsize size = 0;
    std::string png;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr))
        png.assign(bytes, size);
    // On a failed save bytes is still null, which g_free accepts.
    g_free(bytes);
    g_object_unref(pixbuf);
    return png;
}

// What kind of GTK widget an entry needs; an entry whose kind changes is made again.
int gtkKind(const menu_layout::Node& n) {
    // The order decides: a checkable entry is kind 1 even if it has a submenu. Kinds 2 and 3 use
    // the same widget class but are kept apart, because a submenu is attached only when the item
    // is made.
    if (n.separator) return 0;
    if (n.checkable) return 1;
    return n.submenu ? 2 : 3;
}

}  // namespace

// The notifier's callbacks hold a plain this, which works because the notifier is owned here and
// is reset in the destructor.
TrayStatusItem::TrayStatusItem(Config config) : config_(std::move(config)) {
    StatusNotifierItem::Config nc;
    nc.iconThemePath = config_.iconThemePath;
    nc.title = menu_rules::kAppName;
    nc.onOpen = [this](int32_t id) { open(id); };
    nc.onClicked = [this](int32_t id) { click(id); };
    nc.onShownChanged = [this](bool shown) {
        useRoad(shown ? Road::StatusNotifier : Road::XEmbed);
    };
    nc.encodePng = pngOf;
    notifier_ = std::make_unique<StatusNotifierItem>(std::move(nc));
    // Without a started notifier there is nobody to report a change of road, so the X11 road is
    // taken directly and notifier_ stays null.
    if (!notifier_->start()) {
        notifier_.reset();
        useRoad(Road::XEmbed);
    }
}

TrayStatusItem::~TrayStatusItem() {
    // The idle source holds a plain this and would otherwise run on a destroyed object.
    if (idle_ != 0) g_source_remove(idle_);
    modelConnections_.clear();
    notifier_.reset();
    trayWatch_.reset();
    if (statusIcon_ != nullptr) g_object_unref(statusIcon_);
    if (gtkMenu_ != nullptr) {
        // Destroying the menu runs the "destroy" handler of its items, which edits gtkEntries_. It
        // therefore happens in the destructor's body, while the members still exist. The unref
        // after it gives back the reference taken in showXEmbedIcon().
        gtk_widget_destroy(gtkMenu_);
        g_object_unref(gtkMenu_);
    }
}

void TrayStatusItem::setIcon(const std::string& iconName, const std::string& description) {
    if (iconName == iconName_ && description == iconDescription_) return;
    // Kept even when no icon exists yet: showXEmbedIcon() reads both when it makes one later.
    iconName_ = iconName;
    iconDescription_ = description;
    if (notifier_) notifier_->setIcon(iconName, description);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (statusIcon_ != nullptr) {
        gtk_status_icon_set_from_icon_name(statusIcon_, iconName.c_str());
        gtk_status_icon_set_tooltip_text(statusIcon_, description.c_str());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayStatusItem::setMenu(std::shared_ptr<Menu> menu) {
    model_ = std::move(menu);
    rebuild();
}

void TrayStatusItem::scheduleRebuild() {
    // One pending source is enough: ten changes in one turn of the main loop lead to a single
    // rebuild.
    if (idle_ != 0) return;
    idle_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<TrayStatusItem*>(data);
            // Cleared first, or rebuild() would take the running source for a pending one and
            // remove it.
            self->idle_ = 0;
            self->rebuild();
            return G_SOURCE_REMOVE;
        },
        this);
}

void TrayStatusItem::rebuild() {
    // A direct call does the work of the pending one, so that one is dropped.
    if (idle_ != 0) {
        g_source_remove(idle_);
        idle_ = 0;
    }
    layout_ = builder_.build(model_);
    watchModels();
    if (notifier_) notifier_->setLayout(layout_.root);
    if (gtkMenu_ != nullptr) applyToGtk(gtkShown_, layout_.root);
}

void TrayStatusItem::watchModels() {
    // The menus and panels the layout was made of: a change of any of them builds it again.
    std::vector<std::weak_ptr<Menu>> menus;
    for (const auto& [id, weak] : layout_.menus) menus.push_back(weak);
    // Compares the live menus behind the weak pointers, position by position. Two expired ones
    // count as equal.
    const auto sameMenus = [&] {
        if (menus.size() != watched_.size()) return false;
        for (size_t i = 0; i < menus.size(); ++i)
            if (menus[i].lock() != watched_[i].lock()) return false;
        return true;
    };
    // With the same menus the connections stay as they are, which spares reconnecting on each
    // rebuild.
    if (sameMenus() && !modelConnections_.empty()) return;
    modelConnections_.clear();
    watched_ = menus;
    for (const auto& weak : menus) {
        auto menu = weak.lock();
        if (!menu) continue;
        // The handler only schedules. Rebuilding right here could clear modelConnections_ while
        // the signal of one of them is still being delivered.
        modelConnections_.emplace_back(menu->changed.connect([this] { scheduleRebuild(); }));
        for (const auto& item : menu->items)
            if (item->kind == MenuItem::Kind::NowPlaying && item->nowPlaying)
                modelConnections_.emplace_back(
                    item->nowPlaying->objectWillChange.connect([this] { scheduleRebuild(); }));
    }
}

void TrayStatusItem::open(int32_t menuId) {
    // The tray may ask for a menu that a later layout no longer has; such an id is ignored.
    const auto found = layout_.menus.find(menuId);
    if (found == layout_.menus.end()) return;
    // willOpen() may announce changes and so schedule an idle rebuild. The direct one below makes
    // that unnecessary and cancels it.
    if (auto menu = found->second.lock()) menu->willOpen();
    // What the refresh changed is shown in this same opening.
    rebuild();
}

void TrayStatusItem::click(int32_t id) {
    const auto found = layout_.actions.find(id);
    if (found == layout_.actions.end()) return;
    // A copy: the action may rebuild the menu and with it this table.
    const std::function<void()> action = found->second;
    action();
}

void TrayStatusItem::useRoad(Road road) {
    // road_ starts out empty, so the first call gets through whichever road it names.
    if (road_ == road) return;
    road_ = road;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (road == Road::StatusNotifier) {
        // Hidden, not destroyed: if the notifier's tray goes away, the same icon and its menu are
        // shown again.
        if (statusIcon_ != nullptr) gtk_status_icon_set_visible(statusIcon_, FALSE);
        return;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    appLog(LogLevel::Info, kTag, "No StatusNotifier tray on the session bus: an X11 tray icon");
    if (statusIcon_ != nullptr) {
        showXEmbedIcon();
        return;
    }
    // Once made, GTK's icon follows trays that come and go; until then, none is made while
    // no tray would take it.
    if (!trayWatch_)
        trayWatch_ = std::make_unique<TrayManagerWatch>([this] {
            // An announcement can come after the notifier has taken over, or from a second tray
            // once the icon is made. Neither needs a new icon.
            if (road_ == Road::XEmbed && statusIcon_ == nullptr) {
                appLog(LogLevel::Info, kTag, "An X11 tray appeared: the icon goes into it");
                showXEmbedIcon();
            }
        });
    // Asked only after the watch is in place, so a tray that arrives between the two steps is not
    // missed.
    if (trayWatch_->present())
        showXEmbedIcon();
    else
        appLog(LogLevel::Info, kTag, "No X11 tray either: the icon waits for one");
}

// ---- The X11 tray icon -----------------------------------------------------------------------

void TrayStatusItem::showXEmbedIcon() {
    useAppIcons(config_.iconThemePath);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (statusIcon_ == nullptr) {
        statusIcon_ = gtk_status_icon_new();
        gtk_status_icon_set_title(statusIcon_, menu_rules::kAppName);
        gtk_status_icon_set_name(statusIcon_, "org.vorlind.Music");
        // If setIcon() has not been called yet there is no name to show; its first call will reach
        // statusIcon_ directly.
        if (!iconName_.empty()) {
            gtk_status_icon_set_from_icon_name(statusIcon_, iconName_.c_str());
            gtk_status_icon_set_tooltip_text(statusIcon_, iconDescription_.c_str());
        }
        g_signal_connect(statusIcon_, "popup-menu", G_CALLBACK(popUp), this);
        // A plain activation opens the same menu as "popup-menu". The signal brings no button or
        // time, so button 1 and the current event's time stand in.
        g_signal_connect(statusIcon_, "activate",
                         G_CALLBACK(+[](GtkStatusIcon* icon, gpointer self) {
                             popUp(icon, 1, gtk_get_current_event_time(), self);
                         }),
                         this);
    }
    gtk_status_icon_set_visible(statusIcon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (gtkMenu_ == nullptr) {
        // A new menu has a floating reference. Sinking it makes the menu this object's own until
        // the destructor lets it go.
        gtkMenu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
        // Id 0 is the root, which has a menu but no item above it. With this entry applyToGtk()
        // can fill it like a submenu.
        gtkEntries_[0] = GtkEntry{nullptr, gtkMenu_};
        // An empty root as the former state makes each entry of the layout a difference, so the
        // first pass fills the menu.
        gtkShown_ = menu_layout::Node{};
        gtkShown_.submenu = true;
        applyToGtk(gtkShown_, layout_.root);
    }
}

void TrayStatusItem::popUp(GtkStatusIcon* icon, unsigned button, unsigned time, void* data) {
    auto* self = static_cast<TrayStatusItem*>(data);
    // The root menu has no "show" handler of its own, unlike the submenus, so it is brought up to
    // date here before it pops up.
    self->open(0);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(self->gtkMenu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The old tree is taken by value because callers pass gtkShown_, which is overwritten below while
// the old nodes are still looked up.
void TrayStatusItem::applyToGtk(menu_layout::Node before, const menu_layout::Node& after) {
    const menu_layout::Change change = menu_layout::compare(before, after);
    gtkShown_ = after;
    // Setting a check mark emits "activate" just as a click does. While this flag is on, the item
    // and submenu handlers do nothing.
    applying_ = true;
    // A set, so a menu that is named by the comparison and again by a changed kind is filled once.
    std::set<int32_t> relaid(change.relaid.begin(), change.relaid.end());
    for (int32_t id : change.updated) {
        const menu_layout::Node* now = layout_.find(id);
        const menu_layout::Node* was = nullptr;
        struct Find {
            static const menu_layout::Node* in(const menu_layout::Node& n, int32_t id) {
                if (n.id == id) return &n;
                for (const auto& c : n.children)
                    if (const auto* f = in(c, id)) return f;
                return nullptr;
            }
        };
        was = Find::in(before, id);
        if (now == nullptr) continue;
        // A widget cannot change its class. If entry 5 goes from plain (3) to checkable (1), it is
        // not updated in place; the id of the menu holding it joins relaid, and that menu's items
        // are all made again.
        if (was == nullptr || gtkKind(*was) != gtkKind(*now)) {
            // Another kind of widget: its menu is filled again.
            struct Parent {
                static const menu_layout::Node* of(const menu_layout::Node& n, int32_t id) {
                    for (const auto& c : n.children) {
                        if (c.id == id) return &n;
                        if (const auto* f = of(c, id)) return f;
                    }
                    return nullptr;
                }
            };
            if (const menu_layout::Node* parent = Parent::of(after, id)) relaid.insert(parent->id);
            continue;
        }
        updateGtkItem(*now);
    }
    for (int32_t id : relaid) {
        const menu_layout::Node* node = id == 0 ? &layout_.root : layout_.find(id);
        // Looked up on each turn, because filling one menu may have destroyed or replaced the
        // widgets of the next.
        const auto entry = gtkEntries_.find(id);
        if (node == nullptr || entry == gtkEntries_.end() || entry->second.submenu == nullptr)
            continue;
        fillGtkMenu(entry->second.submenu, *node);
    }
    applying_ = false;
}

void TrayStatusItem::fillGtkMenu(GtkWidget* menu, const menu_layout::Node& parent) {
    // Each entry leaves the table as its widget goes (the entries below it with it).
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    // The list is a copy, so destroying the items while walking it does not disturb the walk.
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    for (const menu_layout::Node& child : parent.children) {
        GtkWidget* item = makeGtkItem(child);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

// Makes the widget for a node and, through fillGtkMenu(), for all nodes below it. The result is
// still floating; the menu it is appended to takes ownership.
GtkWidget* TrayStatusItem::makeGtkItem(const menu_layout::Node& node) {
    GtkWidget* item = nullptr;
    if (node.separator) {
        item = gtk_separator_menu_item_new();
    } else if (node.checkable) {
        item = gtk_check_menu_item_new_with_label(node.label.c_str());
    } else {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        item = gtk_image_menu_item_new_with_label(node.label.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    g_object_set_data(G_OBJECT(item), kEntryId, GINT_TO_POINTER(node.id));
    g_signal_connect(item, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* self = static_cast<TrayStatusItem*>(data);
                         const auto id =
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kEntryId));
                         const auto found = self->gtkEntries_.find(id);
                         // The id may already belong to a newer widget. Only the entry that still
                         // points to the dying one is removed.
                         if (found != self->gtkEntries_.end() && found->second.item == widget)
                             self->gtkEntries_.erase(found);
                     }),
                     this);
    GtkEntry entry{item, nullptr};
    if (node.submenu) {
        entry.submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), entry.submenu);
        // A submenu showing refreshes its own entries, without touching the menu above it.
        g_signal_connect(entry.submenu, "show", G_CALLBACK(+[](GtkWidget* submenu, gpointer data) {
                             auto* self = static_cast<TrayStatusItem*>(data);
                             const auto id =
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(submenu), kEntryId));
                             // A submenu shown by our own writes must not start a rebuild in the
                             // middle of applyToGtk().
                             if (!self->applying_) self->open(id);
                         }),
                         this);
        g_object_set_data(G_OBJECT(entry.submenu), kEntryId, GINT_TO_POINTER(node.id));
    }
    if (!node.separator)
        g_signal_connect(
            item, "activate", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                auto* self = static_cast<TrayStatusItem*>(data);
                if (self->applying_) return;
                const auto id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kEntryId));
                // A check mark shows what the model says, not the click.
                if (const auto* n = self->layout_.find(id); n && n->checkable) {
                    // GTK has already flipped the mark by now. If the model says unchecked, the
                    // click made it checked and this puts it back; the flag keeps the resulting
                    // second "activate" from counting as a click. The mark changes for good when
                    // the model does.
                    self->applying_ = true;
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), n->checked);
                    self->applying_ = false;
                }
                // Entries that only open a submenu activate as well, and end here when they have
                // no action.
                if (self->layout_.actions.count(id) == 0) return;
                // The action may rebuild the menu and destroy the widget whose signal is still
                // running, so it waits for the next turn. By then this object may be gone, which
                // the expired alive_ flag tells.
                runOnNextTurn([weak = std::weak_ptr<bool>(self->alive_), self, id] {
                    if (!weak.expired()) self->click(id);
                });
            }),
            this);
    // Has to come before the two calls below: updateGtkItem() finds the widget through this table.
    gtkEntries_[node.id] = entry;
    gtk_widget_show(item);
    updateGtkItem(node);  // a hidden entry is hidden again here
    if (node.submenu) fillGtkMenu(entry.submenu, node);
    return item;
}

// Writes a node's state into its existing widget. It runs with applying_ on, since setting the
// check mark can emit "activate".
void TrayStatusItem::updateGtkItem(const menu_layout::Node& node) {
    const auto found = gtkEntries_.find(node.id);
    if (found == gtkEntries_.end() || found->second.item == nullptr) return;
    GtkWidget* item = found->second.item;
    gtk_widget_set_visible(item, node.visible);
    if (node.separator) return;
    gtk_widget_set_sensitive(item, node.enabled);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), node.label.c_str());
    if (node.checkable) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = nullptr;
    // A picture takes precedence over an icon name. If its pixels are unusable the entry shows no
    // image at all.
    if (node.image) {
        if (GdkPixbuf* art = pixbufOf(*node.image, kArtPoints)) {
            image = gtk_image_new_from_pixbuf(art);
            // The image widget holds its own reference.
            g_object_unref(art);
        }
    } else if (!node.iconName.empty()) {
        image = gtk_image_new_from_icon_name(node.iconName.c_str(), GTK_ICON_SIZE_MENU);
    }
    // A null image clears the one shown before.
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
    // Without this, a desktop setting that hides menu images would hide the art too.
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), image != nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace vorlind
