#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct _GCancellable GCancellable;

namespace vorlind {

// Secrets in the desktop's keyring through libsecret (the Secret Service on the session
// bus): one item per name, under a schema of the app's own, in the default collection.
// A locked collection makes the keyring ask the user to unlock it, a missing one to make it;
// the call waits for the answer (or for `cancellable`, which takes the prompt away).
//
// Threads: one caller at a time; every call is a blocking round trip on the bus.
class SecretServiceKeyring {
public:
    // A keyring when the session bus is reachable and a Secret Service runs on it or can be
    // started by it; null otherwise (no bus, no service). `why` says which.
    static std::unique_ptr<SecretServiceKeyring> connect(std::string& why);

    enum class Result { Ok, Missing, Failed };
    // Missing: no item of that name. Failed: the keyring refused, could not be reached or
    // its prompt was dismissed (`error` says which).
    Result read(const std::string& name, std::string& secret, std::string& error,
                GCancellable* cancellable);
    bool write(const std::string& name, const std::string& secret, std::string& error,
               GCancellable* cancellable);
    // True when no item of that name is left.
    bool remove(const std::string& name, std::string& error, GCancellable* cancellable);

private:
    SecretServiceKeyring() = default;
};

}  // namespace vorlind
