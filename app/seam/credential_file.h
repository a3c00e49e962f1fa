#pragma once

#include <optional>
#include <string>

namespace vorlind {

// Secrets in a file only the user may read: a JSON object of name → secret in
// "credentials.json" in the configuration folder, created 0600 (and set back to 0600 on every
// write) and replaced atomically. The fallback where no keyring runs.
//
// Threads: one caller at a time (CredentialStore serialises them).
class CredentialFile {
public:
    static constexpr const char* kFileName = "credentials.json";

    explicit CredentialFile(std::string folder);

    const std::string& path() const { return path_; }
    std::optional<std::string> read(const std::string& name) const;
    bool write(const std::string& name, const std::string& secret);
    // True when the name is absent afterwards (also when it never was there).
    bool remove(const std::string& name);
    bool holds(const std::string& name) const { return read(name).has_value(); }

private:
    const std::string folder_;
    const std::string path_;
};

}  // namespace vorlind
