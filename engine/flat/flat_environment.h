#pragma once

// What the flat interface takes from the host's environment: the application folder name,
// the configuration and cache folders (XDG), the app's user defaults file, the reason the
// calling thread's last call was refused, and the preference store a live handle shares.
//
// Threads: any. The user defaults file is read and written whole; the shared store registry
// has its own mutex, held while a borrower uses the store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace player {
class Preferences;
}

namespace player::flat {

inline constexpr const char* kAppDirName = "Vorlind Music";
inline constexpr const char* kUserDefaultsFile = "UserDefaults.json";
inline constexpr const char* kRefusedOnLoop = "called on the engine loop";
inline constexpr const char* kRefusedInCallback = "called inside a callback of this engine";

// "<XDG_CONFIG_HOME or ~/.config>/Vorlind Music" and the same under the cache home, made
// when missing; empty when no home is known or the folder cannot be made.
std::string configFolder();
std::string cacheFolder();

// The app's user defaults in the configuration folder.
std::optional<bool> defaultBool(const std::string& configDir, const char* key);
std::optional<int64_t> defaultInt(const std::string& configDir, const char* key);
std::optional<uint64_t> defaultUnsigned(const std::string& configDir, const char* key);
bool setDefaultInt(const std::string& configDir, const char* key, int64_t value);

// The calling thread's refusal text (empty: none).
void setRefusal(const char* why);
const char* refusal();

// A live handle's preference store, shared by calls that need no handle: opened and
// registered in one step, so that no transient store of the same folder is open meanwhile.
std::unique_ptr<Preferences> openSharedPreferences(const std::string& configDir);
void unregisterSharedPreferences(Preferences* prefs);
// Runs `use` (under the registry's lock) with the registered store of `configDir`, or with
// a transient one when no handle holds that folder; false for an empty folder.
bool withPreferences(const std::string& configDir, const std::function<void(Preferences&)>& use);

}  // namespace player::flat
