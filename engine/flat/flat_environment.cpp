/*
 * Finds or makes the application folders, reads and rewrites the user defaults JSON, keeps a
 * refusal text per thread and lends out preference stores. Each defaults call parses the file
 * afresh under one mutex, so no value is cached between calls. The stores of live handles sit in a
 * registry of raw pointers: openSharedPreferences adds one, and unregisterSharedPreferences must
 * run before the owner frees it, because withPreferences dereferences what it finds.
 */
#include "engine/flat/flat_environment.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/preferences.h"
#include "engine/foundation/preferences_dir.h"

namespace player::flat {
namespace {

thread_local std::string tRefusal;

std::mutex& defaultsMutex() {
    static std::mutex m;
    return m;
}

struct SharedStore {
    std::string configDir;
    Preferences* prefs;
};

std::mutex& storesMutex() {
    static std::mutex m;
    return m;
}

std::vector<SharedStore>& stores() {
    static std::vector<SharedStore> s;
    return s;
}

nlohmann::json readDefaults(const std::string& configDir) {
    if (configDir.empty()) return nlohmann::json::object();
    nlohmann::json doc = jsonParseRaw(readFileContents(configDir + "/" + kUserDefaultsFile));
    // Anything but an object becomes an empty one, so callers can use find and operator[] without
    // checking the type first.
    return doc.is_object() ? doc : nlohmann::json::object();
}

std::string madeFolder(const std::string& path) {
    if (path.empty() || !makePrivateFolder(path)) return {};
    return path;
}

}  // namespace

std::string configFolder() { return madeFolder(defaultConfigDir(kAppDirName)); }

std::string cacheFolder() {
    // A relative value is ignored, as the XDG rules ask: XDG_CACHE_HOME=cache falls through to
    // $HOME/.cache.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return madeFolder(std::string(xdg) + "/" + kAppDirName);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return madeFolder(std::string(home) + "/.cache/" + kAppDirName);
    return {};
}

std::optional<bool> defaultBool(const std::string& configDir, const char* key) {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    const nlohmann::json doc = readDefaults(configDir);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<int64_t> defaultInt(const std::string& configDir, const char* key) {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    const nlohmann::json doc = readDefaults(configDir);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<uint64_t> defaultUnsigned(const std::string& configDir, const char* key) {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    const nlohmann::json doc = readDefaults(configDir);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned numbers are read as such, so values above the int64_t maximum survive; a stored -1
    // takes the signed path below and counts as missing.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const auto v = it->get<int64_t>();
    return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
}

bool setDefaultInt(const std::string& configDir, const char* key, int64_t value) {
    if (configDir.empty()) return false;
    std::lock_guard<std::mutex> lock(defaultsMutex());
    // Read, change and write happen under one lock, so the other keys are kept and two setters in
    // this process cannot undo each other.
    nlohmann::json doc = readDefaults(configDir);
    doc[key] = value;
    const std::string text = player::jsonText(doc, 2);
    return atomicWriteFile(configDir + "/" + kUserDefaultsFile, [&text](FILE* f) {
        return std::fwrite(text.data(), 1, text.size(), f) == text.size();
    });
}

void setRefusal(const char* why) { tRefusal = why ? why : ""; }
const char* refusal() { return tRefusal.c_str(); }

std::unique_ptr<Preferences> openSharedPreferences(const std::string& configDir) {
    if (configDir.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(storesMutex());
    auto prefs = std::make_unique<Preferences>(configDir);
    stores().push_back({configDir, prefs.get()});
    return prefs;
}

void unregisterSharedPreferences(Preferences* prefs) {
    // Waits for a borrower inside withPreferences to finish; once this returns, the caller may
    // free the store.
    std::lock_guard<std::mutex> lock(storesMutex());
    auto& list = stores();
    for (auto it = list.begin(); it != list.end();) {
        it = it->prefs == prefs ? list.erase(it) : it + 1;
    }
}

bool withPreferences(const std::string& configDir, const std::function<void(Preferences&)>& use) {
    if (configDir.empty()) return false;
    // The mutex is not recursive, so `use` must not call back into the registry functions. The
    // lock also covers the transient store, which keeps a new handle from opening the same folder
    // meanwhile.
    std::lock_guard<std::mutex> lock(storesMutex());
    for (const SharedStore& s : stores()) {
        if (s.configDir == configDir) {
            use(*s.prefs);
            return true;
        }
    }
    Preferences transient(configDir);
    use(transient);
    return true;
}

}  // namespace player::flat
