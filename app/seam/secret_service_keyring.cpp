/*
 * Stores, finds and clears secrets with libsecret's blocking calls. Connecting only asks the
 * session bus whether the service's name is owned or can be started; the object it returns holds
 * no state, so each later call finds its item again by the schema and the "name" attribute.
 * Failures come back as text made from the GError, which is freed on the way.
 */
#include "app/seam/secret_service_keyring.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace vorlind {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr int kBusTimeoutMs = 5000;

// libsecret reads the attributes up to the first null name, which the zero initialisation provides
// after the single entry. Lookups match the schema's name as well as the attribute, so changing
// either leaves items already stored unfound.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = "org.vorlind.Music.Credential";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &s;
}

// Takes ownership of `error`: the text is copied out before the free, and the caller must not use
// the pointer afterwards.
std::string takeError(GError* error) {
    // libsecret reports a prompt the user dismissed as a failure without an error.
    std::string text = error == nullptr ? "its prompt was dismissed"
                       : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                           ? "the call was cancelled"
                       : error->message != nullptr ? error->message
                                                   : "unknown";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Whether the bus has `name` among the names it lists (owned ones, or ones it can start).
bool busLists(GDBusConnection* bus, const char* method, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    // An error or a timeout counts as "not listed", so connect() then reports that there is no
    // service.
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* each = nullptr;
    // "&s" borrows each string from `reply`: nothing is freed per name, and `each` must not be
    // used once the reply is released.
    while (g_variant_iter_loop(names, "&s", &each)) {
        if (g_strcmp0(each, name) == 0) found = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

}  // namespace

std::unique_ptr<SecretServiceKeyring> SecretServiceKeyring::connect(std::string& why) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        why = "no session bus (" + takeError(error) + ")";
        return nullptr;
    }
    // The second call is made only when no running service owns the name.
    const bool present = busLists(bus, "ListNames", kSecretsBusName) ||
                         busLists(bus, "ListActivatableNames", kSecretsBusName);
    // The session bus connection is shared within the process; this gives up only the reference
    // taken above.
    g_object_unref(bus);
    if (!present) {
        why = "no Secret Service on the session bus";
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<SecretServiceKeyring>(new SecretServiceKeyring());
}

SecretServiceKeyring::Result SecretServiceKeyring::read(const std::string& name,
                                                        std::string& secret, std::string& error,
                                                        GCancellable* cancellable) {
    GError* failure = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), cancellable, &failure, "name", name.c_str(), nullptr);
    // Checked before the null result, because a lookup returns null both on an error and when no
    // item matches.
    if (failure != nullptr) {
        error = takeError(failure);
        return Result::Failed;
    }
    if (found == nullptr) return Result::Missing;
    secret = found;
    // libsecret's own free function wipes the buffer before releasing it; the copy in `secret` is
    // the caller's to look after.
    secret_password_free(found);
    return Result::Ok;
}

bool SecretServiceKeyring::write(const std::string& name, const std::string& secret,
                                 std::string& error, GCancellable* cancellable) {
    GError* failure = nullptr;
    const std::string label = "Vorlind Music: " + name;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), secret.c_str(), cancellable,
                                                       &failure, "name", name.c_str(), nullptr);
    // Tests the result, not `failure`, which may be null even though nothing was stored.
    if (!stored) {
        error = takeError(failure);
        return false;
    }
    return true;
}

bool SecretServiceKeyring::remove(const std::string& name, std::string& error,
                                  GCancellable* cancellable) {
    GError* failure = nullptr;
    // The result is ignored because it is also false when no item matched, which counts as removed
    // here.
    secret_password_clear_sync(schema(), cancellable, &failure, "name", name.c_str(), nullptr);
    if (failure != nullptr) {
        error = takeError(failure);
        return false;
    }
    return true;
}

}  // namespace vorlind
