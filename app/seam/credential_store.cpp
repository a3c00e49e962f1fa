/*
 * Stores secrets in the keyring where one can be reached and in the credential file otherwise. The
 * synchronous calls take one mutex, connect to the keyring on first use and then pick the place;
 * the asynchronous ones run the same calls on a work queue and pass the result on, through the
 * main thread if one was given. Reads move a secret left in the file over to the keyring. A flag
 * and a cancellable, both set at shutdown, hold back queued work and interrupt keyring calls.
 */
#include "app/seam/credential_store.h"

#include <gio/gio.h>

#include "app/seam/app_log.h"
#include "app/seam/main_thread.h"
#include "app/seam/secret_service_keyring.h"
#include "app/seam/work_queue.h"

namespace vorlind {
namespace {

constexpr const char* kTag = "Credentials";

// How the log speaks of a secret: the user knows the Plex sign-in, not the key it is kept
// under.
std::string shown(const std::string& name) {
    return name == "BriskenAuthToken" ? "the Plex sign-in" : "the secret \"" + name + "\"";
}

}  // namespace

CredentialStore::CredentialStore(Config config)
    : useKeyring_(config.useKeyring),
      mainThread_(std::move(config.mainThread)),
      queue_(config.queue ? std::move(config.queue)
                          : std::make_shared<WorkQueue>(WorkQueue::serial("app-keyring"))),
      ownQueue_(!config.queue),
      cancellable_(g_cancellable_new()),
      file_(std::move(config.folder)) {}

CredentialStore::~CredentialStore() {
    // A call still waiting for the keyring gives up, so that the queue's end comes soon.
    g_cancellable_cancel(cancellable_);
    stopped_ = true;
    if (ownQueue_) queue_->shutDown();
    // Released only after the queue's shutdown, since work running there passes it to the keyring.
    g_object_unref(cancellable_);
}

// The caller must hold mutex_.
void CredentialStore::connectLocked() {
    if (connected_) return;
    // Set before the attempt, so a failed connection is not tried again and the file remains the
    // place for this store's secrets.
    connected_ = true;
    if (!useKeyring_) return;
    std::string why;
    keyring_ = SecretServiceKeyring::connect(why);
    if (!keyring_) appLog(LogLevel::Warn, kTag, "no keyring: " + why);
}

// More than a getter: the first call may make the keyring connection, and it waits for a read or
// write in progress on another thread.
CredentialStore::Backend CredentialStore::backend() {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    return keyring_ ? Backend::Keyring : Backend::File;
}

// The caller must hold mutex_. why ends a log sentence after "since", so it has to be a clause
// without a full stop.
bool CredentialStore::writeFileLocked(const std::string& name, const std::string& secret,
                                      const std::string& why) {
    if (!file_.write(name, secret)) {
        appLog(LogLevel::Error, kTag, "could not store " + shown(name) + " in " + file_.path());
        return false;
    }
    appLog(LogLevel::Warn, kTag,
           shown(name) + " is kept in " + file_.path() + " (readable only by you), since " + why);
    return true;
}

std::optional<std::string> CredentialStore::read(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    if (keyring_) {
        std::string secret;
        std::string error;
        switch (keyring_->read(name, secret, error, cancellable_)) {
            case SecretServiceKeyring::Result::Ok:
                return secret;
            case SecretServiceKeyring::Result::Failed:
                appLog(LogLevel::Warn, kTag,
                       "keyring read of " + shown(name) + " failed: " + error);
                // A failure does not tell whether the keyring has the secret, so the file's copy
                // is returned but not moved.
                return file_.read(name);
            case SecretServiceKeyring::Result::Missing:
                break;
        }
        // The keyring answered that it has no such secret, so a copy in the file, such as one
        // written while no keyring could be reached, is moved over.
        std::optional<std::string> left = file_.read(name);
        // The file's copy is removed only once the keyring has taken the secret, so a failed write
        // loses nothing. The caller gets the value either way.
        if (left && keyring_->write(name, *left, error, cancellable_)) {
            file_.remove(name);
            appLog(LogLevel::Info, kTag,
                   shown(name) + " moved from " + file_.path() + " to the keyring");
        }
        return left;
    }
    return file_.read(name);
}

bool CredentialStore::write(const std::string& name, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    if (!keyring_) return writeFileLocked(name, secret, "no keyring could take it");
    std::string error;
    if (keyring_->write(name, secret, error, cancellable_)) {
        // A copy left behind could come back as an outdated value when a later keyring read fails.
        // The write still counts as done, as the keyring has the new secret.
        if (!file_.remove(name))
            appLog(LogLevel::Warn, kTag,
                   "an old copy of " + shown(name) + " stays in " + file_.path());
        appLog(LogLevel::Info, kTag, shown(name) + " is stored in the keyring");
        return true;
    }
    appLog(LogLevel::Warn, kTag, "the keyring did not take " + shown(name) + ": " + error);
    // From here on, success means that the file took the secret.
    return writeFileLocked(name, secret, "the keyring did not take it (" + error + ")");
}

bool CredentialStore::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    bool gone = true;
    if (keyring_) {
        std::string error;
        if (!keyring_->remove(name, error, cancellable_)) {
            appLog(LogLevel::Warn, kTag, "keyring kept " + shown(name) + ": " + error);
            gone = false;
        }
    }
    // The file's removal stands first so that it runs even when the keyring kept its entry; with
    // gone in front, && would skip it. True needs both to succeed.
    return file_.remove(name) && gone;
}

// Once the store is stopped the work is dropped without a word, and its completion is not called.
void CredentialStore::later(std::function<void()> work) {
    if (stopped_) return;
    queue_->post([this, work = std::move(work)] {
        // Asked again here, because the store may have been stopped between the post and this turn
        // of the queue.
        if (!stopped_) work();
    });
}

// Called on the queue's thread. Without a main thread the completion runs right there, so it must
// not count on any particular thread.
void CredentialStore::complete(std::function<void()> completion) {
    if (stopped_) return;
    if (mainThread_)
        mainThread_->post(std::move(completion));
    else
        completion();
}

void CredentialStore::readAsync(const std::string& name,
                                std::function<void(std::optional<std::string>)> completion) {
    // Name and completion are captured by value, as the work runs after this call may have
    // returned.
    later([this, name, completion = std::move(completion)] {
        std::optional<std::string> secret = read(name);
        // Captures the result and the caller's function but not this, since the main thread may
        // run it after the store is gone.
        complete([completion, secret = std::move(secret)] {
            if (completion) completion(secret);
        });
    });
}

void CredentialStore::writeAsync(const std::string& name, const std::string& secret,
                                 std::function<void(bool)> completion) {
    later([this, name, secret, completion = std::move(completion)] {
        // Also true when the keyring refused the secret and the file took it.
        const bool stored = write(name, secret);
        complete([completion, stored] {
            if (completion) completion(stored);
        });
    });
}

void CredentialStore::removeAsync(const std::string& name, std::function<void(bool)> completion) {
    later([this, name, completion = std::move(completion)] {
        const bool gone = remove(name);
        complete([completion, gone] {
            if (completion) completion(gone);
        });
    });
}

// Cannot be undone: neither the flag nor the cancellable is reset. The limit bounds the wait for
// the queue.
bool CredentialStore::stop(std::chrono::milliseconds limit) {
    // Set before the cancel, so that when a running keyring call gives up, the work queued behind
    // it is skipped instead of started.
    stopped_ = true;
    g_cancellable_cancel(cancellable_);
    return ownQueue_ ? queue_->shutDownWithin(limit) : queue_->waitIdle(limit);
}

}  // namespace vorlind
