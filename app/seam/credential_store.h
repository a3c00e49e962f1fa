#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/seam/credential_file.h"

namespace vorlind {

class SecretServiceKeyring;

// The app's secrets (the Plex token, under "BriskenAuthToken"): in the desktop's keyring
// where a Secret Service runs, else in a 0600 file in the configuration folder, with a
// warning in the log each time a secret is put there. Never in the settings file, never on a
// command line.
//
// A secret an earlier run had to leave in the file moves into the keyring when it is read
// with a keyring present; storing or removing a secret clears it from both places, so that
// one of them never keeps an old copy.
//
// Threads: any; calls are serialised and block (keyring calls are bus round trips), so the
// app makes them at start-up, sign-in and sign-out, not per frame.
class CredentialStore {
public:
    enum class Backend { Keyring, File };

    struct Config {
        std::string folder;      // the configuration folder, for the fallback file
        bool useKeyring = true;  // false: the file only
    };

    explicit CredentialStore(Config config);
    ~CredentialStore();
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    std::optional<std::string> read(const std::string& name);
    bool write(const std::string& name, const std::string& secret);
    // True when the name is stored nowhere afterwards.
    bool remove(const std::string& name);

    // Where new secrets go; the keyring is looked for on the first call of any operation.
    Backend backend();
    const std::string& filePath() const { return file_.path(); }

private:
    void connectLocked();
    bool writeFileLocked(const std::string& name, const std::string& secret);

    std::mutex mutex_;
    const bool useKeyring_;
    bool connected_ = false;
    std::unique_ptr<SecretServiceKeyring> keyring_;
    CredentialFile file_;
};

}  // namespace vorlind
