#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/seam/signal.h"

namespace vorlind {

// The app's settings: one JSON object in "UserDefaults.json" in the configuration folder,
// the file the engine's flat interface also reads (and in which it keeps the companion
// port). Keys map to flags, integers, doubles, texts, byte values or JSON documents; an
// absent key is distinct from any stored value (a stored false too). Tokens and other
// secrets never go here (CredentialStore).
//
// Every read looks at the file first and re-reads it when another writer (the engine, or
// another process) replaced it. Every write is a read-modify-write of the file as it is on
// disk, so that keys other writers stored survive, and the new file is put in place through
// the engine foundation's atomic write: a reader sees the old file or the new one, never a
// part. Writers of this class, in this process or another, take an advisory lock on a
// "UserDefaults.json.lock" beside it for the read-modify-write.
//
// Threads: any; one mutex guards the cached document. `changed` is emitted after each
// successful write (a set, even of an unchanged value, or a remove), on the writing thread,
// with the key; the app writes its settings on the main thread.
class UserDefaults {
public:
    struct Config {
        std::string folder;  // the configuration folder; empty: nothing is kept
    };

    static constexpr const char* kFileName = "UserDefaults.json";
    // "<XDG_CONFIG_HOME or ~/.config>/Vorlind Music", made private (0700) when missing;
    // empty when no home is known.
    static std::string defaultFolder();

    explicit UserDefaults(Config config);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& path() const { return path_; }

    // Whether the key has a value stored, of any type.
    bool contains(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::int64_t> getInt(const std::string& key) const;
    std::optional<std::uint64_t> getUnsigned(const std::string& key) const;
    std::optional<double> getDouble(const std::string& key) const;
    std::optional<std::string> getString(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> getBytes(const std::string& key) const;
    // A document stored with setJson (or any value): false when absent.
    bool getJson(const std::string& key, nlohmann::json& out) const;

    // False, with nothing changed and nothing emitted, when the file cannot be written (or
    // for a double that is not finite, which JSON cannot hold).
    bool setBool(const std::string& key, bool value);
    bool setInt(const std::string& key, std::int64_t value);
    bool setUnsigned(const std::string& key, std::uint64_t value);
    bool setDouble(const std::string& key, double value);
    bool setString(const std::string& key, const std::string& value);
    bool setBytes(const std::string& key, const std::vector<std::uint8_t>& value);
    bool setJson(const std::string& key, const nlohmann::json& value);
    bool remove(const std::string& key);

    // Stored keys that begin with `prefix`, in byte order.
    std::vector<std::string> keys(const std::string& prefix = "") const;

    Signal<const std::string&> changed;

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    Stamp stampNow() const;
    void refreshLocked() const;
    // Stores `value` under `key` (null: removes the key) in the file's current document.
    bool write(const std::string& key, const nlohmann::json* value);

    const std::string folder_;
    const std::string path_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<nlohmann::json> doc_;
    mutable Stamp stamp_;
    mutable bool unreadable_ = false;  // the file on disk did not parse as an object
    // The cause (errno) of the last failed write, told of once until a write succeeds;
    // 0 after a success.
    int writeError_ = 0;
    int lockFd_ = -1;
};

}  // namespace vorlind
