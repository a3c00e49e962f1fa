/*
 * Publishes a media player object on a D-Bus connection and keeps its properties in step with
 * state pushed in by the setters. start registers two interfaces with the server itself as
 * callback data, and the player's method calls go through dispatch to the handlers stored per
 * command. The setters store their value and then call announce, which signals just the properties
 * that differ from what was last sent; until start has succeeded they only store. Property reads
 * and announcements both go through playerProperty, so clients get the same answer either way.
 */
#include "app/shell/dbus/mpris_server.h"

#include <gio/gio.h>
#include <unistd.h>

#include "app/seam/app_log.h"
#include "app/shell/mpris_rules.h"

namespace vorlind {

namespace {

constexpr const char* kTag = "NowPlaying";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// start looks up both interfaces in this text by name, and GIO checks incoming calls against it. A
// type changed here must also change in the g_variant_get formats and in the values the property
// functions build.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

// Builds the a{sv} dictionary by the type each entry holds. The result is a floating reference:
// GIO takes it over when a property getter returns it, and announce sinks it itself.
GVariant* metadataVariant(const mpris_rules::Metadata& metadata) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : metadata) {
        GVariant* v = nullptr;
        if (const auto* s = std::get_if<std::string>(&value)) {
            v = g_variant_new_string(s->c_str());
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            GVariantBuilder strings;
            g_variant_builder_init(&strings, G_VARIANT_TYPE("as"));
            for (const auto& item : *list) g_variant_builder_add(&strings, "s", item.c_str());
            v = g_variant_builder_end(&strings);
        } else if (const auto* n = std::get_if<int64_t>(&value)) {
            v = g_variant_new_int64(*n);
        } else if (const auto* path = std::get_if<mpris_rules::ObjectPath>(&value)) {
            // g_variant_new_object_path must be given a valid path, so text that isn't one is
            // replaced by the "no track" path.
            v = g_variant_new_object_path(g_variant_is_object_path(path->path.c_str())
                                              ? path->path.c_str()
                                              : mpris_rules::kNoTrack);
        }
        // An entry whose type has no branch above leaves v null and is left out of the dictionary.
        if (v != nullptr) g_variant_builder_add(&builder, "{sv}", key.c_str(), v);
    }
    return g_variant_builder_end(&builder);
}

// Decides whether two entries share a track id. Two empty entries are the same and an empty one
// differs from a filled one; otherwise just these four fields count, so an update to anything else
// keeps the id.
bool sameTrack(const std::optional<NowPlayingInfo>& a, const std::optional<NowPlayingInfo>& b) {
    if (!a || !b) return !a && !b;
    return a->title == b->title && a->artist == b->artist && a->album == b->album &&
           a->durationSeconds == b->durationSeconds;
}

}  // namespace

// Owns what start obtains from the bus. Each field has an "unset" value that the destructor
// checks, so a half-filled Bus can be dropped at any point of start.
struct MprisServer::Bus {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint rootId = 0;
    guint playerId = 0;
    guint ownerId = 0;
    std::string requestedName;  // asked for with RequestName, given back at the end
    // What PropertiesChanged last said, by property name, to announce only changes.
    std::map<std::string, GVariant*> announced;

    // The name is given up first, then the objects are unregistered, and the connection is
    // released last because the steps before it use it. ownerId and requestedName belong to the
    // two ways of getting a name, and start sets just one of them.
    ~Bus() {
        if (ownerId != 0) g_bus_unown_name(ownerId);
        if (connection != nullptr && !requestedName.empty()) {
            // Waits for the reply, at most 1000 ms, so destruction can block that long. A failure
            // gives a null reply and is ignored.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", requestedName.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
        }
        if (connection != nullptr) {
            if (rootId != 0) g_dbus_connection_unregister_object(connection, rootId);
            if (playerId != 0) g_dbus_connection_unregister_object(connection, playerId);
            g_object_unref(connection);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
        // The map holds one reference to each value, taken in announce.
        for (auto& [name, value] : announced) g_variant_unref(value);
    }
};

namespace {

// Declared ahead of its definition because the callbacks inside start use it.
GVariant* playerProperty(MprisServer& server, const gchar* name);

// Returns null for a name it doesn't know, which the calling callback turns into a D-Bus error. An
// action counts as available when its std::function is set.
GVariant* rootProperty(const MprisServer::Config& config, const gchar* name) {
    const std::string n = name;
    if (n == "CanQuit") return g_variant_new_boolean(static_cast<bool>(config.onQuit));
    if (n == "CanRaise") return g_variant_new_boolean(static_cast<bool>(config.onRaise));
    if (n == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (n == "Identity") return g_variant_new_string(config.identity.c_str());
    if (n == "DesktopEntry") return g_variant_new_string(config.desktopEntry.c_str());
    if (n == "SupportedUriSchemes" || n == "SupportedMimeTypes")
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

}  // namespace

MprisServer::MprisServer(Config config) : config_(std::move(config)) {}

// Defined here, where Bus is a complete type: the header only declares it, and unique_ptr needs
// the full type to delete it.
MprisServer::~MprisServer() = default;

// Fills a local Bus and moves it into bus_ only at the end, so an early return undoes the
// registrations made so far through ~Bus and leaves announce silent. It also returns false when
// the objects can't be registered.
bool MprisServer::start(GDBusConnection* connection) {
    auto bus = std::make_unique<Bus>();
    GError* error = nullptr;
    if (connection != nullptr) {
        // Takes a reference of its own, as g_bus_get_sync also returns one, so that ~Bus can
        // release the connection the same way in both cases.
        bus->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    } else {
        bus->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus->connection == nullptr) {
            appLog(LogLevel::Warn, kTag,
                   std::string("No session bus: no media controls (") +
                       (error != nullptr ? error->message : "unknown") + ")");
            if (error != nullptr) g_error_free(error);
            return false;
        }
    }
    bus->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);

    // The lambdas capture nothing because GIO takes plain function pointers. The server reaches
    // them through data, which is the this pointer given at registration.
    static const GDBusInterfaceVTable rootTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<MprisServer*>(data);
            const std::string m = method;
            if (m == "Raise" && self->config_.onRaise) self->config_.onRaise();
            if (m == "Quit" && self->config_.onQuit) self->config_.onQuit();
            // Each invocation needs one reply, so an unset action is answered too, with an empty
            // success.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError** failure, gpointer data) -> GVariant* {
            GVariant* v = rootProperty(static_cast<MprisServer*>(data)->config_, name);
            if (v == nullptr)
                g_set_error(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
            return v;
        },
        nullptr,
        {}};
    static const GDBusInterfaceVTable playerTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<MprisServer*>(data);
            const std::string m = method;
            // Starts as Success so that a SetPosition ignored below gets a normal empty reply and
            // not an error.
            CommandStatus status = CommandStatus::Success;
            if (m == "Play") {
                status = self->dispatch({RemoteCommand::Play, std::nullopt});
            } else if (m == "Pause") {
                status = self->dispatch({RemoteCommand::Pause, std::nullopt});
            } else if (m == "Stop") {
                status = self->dispatch({RemoteCommand::Stop, std::nullopt});
            } else if (m == "PlayPause") {
                status = self->dispatch({RemoteCommand::TogglePlayPause, std::nullopt});
            } else if (m == "Next") {
                status = self->dispatch({RemoteCommand::NextTrack, std::nullopt});
            } else if (m == "Previous") {
                status = self->dispatch({RemoteCommand::PreviousTrack, std::nullopt});
            } else if (m == "Seek") {
                gint64 offset = 0;
                g_variant_get(parameters, "(x)", &offset);
                const int64_t now =
                    mpris_rules::positionMicros(self->info_, std::chrono::steady_clock::now());
                // Seek brings an offset in microseconds, while the command takes an absolute
                // position in seconds. At 10 s, an offset of -15000000 gives -5000000, which
                // becomes 0 s. At 190 s of a 200 s track, an offset of 20000000 gives 210000000,
                // above 200000000, so the next track is asked for.
                const int64_t target = now + offset;
                // An absent entry or duration gives 0, which switches off the check against the
                // end.
                const double length =
                    self->info_ ? self->info_->durationSeconds.value_or(0.0) * 1e6 : 0.0;
                // Beyond the end is the next track, as the interface says.
                if (length > 0 && static_cast<double>(target) > length)
                    status = self->dispatch({RemoteCommand::NextTrack, std::nullopt});
                else
                    status = self->dispatch(
                        {RemoteCommand::ChangePlaybackPosition, (target < 0 ? 0 : target) / 1e6});
            } else if (m == "SetPosition") {
                const gchar* track = nullptr;
                gint64 position = 0;
                // The "&o" format lends a pointer into parameters, so track must not be freed or
                // kept after this call.
                g_variant_get(parameters, "(&ox)", &track, &position);
                const double length =
                    self->info_ ? self->info_->durationSeconds.value_or(0.0) * 1e6 : 0.0;
                // A position for another track, or outside this one, is ignored.
                if (self->currentTrackPath() == track && position >= 0 &&
                    (length <= 0 || static_cast<double>(position) <= length))
                    status =
                        self->dispatch({RemoteCommand::ChangePlaybackPosition, position / 1e6});
            }
            // A failing handler reaches the client as a D-Bus error. A command that can't run
            // doesn't, because dispatch reports it as Success.
            if (status == CommandStatus::Success) {
                g_dbus_method_invocation_return_value(invocation, nullptr);
            } else {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                      "%s failed", method);
            }
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GError** failure, gpointer data) -> GVariant* {
            GVariant* v = playerProperty(*static_cast<MprisServer*>(data), name);
            if (v == nullptr)
                g_set_error(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
            return v;
        },
        // Volume is the player's; Rate is fixed, its writes change nothing.
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GVariant* value, GError**, gpointer data) -> gboolean {
            static_cast<MprisServer*>(data)->writeProperty(name, value);
            // TRUE tells the client the write was accepted, also when writeProperty ignored it.
            return TRUE;
        },
        {}};

    bus->rootId = g_dbus_connection_register_object(
        bus->connection, kObjectPath, g_dbus_node_info_lookup_interface(bus->node, kRootInterface),
        &rootTable, this, nullptr, &error);
    // Tried only after the first registration succeeded, because error may already be set
    // otherwise and GLib wants an empty one for each call.
    if (bus->rootId != 0)
        bus->playerId = g_dbus_connection_register_object(
            bus->connection, kObjectPath,
            g_dbus_node_info_lookup_interface(bus->node, kPlayerInterface), &playerTable, this,
            nullptr, &error);
    if (bus->rootId == 0 || bus->playerId == 0) {
        appLog(LogLevel::Warn, kTag,
               std::string("MPRIS objects not registered: ") +
                   (error != nullptr ? error->message : "unknown"));
        if (error != nullptr) g_error_free(error);
        return false;
    }
    // A second player of the same name takes an instance name, as the interface allows.
    GVariant* reply = g_dbus_connection_call_sync(
        bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", config_.busName.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Stays 0 when the call fails, which leads to the instance name just as a refusal does.
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    std::string name = config_.busName;
    // In the D-Bus specification, 1 means the name is now ours and 4 that this connection already
    // had it. Only then is it noted for ReleaseName.
    if (result == 1 || result == 4) bus->requestedName = name;
    if (result != 1 && result != 4) {
        // The process id keeps names of parallel players apart: process 4242 asks for the
        // configured name followed by ".instance4242".
        name = config_.busName + ".instance" + std::to_string(::getpid());
        bus->ownerId =
            g_bus_own_name_on_connection(bus->connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
    }
    ownedName_ = name;
    // From here on announce and notifySeeked send signals. The announced map is still empty, so
    // the first announce after this sends all eight properties it watches.
    bus_ = std::move(bus);
    appLog(LogLevel::Info, kTag, "Media controls on the session bus as " + ownedName_);
    return true;
}

namespace {

// Computes each value from the server's current state at the time of the call, and returns null
// for an unknown name. Position is worked out against the steady clock, so each read gets a fresh
// value.
GVariant* playerProperty(MprisServer& server, const gchar* name) {
    const std::string n = name;
    if (n == "PlaybackStatus")
        return g_variant_new_string(mpris_rules::playbackStatus(server.playbackState()));
    // Minimum and maximum equal to the rate tell clients that the speed can't be changed.
    if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate") return g_variant_new_double(1.0);
    if (n == "Volume") return g_variant_new_double(server.volume());
    if (n == "Metadata")
        return metadataVariant(
            mpris_rules::metadata(server.nowPlayingInfo(), server.currentTrackPath()));
    if (n == "Position")
        return g_variant_new_int64(
            mpris_rules::positionMicros(server.nowPlayingInfo(), std::chrono::steady_clock::now()));
    if (n == "CanControl") return g_variant_new_boolean(TRUE);
    if (n == "CanGoNext" || n == "CanGoPrevious" || n == "CanPlay" || n == "CanPause" ||
        n == "CanSeek") {
        // The last case is CanSeek. It follows ChangePlaybackPosition, the command that both Seek
        // and SetPosition send.
        const RemoteCommand command = n == "CanGoNext"       ? RemoteCommand::NextTrack
                                      : n == "CanGoPrevious" ? RemoteCommand::PreviousTrack
                                      : n == "CanPlay"       ? RemoteCommand::Play
                                      : n == "CanPause"      ? RemoteCommand::Pause
                                                        : RemoteCommand::ChangePlaybackPosition;
        return g_variant_new_boolean(server.canRun(command));
    }
    return nullptr;
}

}  // namespace

// Needs both an enabled flag and at least one handler. A command missing from either map can't
// run, so setEnabled and addHandler may be called in either order.
bool MprisServer::canRun(RemoteCommand command) const {
    const auto e = enabled_.find(command);
    const auto h = handlers_.find(command);
    return e != enabled_.end() && e->second && h != handlers_.end() && !h->second.empty();
}

// The path is made from the generation counter, so it changes exactly when setNowPlayingInfo
// counts a new track.
std::string MprisServer::currentTrackPath() const {
    return info_ ? mpris_rules::trackPath(trackGeneration_) : std::string(mpris_rules::kNoTrack);
}

void MprisServer::setEnabled(RemoteCommand command, bool enabled) {
    enabled_[command] = enabled;
    announce();
}

void MprisServer::addHandler(RemoteCommand command, Handler handler) {
    handlers_[command].push_back(std::move(handler));
    announce();
}

void MprisServer::removeAllHandlers(RemoteCommand command) {
    // The enabled flag stays as it was, so a handler added later makes the command available again
    // without another setEnabled.
    handlers_.erase(command);
    announce();
}

void MprisServer::setVolumeControl(VolumeControl control) {
    volume_ = std::move(control);
    // Once the bus is up, this calls the new control's read before returning, so the control has
    // to be ready for use by then.
    announce();
}

// Falls back to 1.0 both when no read function is set and when it returns nothing.
double MprisServer::volume() const {
    const std::optional<double> v = volume_.read ? volume_.read() : std::nullopt;
    return v ? mpris_rules::clampVolume(*v) : 1.0;
}

void MprisServer::writeProperty(const char* name, GVariant* value) {
    // The type is checked first because g_variant_get_double may only be called on a double. Other
    // property names and a missing write function end here without effect.
    if (g_strcmp0(name, "Volume") != 0 || !g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE) ||
        !volume_.write)
        return;
    volume_.write(mpris_rules::clampVolume(g_variant_get_double(value)));
    // Announces what the control's read function now returns, not the number the client sent. If
    // the two calls to read give the same value, no signal goes out.
    announce();
}

CommandStatus MprisServer::dispatch(const RemoteCommandEvent& event) {
    // A disabled or unhandled command does nothing and counts as success, so callers can't tell it
    // from one that ran.
    if (!canRun(event.command)) return CommandStatus::Success;
    // A copy: a handler may add or remove handlers.
    const std::vector<Handler> handlers = handlers_[event.command];
    CommandStatus status = CommandStatus::Success;
    // A failure doesn't stop the loop: the remaining handlers still run, and one failure is enough
    // to make the whole result CommandFailed.
    for (const Handler& handler : handlers)
        if (handler(event) != CommandStatus::Success) status = CommandStatus::CommandFailed;
    return status;
}

void MprisServer::setNowPlayingInfo(std::optional<NowPlayingInfo> info) {
    // A new track gets a new id. Starting from 0, track A gives 1, an update of A with the same
    // four fields keeps 1, and track B gives 2. The copy into lastTrack_ has to come before info
    // is moved away below.
    if (info && !sameTrack(info, lastTrack_)) {
        ++trackGeneration_;
        lastTrack_ = info;
    }
    // Forgetting the last track means that the same track set again after a clear counts as new
    // and gets a fresh id.
    if (!info) lastTrack_.reset();
    info_ = std::move(info);
    announce();
}

void MprisServer::setPlaybackState(NowPlayingPlaybackState state) {
    state_ = state;
    announce();
}

// Position isn't among the properties announce watches, so a jump is told to clients here. The
// value comes from info_, so the entry with the new position must be set before this call. Without
// a bus it does nothing.
void MprisServer::notifySeeked() {
    if (!bus_) return;
    g_dbus_connection_emit_signal(
        bus_->connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
        g_variant_new("(x)", mpris_rules::positionMicros(info_, std::chrono::steady_clock::now())),
        nullptr);
}

// Compares each watched property with the value last sent and puts the differences into one
// PropertiesChanged signal. Enabling a command that already has a handler, for example, sends a
// dictionary with just its Can* flag.
void MprisServer::announce() {
    if (!bus_) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    for (const char* name : {"PlaybackStatus", "Metadata", "Volume", "CanGoNext", "CanGoPrevious",
                             "CanPlay", "CanPause", "CanSeek"}) {
        // Sinking the floating reference makes this function an owner, so the value can stay in
        // the map after the builder has taken its own reference.
        GVariant* value = g_variant_ref_sink(playerProperty(*this, name));
        auto& last = bus_->announced[name];
        // Compares contents, not pointers, since each call builds a new value. The unchanged one
        // is released at once.
        if (last != nullptr && g_variant_equal(last, value)) {
            g_variant_unref(value);
            continue;
        }
        // The map owns one reference per name, so the old value is released before the new one
        // takes its place.
        if (last != nullptr) g_variant_unref(last);
        last = value;
        g_variant_builder_add(&changed, "{sv}", name, value);
        any = true;
    }
    if (!any) {
        // A builder that isn't turned into a value must be cleared, or what it has allocated
        // leaks.
        g_variant_builder_clear(&changed);
        return;
    }
    // g_variant_new uses up the builder for the a{sv} part, so it needs no clearing here. The null
    // gives an empty list of invalidated properties, as each change carries its new value.
    g_dbus_connection_emit_signal(bus_->connection, nullptr, kObjectPath,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr),
                                  nullptr);
}

}  // namespace vorlind
