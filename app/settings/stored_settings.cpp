/*
 * Reads give the default when the store yields no value of the wanted type; writes go straight
 * through and return the store's own result, and nothing is cached in between.
 */
#include "app/settings/stored_settings.h"

#include "app/seam/user_defaults.h"

namespace vorlind {

bool StoredBool::get(const UserDefaults& d) const { return d.getBool(key).value_or(fallback); }
bool StoredBool::set(UserDefaults& d, bool value) const { return d.setBool(key, value); }

int64_t StoredInt::get(const UserDefaults& d) const { return d.getInt(key).value_or(fallback); }
bool StoredInt::set(UserDefaults& d, int64_t value) const { return d.setInt(key, value); }

double StoredReal::get(const UserDefaults& d) const { return d.getDouble(key).value_or(fallback); }
bool StoredReal::set(UserDefaults& d, double value) const { return d.setDouble(key, value); }

std::string StoredText::get(const UserDefaults& d) const {
    return d.getString(key).value_or(fallback);
}
bool StoredText::set(UserDefaults& d, const std::string& value) const {
    return d.setString(key, value);
}

uint64_t StoredByteCount::get(const UserDefaults& d) const {
    if (const auto bytes = d.getUnsigned(key)) return *bytes;
    // Reached only when there is no unsigned reading: a stored -5 then gives 0, while an unset key
    // falls through to the fallback.
    if (const auto signedBytes = d.getInt(key); signedBytes && *signedBytes < 0) return 0;
    return fallback;
}
bool StoredByteCount::set(UserDefaults& d, uint64_t value) const {
    return d.setUnsigned(key, value);
}

// Compares the text, not the pointers, because one side is a std::string; case counts.
bool stored::isWindowKey(const std::string& key) {
    for (const char* k : kAllKeys)
        if (key == k) return true;
    return false;
}

}  // namespace vorlind
