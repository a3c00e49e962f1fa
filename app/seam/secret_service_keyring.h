#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vorlind {

// Secrets in the desktop's keyring through libsecret (the Secret Service on the session
// bus): one item per name, under a schema of the app's own, in the default collection.
// A locked collection makes the keyring ask the user to unlock it.
//
// Threads: one caller at a time; every call is a blocking round trip on the bus.
class SecretServiceKeyring {
public:
    // A keyring when the session bus is reachable and a Secret Service runs on it or can be
    // started by it; null otherwise (no bus, no service). `why` says which.
    static std::unique_ptr<SecretServiceKeyring> connect(std::string& why);

    enum class Result { Ok, Missing, Failed };
    // Missing: no item of that name. Failed: the keyring refused or could not be reached
    // (`error` says why).
    Result read(const std::string& name, std::string& secret, std::string& error);
    bool write(const std::string& name, const std::string& secret, std::string& error);
    // True when no item of that name is left.
    bool remove(const std::string& name, std::string& error);

private:
    SecretServiceKeyring() = default;
};

}  // namespace vorlind
