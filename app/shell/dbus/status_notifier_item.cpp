/*
 * Puts a tray item and its menu on the session bus and keeps the desktop's host up to date about
 * both. start() exports the two objects, asks for a bus name and looks for the tray's watcher;
 * each time that appears, the item registers and setShown() reports the outcome. Calls on the menu
 * are answered from root_, the tree of the last setLayout(). When a menu opens, the owner's onOpen
 * may replace that tree, and open() tells from the change counters whether it did.
 */
#include "app/shell/dbus/status_notifier_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "app/seam/app_log.h"
#include "app/shell/glib_timers.h"

namespace vorlind {

namespace {

constexpr const char* kTag = "StatusItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The host learns this path from the item's Menu property, so the object registered in start() and
// the value from itemProperty() both use this constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description and turns away undeclared methods and
// wrongly typed arguments, which is why the handlers unpack without type checks. A menu method or
// a property added here also needs a branch in handleMenuCall(), itemProperty() or menuProperty(),
// and the interface names must match the constants that start() looks up.
constexpr const char* kTrayIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

// dbusmenu reads an underscore as the mark of an access key: a literal one is doubled.
std::string menuLabel(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Play_Next leaves as Play__Next. Going byte by byte works for UTF-8, where no byte of a
    // longer character equals an ASCII underscore.
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace

// What the item holds on the bus, in one place so that dropping it withdraws the item. start() may
// drop it half built: a zero id or a null pointer means that step failed or was not reached, and
// the destructor passes over it.
struct StatusNotifierItem::Bus {
    StatusNotifierItem* owner = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint itemId = 0;
    guint menuId = 0;
    guint ownerId = 0;
    guint watchId = 0;
    GCancellable* cancellable = g_cancellable_new();

    ~Bus() {
        // Cancelled first, so that a registration still waiting for its reply ends as cancelled
        // and its callback leaves the item alone. The objects are unregistered while this
        // reference to the connection is still held.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (watchId != 0) g_bus_unwatch_name(watchId);
        if (ownerId != 0) g_bus_unown_name(ownerId);
        if (connection != nullptr) {
            if (itemId != 0) g_dbus_connection_unregister_object(connection, itemId);
            if (menuId != 0) g_dbus_connection_unregister_object(connection, menuId);
            g_object_unref(connection);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
    }

    // One entry's properties (only those not at their defaults), all or those named.
    GVariant* properties(const menu_layout::Node& n, const std::set<std::string>& only) const {
        // The result is floating: the caller either packs it into another variant, which takes it
        // over, or sinks it and unrefs it.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        const auto wanted = [&only](const char* name) {
            return only.empty() || only.count(name) > 0;
        };
        if (n.separator) {
            if (wanted("type"))
                g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
            if (!n.visible && wanted("visible"))
                g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(FALSE));
            return g_variant_builder_end(&b);
        }
        if (n.id != 0 && wanted("label"))
            g_variant_builder_add(&b, "{sv}", "label",
                                  g_variant_new_string(menuLabel(n.label).c_str()));
        if (!n.enabled && wanted("enabled"))
            g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
        if (!n.visible && wanted("visible"))
            g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(FALSE));
        const std::string png = n.image ? owner->pngOf(n.image) : std::string();
        // A picture wins over a themed icon; the name is the fallback when there is no encoder or
        // encoding gave nothing. The choice comes before the filter, so asking for icon-name alone
        // on an entry with a picture finds nothing.
        if (!png.empty()) {
            if (wanted("icon-data"))
                g_variant_builder_add(
                    &b, "{sv}", "icon-data",
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png.data(), png.size(), 1));
        } else if (!n.iconName.empty() && wanted("icon-name")) {
            g_variant_builder_add(&b, "{sv}", "icon-name",
                                  g_variant_new_string(n.iconName.c_str()));
        }
        if (!n.shortcut.empty() && wanted("shortcut")) {
            // The protocol wants a list of key combinations, each a list of key names, while the
            // node holds just the key: P goes out as [[Control, P]].
            const gchar* keys[] = {"Control", n.shortcut.c_str(), nullptr};
            GVariant* combo = g_variant_new_strv(keys, 2);
            g_variant_builder_add(&b, "{sv}", "shortcut", g_variant_new_array(nullptr, &combo, 1));
        }
        if (n.checkable) {
            if (wanted("toggle-type"))
                g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            if (wanted("toggle-state"))
                g_variant_builder_add(&b, "{sv}", "toggle-state",
                                      g_variant_new_int32(n.checked ? 1 : 0));
        }
        if (n.submenu && wanted("children-display"))
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&b);
    }

    // Recurses with the same filter at every level. A depth of 0 gives the node without children,
    // a negative one the whole subtree. With depth 2 on the root, its entries are built with 1 and
    // theirs with 0, so anything deeper is left out.
    GVariant* layout(const menu_layout::Node& n, int depth,
                     const std::set<std::string>& only) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (depth != 0)
            for (const menu_layout::Node& child : n.children)
                g_variant_builder_add(&children, "v",
                                      layout(child, depth < 0 ? -1 : depth - 1, only));
        return g_variant_new("(i@a{sv}av)", n.id, properties(n, only), &children);
    }
};

std::string StatusNotifierItem::pngOf(const ArtImageRef& image) {
    if (!image || !config_.encodePng) return {};
    // Encoded once per picture, since each GetLayout and each comparison in setLayout() asks
    // again. An empty result is kept too, so a failed encoding isn't repeated while the picture
    // stays in the cache.
    auto found = pngs_.find(image.get());
    if (found != pngs_.end()) return found->second;
    return pngs_[image.get()] = config_.encodePng(*image);
}

namespace {

std::set<std::string> namesOf(GVariant* strv) {
    std::set<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strv);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) out.insert(name);
    return out;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(Config config) : config_(std::move(config)) {
    // Until the first setLayout() the host sees an empty menu, marked as one that can have
    // children. setLayout() replaces the whole root, this flag included.
    root_.submenu = true;
}

StatusNotifierItem::~StatusNotifierItem() = default;

// Answers one dbusmenu call. Every branch replies exactly once and returns, because the reply
// takes over the invocation. Calls come only for the objects start() registered, and the main loop
// delivers them after it has set bus_.
void StatusNotifierItem::handleMenuCall(const std::string& method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation) {
    Bus& bus = *bus_;
    if (method == "GetLayout") {
        gint32 parent = 0, depth = -1;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const std::set<std::string> only = namesOf(names);
        g_variant_unref(names);
        const menu_layout::Node* node = parent == 0 ? &root_ : findNode(parent);
        if (node == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "no entry %d", parent);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", revision_, bus.layout(*node, depth, only)));
        return;
    }
    if (method == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const std::set<std::string> only = namesOf(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        gint32 id = 0;
        while (g_variant_iter_next(&iter, "i", &id)) {
            const menu_layout::Node* node = id == 0 ? &root_ : findNode(id);
            // An id that is not in the tree is left out of the reply; the others are still
            // answered.
            if (node != nullptr)
                g_variant_builder_add(&out, "(i@a{sv})", id, bus.properties(*node, only));
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        return;
    }
    if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        const menu_layout::Node* node = id == 0 ? &root_ : findNode(id);
        GVariant* value = nullptr;
        if (node != nullptr) {
            // A property at its default isn't in the result, so it gets the same error as an
            // unknown id: enabled is found only when it is false.
            GVariant* props = g_variant_ref_sink(bus.properties(*node, {name}));
            value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
        }
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    if (method == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        g_variant_get(parameters, "(i&svu)", &id, &event, &data, &timestamp);
        g_variant_unref(data);
        const bool known = id == 0 || findNode(id) != nullptr;
        // Copied because event points into parameters, which the reply may release along with the
        // invocation.
        const std::string what = event;
        // The reply goes first so that the host isn't kept waiting while the owner works in
        // onOpen.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (known) handleEvent(id, what);
        return;
    }
    if (method == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        std::vector<std::pair<int32_t, std::string>> taken;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        // Ids are checked against the tree as the call found it; handling an event may change it
        // through onOpen, so that waits until the reply is out. For events on 3 and 99 with just 3
        // in the tree, 99 is returned in idErrors and the event on 3 is still handled.
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
            if (id == 0 || findNode(id) != nullptr)
                taken.emplace_back(id, event);
            else
                g_variant_builder_add(&errors, "i", id);
            g_variant_unref(data);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const auto& [which, what] : taken) handleEvent(which, what);
        return;
    }
    if (method == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (id != 0 && findNode(id) == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "no entry %d", id);
            return;
        }
        // Unlike an event, this is answered after the owner has refreshed the menu, because the
        // answer tells the host whether to read it again.
        const bool changed = open(id);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
        return;
    }
    if (method == "AboutToShowGroup") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(ai)", &ids);
        GVariantBuilder updates, errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) {
            // Looked up one at a time, since opening one menu may add or remove entries that come
            // later in the list. Given 0, 4 and 99, with 99 unknown and only 4 altered by the
            // owner, the reply is [4] and [99].
            if (id != 0 && findNode(id) == nullptr)
                g_variant_builder_add(&errors, "i", id);
            else if (open(id))
                g_variant_builder_add(&updates, "i", id);
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(aiai)", &updates, &errors));
        return;
    }
    // Not reached while each menu method in the XML has its branch above.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "%s", method.c_str());
}

// Searches depth first and gives the first match. The pointer leads into root_, so it is good only
// until the next setLayout(): look an entry up again after anything that can run onOpen.
const menu_layout::Node* StatusNotifierItem::findNode(int32_t id) const {
    struct Finder {
        static const menu_layout::Node* in(const menu_layout::Node& n, int32_t id) {
            if (n.id == id) return &n;
            for (const auto& c : n.children)
                if (const auto* f = in(c, id)) return f;
            return nullptr;
        }
    };
    return Finder::in(root_, id);
}

bool StatusNotifierItem::open(int32_t id) {
    // Only a setLayout() made before onOpen returns counts here; a later one reaches the host
    // through signals alone. Both counters are compared because a change of properties alone
    // leaves revision_ as it was. An equal tree moves neither, and the answer is false.
    const uint32_t before = revision_;
    const uint64_t updatesBefore = propertyUpdates_;
    if (config_.onOpen) config_.onOpen(id);
    return revision_ != before || propertyUpdates_ != updatesBefore;
}

// Handles clicked and opened; other events are dropped. For opened the result of open() isn't
// needed, as any change has already gone out as signals.
void StatusNotifierItem::handleEvent(int32_t id, const std::string& event) {
    if (event == "clicked") {
        if (config_.onClicked) {
            // After this call: the entry's action may take the menu down.
            auto onClicked = config_.onClicked;
            runOnNextTurn([onClicked, id] { onClicked(id); });
        }
    } else if (event == "opened") {
        open(id);
    }
}

// Returns a floating value, or null for an unknown name, which the getter in start() turns into a
// D-Bus error.
GVariant* StatusNotifierItem::itemProperty(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(config_.id.c_str());
    if (name == "Title") return g_variant_new_string(config_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(config_.iconThemePath.c_str());
    if (name == "IconName") return g_variant_new_string(iconName_.c_str());
    if (name == "IconAccessibleDesc") return g_variant_new_string(iconDescription_.c_str());
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    // The icon is offered by name alone. An empty array needs its element type spelled out, as
    // there is no element to infer it from.
    if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "",
                             g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             config_.title.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

GVariant* StatusNotifierItem::menuProperty(const std::string& name) const {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") {
        const gchar* paths[] = {config_.iconThemePath.c_str(), nullptr};
        return g_variant_new_strv(paths, config_.iconThemePath.empty() ? 0 : 1);
    }
    return nullptr;
}

bool StatusNotifierItem::start(GDBusConnection* connection) {
    // Everything is gathered in a local Bus and moved to bus_ at the end. An early return destroys
    // it and so takes back whatever was already exported; until the move, the other methods act as
    // if there were no bus.
    auto bus = std::make_unique<Bus>();
    bus->owner = this;
    GError* error = nullptr;
    // Either way bus owns one reference for its destructor to drop: a given connection gets an
    // extra one, and g_bus_get_sync() hands one over.
    bus->connection = connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection))
                                            : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus->connection == nullptr) {
        appLog(LogLevel::Warn, kTag,
               std::string("No session bus: no tray item (") +
                   (error != nullptr ? error->message : "unknown") + ")");
        g_clear_error(&error);
        return false;
    }
    bus->node = g_dbus_node_info_new_for_xml(kTrayIntrospection, nullptr);

    static const GDBusInterfaceVTable itemTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
            // The item is a menu: the host opens it; clicks on the icon itself do nothing more.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError** failure, gpointer data) -> GVariant* {
            GVariant* v = static_cast<StatusNotifierItem*>(data)->itemProperty(name);
            if (v == nullptr)
                g_set_error(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
            return v;
        },
        nullptr,
        {}};
    static const GDBusInterfaceVTable menuTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->handleMenuCall(method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError** failure, gpointer data) -> GVariant* {
            GVariant* v = static_cast<StatusNotifierItem*>(data)->menuProperty(name);
            if (v == nullptr)
                g_set_error(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
            return v;
        },
        nullptr,
        {}};
    bus->itemId = g_dbus_connection_register_object(
        bus->connection, kItemPath, g_dbus_node_info_lookup_interface(bus->node, kItemInterface),
        &itemTable, this, nullptr, &error);
    // The menu is tried only when the item went through, so error is never set twice, which GLib
    // doesn't allow.
    if (bus->itemId != 0)
        bus->menuId = g_dbus_connection_register_object(
            bus->connection, kMenuPath,
            g_dbus_node_info_lookup_interface(bus->node, kMenuInterface), &menuTable, this, nullptr,
            &error);
    if (bus->itemId == 0 || bus->menuId == 0) {
        appLog(LogLevel::Warn, kTag,
               std::string("Tray item not exported: ") +
                   (error != nullptr ? error->message : "unknown"));
        g_clear_error(&error);
        return false;
    }
    // Built from the process id and a number: process 4321 gets org.kde.StatusNotifierItem-4321-1.
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    bus->ownerId =
        g_bus_own_name_on_connection(bus->connection, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    // Comes after both objects are exported, since a host may read them as soon as the item is
    // registered. GLib calls one of the two handlers even if nothing changes, so a watcher already
    // running is noticed and a missing one is reported. One that restarts causes a new
    // registration.
    bus->watchId = g_bus_watch_name_on_connection(
        bus->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->registerWithWatcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<StatusNotifierItem*>(data)->setShown(false);
        },
        this, nullptr);
    bus_ = std::move(bus);
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    if (!bus_) return;
    // The reply comes on a later turn; the item may be gone by then (the call is cancelled
    // with it).
    struct Pending {
        StatusNotifierItem* self;
    };
    // The outcome decides what setShown() reports. 5000 is the time limit in milliseconds, and
    // running into it counts as a refusal.
    g_dbus_connection_call(
        bus_->connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        bus_->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                pending->self->setShown(true);
                return;
            }
            // Cancelled means the Bus was destroyed, so self must not be touched; pending itself
            // is freed on every path.
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (!cancelled) {
                appLog(LogLevel::Warn, kTag,
                       std::string("The tray's watcher refused the item: ") + error->message);
                pending->self->setShown(false);
            }
            g_error_free(error);
        },
        new Pending{this});
}

void StatusNotifierItem::setShown(bool shown) {
    // The first report gets through even when it is false, since an unset shown_ equals neither
    // value; later repeats stop here.
    if (shown_ == shown) return;
    // Read before the change, so that the loss is logged only for an item that had been shown. A
    // first false reaches onShownChanged without a log line.
    const bool wasShown = shown_.value_or(false);
    shown_ = shown;
    if (shown)
        appLog(LogLevel::Info, kTag, "In the desktop's tray as " + busName_);
    else if (wasShown)
        appLog(LogLevel::Info, kTag, "The desktop's StatusNotifier tray went away");
    if (config_.onShownChanged) config_.onShownChanged(shown);
}

void StatusNotifierItem::setIcon(const std::string& iconName, const std::string& description) {
    if (iconName == iconName_ && description == iconDescription_) return;
    iconName_ = iconName;
    iconDescription_ = description;
    // NewIcon carries no value and the host reads the properties again, so both fields are set
    // first. A change of the description alone goes out as NewIcon too, as the interface declares
    // no signal for it.
    if (bus_)
        g_dbus_connection_emit_signal(bus_->connection, nullptr, kItemPath, kItemInterface,
                                      "NewIcon", nullptr, nullptr);
}

void StatusNotifierItem::setLayout(const menu_layout::Node& root) {
    // The steps below are ordered round root_: the old properties are read while it still holds
    // the old tree, then it is replaced, and then the new properties are read and compared.
    const menu_layout::Change change = menu_layout::compare(root_, root);
    if (change.empty()) {
        root_ = root;  // the same entries; the actions behind them may be new
        return;
    }
    // What each updated entry had before, to tell the host which properties it lost.
    std::vector<std::pair<int32_t, std::set<std::string>>> before;
    if (bus_) {
        for (int32_t id : change.updated) {
            const menu_layout::Node* old = findNode(id);
            std::set<std::string> names;
            if (old != nullptr) {
                GVariant* props = g_variant_ref_sink(bus_->properties(*old, {}));
                GVariantIter iter;
                g_variant_iter_init(&iter, props);
                const gchar* name = nullptr;
                GVariant* value = nullptr;
                while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
                    names.insert(name);
                    g_variant_unref(value);
                }
                g_variant_unref(props);
            }
            before.emplace_back(id, std::move(names));
        }
    }
    root_ = root;
    // Pictures no entry shows any more are let go of.
    std::set<const ArtImage*> shown;
    struct Walk {
        static void images(const menu_layout::Node& n, std::set<const ArtImage*>& out) {
            if (n.image) out.insert(n.image.get());
            for (const auto& c : n.children) images(c, out);
        }
    };
    Walk::images(root_, shown);
    // The cache is keyed by address, so an entry must go once its picture may be freed: a later
    // picture at the same address would be given the old bytes.
    for (auto it = pngs_.begin(); it != pngs_.end();)
        it = shown.count(it->first) ? std::next(it) : pngs_.erase(it);

    // Counted before anything is sent, so a GetLayout prompted by the signal finds the new number.
    // One call adds at most one: from revision 1, menus 0 and 5 relaid give two signals, (2, 0)
    // and (2, 5). Both counters move without a bus as well.
    if (!change.relaid.empty()) ++revision_;
    if (!change.updated.empty()) ++propertyUpdates_;
    if (!bus_) return;
    for (int32_t parent : change.relaid)
        g_dbus_connection_emit_signal(bus_->connection, nullptr, kMenuPath, kMenuInterface,
                                      "LayoutUpdated", g_variant_new("(ui)", revision_, parent),
                                      nullptr);
    if (change.updated.empty()) return;
    GVariantBuilder updated, removed;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    // What an entry had, less what it has now, is what the host must put back to its default. One
    // that goes from disabled to enabled had enabled and label and now has label alone, so enabled
    // is listed as removed.
    for (const auto& [id, had] : before) {
        const menu_layout::Node* now = findNode(id);
        if (now == nullptr) continue;
        GVariant* props = g_variant_ref_sink(bus_->properties(*now, {}));
        std::set<std::string> gone = had;
        GVariantIter iter;
        g_variant_iter_init(&iter, props);
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
            gone.erase(name);
            g_variant_unref(value);
        }
        // props was sunk and is no longer floating, so the builder takes its own reference and
        // ours is dropped on the next line.
        g_variant_builder_add(&updated, "(i@a{sv})", id, props);
        g_variant_unref(props);
        if (!gone.empty()) {
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            for (const std::string& n : gone) g_variant_builder_add(&names, "s", n.c_str());
            g_variant_builder_add(&removed, "(ias)", id, &names);
        }
    }
    // Both lists share one signal; removed may be empty, which works because its builder was given
    // the full array type.
    g_dbus_connection_emit_signal(bus_->connection, nullptr, kMenuPath, kMenuInterface,
                                  "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), nullptr);
}

}  // namespace vorlind
