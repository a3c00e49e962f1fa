#include "app/seam/credential_store.h"

#include "app/seam/app_log.h"
#include "app/seam/secret_service_keyring.h"

namespace vorlind {
namespace {

constexpr const char* kTag = "Credentials";

}  // namespace

CredentialStore::CredentialStore(Config config)
    : useKeyring_(config.useKeyring), file_(std::move(config.folder)) {}

CredentialStore::~CredentialStore() = default;

void CredentialStore::connectLocked() {
    if (connected_) return;
    connected_ = true;
    if (!useKeyring_) return;
    std::string why;
    keyring_ = SecretServiceKeyring::connect(why);
    if (!keyring_) appLog(LogLevel::Warn, kTag, "no keyring: " + why);
}

CredentialStore::Backend CredentialStore::backend() {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    return keyring_ ? Backend::Keyring : Backend::File;
}

bool CredentialStore::writeFileLocked(const std::string& name, const std::string& secret) {
    if (!file_.write(name, secret)) {
        appLog(LogLevel::Error, kTag, "could not store " + name + " in " + file_.path());
        return false;
    }
    appLog(LogLevel::Warn, kTag,
           name + " is kept in " + file_.path() +
               " (readable only by you), since no keyring could take it");
    return true;
}

std::optional<std::string> CredentialStore::read(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    if (keyring_) {
        std::string secret;
        std::string error;
        switch (keyring_->read(name, secret, error)) {
            case SecretServiceKeyring::Result::Ok:
                return secret;
            case SecretServiceKeyring::Result::Failed:
                appLog(LogLevel::Warn, kTag, "keyring read of " + name + " failed: " + error);
                return file_.read(name);
            case SecretServiceKeyring::Result::Missing:
                break;
        }
        std::optional<std::string> left = file_.read(name);
        if (left && keyring_->write(name, *left, error)) {
            file_.remove(name);
            appLog(LogLevel::Info, kTag, name + " moved from " + file_.path() + " to the keyring");
        }
        return left;
    }
    return file_.read(name);
}

bool CredentialStore::write(const std::string& name, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    if (keyring_) {
        std::string error;
        if (keyring_->write(name, secret, error)) {
            if (!file_.remove(name))
                appLog(LogLevel::Warn, kTag,
                       "an old copy of " + name + " stays in " + file_.path());
            return true;
        }
        appLog(LogLevel::Warn, kTag, "keyring refused " + name + ": " + error);
    }
    return writeFileLocked(name, secret);
}

bool CredentialStore::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectLocked();
    bool gone = true;
    if (keyring_) {
        std::string error;
        if (!keyring_->remove(name, error)) {
            appLog(LogLevel::Warn, kTag, "keyring kept " + name + ": " + error);
            gone = false;
        }
    }
    return file_.remove(name) && gone;
}

}  // namespace vorlind
