/*
 * Keeps named secrets together in one JSON file. A change reads the whole object, alters one entry
 * and replaces the file, which is why calls must not overlap. With an empty folder name the path
 * is empty too: reads find nothing, writes fail and removals succeed.
 */
#include "app/seam/credential_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"

namespace vorlind {
namespace {

// Empty text, broken JSON and JSON that is not an object all become an empty object, so a write()
// that follows starts the file afresh with just its own entry.
nlohmann::json readObject(const std::string& path) {
    const std::string text = player::readFileContents(path);
    if (text.empty()) return nlohmann::json::object();
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

bool writeObject(const std::string& path, const nlohmann::json& doc) {
    const std::string text = doc.dump(2);
    // The callback reports a short fwrite as a failure, so that atomicWriteFile learns of it.
    return player::atomicWriteFile(
        path,
        [&text](FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
        player::FileAccess::OwnerOnly);
}

}  // namespace

CredentialFile::CredentialFile(std::string folder)
    : folder_(std::move(folder)),
      path_(folder_.empty() ? std::string() : folder_ + "/" + kFileName) {}

std::optional<std::string> CredentialFile::read(const std::string& name) const {
    if (path_.empty()) return std::nullopt;
    const nlohmann::json doc = readObject(path_);
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool CredentialFile::write(const std::string& name, const std::string& secret) {
    if (path_.empty() || !player::makePrivateFolder(folder_)) return false;
    nlohmann::json doc = readObject(path_);
    doc[name] = secret;
    return writeObject(path_, doc);
}

bool CredentialFile::remove(const std::string& name) {
    if (path_.empty()) return true;
    nlohmann::json doc = readObject(path_);
    if (!doc.contains(name)) return true;
    doc.erase(name);
    // The last secret gone, the file goes too.
    if (doc.empty()) return ::unlink(path_.c_str()) == 0;
    return writeObject(path_, doc);
}

}  // namespace vorlind
