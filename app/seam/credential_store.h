#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/seam/credential_file.h"

typedef struct _GCancellable GCancellable;

namespace vorlind {

class MainThread;
class SecretServiceKeyring;
class WorkQueue;

// The app's secrets (the Plex token, under "BriskenAuthToken"): in the desktop's keyring
// where a Secret Service runs, else in a 0600 file in the configuration folder, with a
// warning in the log each time a secret is put there. Never in the settings file, never on a
// command line.
//
// A secret an earlier run had to leave in the file moves into the keyring when it is read
// with a keyring present; storing or removing a secret clears it from both places, so that
// one of them never keeps an old copy. When the keyring does not take a secret (it refused,
// or the user dismissed its prompt), the secret goes to the file, and the log says so.
//
// The keyring may ask the user something (to unlock it, or to make a first one) and wait as
// long as the user takes: the main thread uses the asynchronous calls, whose keyring work
// runs on the store's serial queue and whose completions run on the main thread.
//
// Threads: any for the blocking calls (read, write, remove, backend), which are serialised;
// never the main thread while a keyring runs. The asynchronous calls from any thread. A
// store with a queue of its own may be destroyed at any time (a call under way gives up);
// one given a shared queue only once that queue has nothing of the store's left.
class CredentialStore {
public:
    enum class Backend { Keyring, File };

    struct Config {
        std::string folder;      // the configuration folder, for the fallback file
        bool useKeyring = true;  // false: the file only
        // Where completions run; null: on the store's queue.
        std::shared_ptr<MainThread> mainThread;
        // The serial queue the keyring's work runs on; null: one of the store's own.
        std::shared_ptr<WorkQueue> queue;
    };

    explicit CredentialStore(Config config);
    ~CredentialStore();
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    std::optional<std::string> read(const std::string& name);
    bool write(const std::string& name, const std::string& secret);
    // True when the name is stored nowhere afterwards.
    bool remove(const std::string& name);

    void readAsync(const std::string& name,
                   std::function<void(std::optional<std::string> secret)> completion);
    // Completes with false only when neither the keyring nor the file took it.
    void writeAsync(const std::string& name, const std::string& secret,
                    std::function<void(bool stored)> completion = {});
    void removeAsync(const std::string& name, std::function<void(bool gone)> completion = {});

    // Quit: a keyring call under way is abandoned (its prompt goes away), the calls still
    // waiting are dropped, and their completions never run; false when the queue did not
    // become idle within `limit`.
    bool stop(std::chrono::milliseconds limit);

    // Where new secrets go; the keyring is looked for on the first call of any operation.
    Backend backend();
    const std::string& filePath() const { return file_.path(); }

private:
    void connectLocked();
    bool writeFileLocked(const std::string& name, const std::string& secret,
                         const std::string& why);
    void later(std::function<void()> work);
    void complete(std::function<void()> completion);

    std::mutex mutex_;
    const bool useKeyring_;
    const std::shared_ptr<MainThread> mainThread_;
    std::shared_ptr<WorkQueue> queue_;
    const bool ownQueue_;
    GCancellable* const cancellable_;  // cancelled by stop(): every keyring call gives up
    std::atomic<bool> stopped_{false};
    bool connected_ = false;                         // under mutex_
    std::unique_ptr<SecretServiceKeyring> keyring_;  // under mutex_
    CredentialFile file_;                            // under mutex_
};

}  // namespace vorlind
