/*
 * Keeps the settings as one JSON object in memory and mirrors it to disk. A change goes through
 * store() and then saveUnlocked() under one hold of the mutex, so the file follows the order of
 * changes in memory. Reads go through resolve(), which walks the document and hands out a pointer
 * into it; the public readers here copy what they need before the lock is released. Whole-group
 * and whole-document reads drop the members that the known-preference table marks secret.
 */
#include "engine/foundation/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/foundation/file_util.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/known_prefs.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

using nlohmann::json;

constexpr const char* kTag = "Preferences";
constexpr const char* kClientIdentifierKey = "companion.clientIdentifier";
constexpr const char* kOutputDeviceKey = "audio.outputDeviceUid";

struct SplitKey {
    bool dotted = false;
    std::string group;  // the whole key when not dotted
    std::string name;
};

// "eq.bands.left" gives group "eq" and name "bands.left". For a key without a dot the name stays
// empty, and callers must look at `dotted` before using it.
SplitKey splitKey(const std::string& key) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) return {false, key, {}};
    return {true, key.substr(0, dot), key.substr(dot + 1)};
}

// Removes from a group object (or, for group == "", from the root) every member that a
// secret row names.
void eraseSecretMembers(json& object, const std::string& group, bool isRoot) {
    // A root member may be a plain value instead of a group, and then there is nothing to erase.
    if (!object.is_object()) return;
    for (const PrefSpec& row : knownPrefs()) {
        if (!row.secret) continue;
        const SplitKey k = splitKey(row.key);
        if (isRoot) {
            if (!k.dotted) {
                // At the root, a secret row without a dot is itself a member; a dotted one sits a
                // level down, in its group.
                object.erase(k.group);
            } else if (auto it = object.find(k.group); it != object.end() && it->is_object()) {
                it->erase(k.name);
            }
        } else if (k.dotted && k.group == group) {
            // Here the object is the group itself, so rows of other groups are passed over even
            // when a member has the same name.
            object.erase(k.name);
        }
    }
}

// rename() that never replaces an existing file, where the file system allows.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL and ENOSYS mean that the file system or kernel does not support the flag, so the
    // check is made by hand. Other errors go back with errno intact, which setCorruptFileAside()
    // reads.
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link also counts as an existing file.
    // Setting EEXIST makes this path look like the renameat2() one to the caller.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::uint32_t randomSeed() {
    try {
        std::random_device device("/dev/urandom");
        return device();
    } catch (...) {
        // No random device: the clock still makes identifiers differ between machines.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^
                         std::chrono::system_clock::now().time_since_epoch().count();
        // The shift folds the upper half of the clock value into the lower, which alone survives
        // the cast. The process id separates processes that start at the same moment.
        return static_cast<std::uint32_t>(now ^ (now >> 32) ^
                                          static_cast<std::uint64_t>(::getpid()));
    }
}

std::string makeClientIdentifier() {
    std::mt19937 generator(randomSeed());
    const std::uint32_t a = generator(), b = generator(), c = generator(), d = generator();
    // The prefix takes 8 characters and the four zero-padded numbers 8 each, so 40 and the
    // terminator fit.
    char text[48];
    std::snprintf(text, sizeof text, "vorlind-%08x%08x%08x%08x", a, b, c, d);
    return text;
}

}  // namespace

// load() takes no lock, since no other thread can use the object yet. The migration comes last
// because it works on the loaded document and may save it, which needs the folder.
Preferences::Preferences(const std::string& configDir)
    : path_(configDir + "/" + kFileName), data_(std::make_unique<json>(json::object())) {
    makePrivateFolder(configDir);
    // Saves a kill cut short leave their temporaries; nothing else would ever remove them.
    removeInterruptedWrites(path_);
    load();
    migrateOutputDeviceUid();
}

Preferences::~Preferences() = default;

// The pointer is valid only while the caller holds the mutex, as a later store() may move or
// replace the value. Null means that the key is absent or its group is not an object; a stored
// JSON null gives a real pointer.
const json* Preferences::resolve(const std::string& key) const {
    const SplitKey k = splitKey(key);
    if (!data_->is_object()) return nullptr;
    const auto group = data_->find(k.group);
    if (group == data_->end()) return nullptr;
    if (!k.dotted) return &*group;
    if (!group->is_object()) return nullptr;
    const auto member = group->find(k.name);
    return member == group->end() ? nullptr : &*member;
}

std::string Preferences::getString(const std::string& key, const std::string& fallback) const {
    const json* value = resolve(key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

std::optional<json> Preferences::getRaw(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json* value = resolve(key);
    if (!value) return std::nullopt;
    // Secrets are erased from the copy. Erasing them from the document would lose them at the next
    // save.
    json copy = *value;
    if (key.find('.') == std::string::npos) eraseSecretMembers(copy, key, false);
    return copy;
}

json Preferences::snapshot() const {
    std::lock_guard lock(mutex_);
    json copy = *data_;
    eraseSecretMembers(copy, {}, true);
    return copy;
}

// A key without a dot replaces the whole root member, including everything in a group of that
// name.
void Preferences::store(const std::string& key, json value) {
    const SplitKey k = splitKey(key);
    json& root = *data_;
    if (!k.dotted) {
        root[k.group] = std::move(value);
        return;
    }
    json& group = root[k.group];
    // A group that is missing or holds a plain value is replaced by an object first, because
    // indexing a number or text by name would throw. With "eq" stored as 5, storing "eq.gain"
    // leaves an object with just "gain".
    if (!group.is_object()) group = json::object();
    group[k.name] = std::move(value);
}

void Preferences::saveUnlocked() {
    // On failure the value stays in memory, and every later save writes it too (each
    // writes the whole document); the previous file stays whole.
    AtomicWriteFailure failure;
    const bool saved = atomicWriteFile(
        path_,
        [this](FILE* file) {
            // With the replace handler, invalid UTF-8 in a stored text is written as the
            // replacement character. The default handler would throw, and one bad text would block
            // every save.
            std::string text = data_->dump(2, ' ', false, json::error_handler_t::replace);
            text.push_back('\n');
            // A short write returns false, which reports the failure to atomicWriteFile().
            return std::fwrite(text.data(), 1, text.size(), file) == text.size();
        },
        FileAccess::OwnerOnly, &failure);
    if (saved)
        saveReport_.saved(path_);
    else
        saveReport_.failed(path_, failure);
}

// Takes the mutex, which is not recursive, so code that already holds it must call store() and
// saveUnlocked() directly.
void Preferences::setJson(const std::string& key, json value) {
    std::lock_guard lock(mutex_);
    store(key, std::move(value));
    saveUnlocked();
}

template <PrefStorable T>
void Preferences::set(const std::string& key, const T& value) {
    // The parentheses matter: with braces, a json value could be wrapped in a one-element array.
    setJson(key, json(value));
}

// The template is defined in this file, so other files link against these instantiations. A type
// added to PrefStorable needs its own line here.
template void Preferences::set<std::string>(const std::string&, const std::string&);
template void Preferences::set<unsigned char>(const std::string&, const unsigned char&);
template void Preferences::set<bool>(const std::string&, const bool&);
template void Preferences::set<int>(const std::string&, const int&);
template void Preferences::set<long long>(const std::string&, const long long&);
template void Preferences::set<double>(const std::string&, const double&);
template void Preferences::set<json>(const std::string&, const json&);

std::string Preferences::outputDeviceUid() const {
    std::lock_guard lock(mutex_);
    // Normalising on the read as well covers an alias written through the general set(), which
    // does not normalise.
    return normalizeOutputDeviceUid(getString(kOutputDeviceKey, "default"));
}

void Preferences::setOutputDeviceUid(const std::string& uid) {
    set<std::string>(kOutputDeviceKey, normalizeOutputDeviceUid(uid));
}

std::string Preferences::clientIdentifier() const {
    std::lock_guard lock(mutex_);
    return getString(kClientIdentifierKey, "");
}

void Preferences::setClientIdentifier(const std::string& id) {
    set<std::string>(kClientIdentifierKey, id);
}

std::string Preferences::ensureClientIdentifier() {
    // Check and store under one hold of the lock, so that racing first calls agree.
    std::lock_guard lock(mutex_);
    std::string id = getString(kClientIdentifierKey, "");
    // An empty stored text counts as no identifier.
    if (!id.empty()) return id;
    id = makeClientIdentifier();
    store(kClientIdentifierKey, id);
    saveUnlocked();
    return id;
}

void Preferences::load() {
    const std::string text = readFileContents(path_);
    if (text.empty()) {
        // A file that is there with content but cannot be read whole (unreadable, too large)
        // is moved aside like a corrupt one; only a missing or empty file starts silently.
        struct stat st;
        if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) return;
    } else {
        json parsed = jsonParseOutside(text);
        // Valid JSON whose root is not an object, such as an array, is treated as corrupt, since
        // store() and resolve() work on an object.
        if (parsed.is_object()) {
            *data_ = std::move(parsed);
            logInfo(kTag, "Loaded preferences from %s", path_.c_str());
            return;
        }
    }
    // Whatever the user had stays on disk under another name before defaults take over.
    const std::string aside = setCorruptFileAside();
    if (!aside.empty()) {
        logWarn(kTag, "Corrupt preferences, starting fresh (the old file was kept as %s)",
                aside.c_str());
    } else {
        // errno still comes from the failed rename, so nothing that may change it belongs between
        // that call and this message.
        logWarn(kTag, "Corrupt preferences, starting fresh (could not keep the old file aside: %s)",
                std::strerror(errno));
    }
}

// Returns the new path, or an empty text with errno set when the file could not be moved.
std::string Preferences::setCorruptFileAside() {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path_ + ".corrupt-" + stamp;
    // The stamp counts whole seconds, so two corrupt files within one second would share a name.
    // Later attempts append "-2", "-3" and so on up to "-100", which keeps earlier copies.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (renameNoReplace(path_, aside)) {
            ::chmod(aside.c_str(), 0600);  // it may hold the Plex token
            return aside;
        }
        // Only a taken name is worth another attempt; a different error would come back for the
        // next name too.
        if (errno != EEXIST) break;
    }
    return {};
}

void Preferences::migrateOutputDeviceUid() {
    std::string stored;
    {
        // The lock is confined to this block because set() below takes the same mutex and would
        // otherwise deadlock. The value is copied out, as the pointer must not outlive the lock.
        std::lock_guard lock(mutex_);
        const json* value = resolve(kOutputDeviceKey);
        if (!value || !value->is_string()) return;
        stored = value->get<std::string>();
    }
    const std::string normal = normalizeOutputDeviceUid(stored);
    // A value already in normal form returns here, so an ordinary start does not rewrite the file.
    if (normal == stored) return;
    logInfo(kTag, "Migrating audio.outputDeviceUid \"%s\" -> \"%s\"", stored.c_str(),
            normal.c_str());
    set<std::string>(kOutputDeviceKey, normal);
}

}  // namespace player
