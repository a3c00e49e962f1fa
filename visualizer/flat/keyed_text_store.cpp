/*
 * Each load and save reads the whole JSON file again under the mutex, so no copy is kept in memory
 * between calls. A save changes one member of the object it has just read, which keeps the other
 * keys, and writes the whole object back. An empty path makes both calls return false.
 */
#include "visualizer/flat/keyed_text_store.h"

#include <nlohmann/json.hpp>

#include "engine/foundation/file_util.h"
#include "engine/foundation/preferences_dir.h"

namespace visualizer {

namespace {

nlohmann::json readObject(const std::string& path) {
    const std::string text = player::readFileContents(path);
    // With exceptions off, malformed or empty text parses to a discarded value, which is not an
    // object, so it reads as an empty store.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    return object.is_object() ? object : nlohmann::json::object();
}

}  // namespace

std::string KeyedTextStore::defaultPath() {
    const std::string dir = player::defaultConfigDir("vorlind");
    return dir.empty() ? std::string() : dir + "/visualizer-defaults.json";
}

bool KeyedTextStore::load(const std::string& key, std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return false;
    const nlohmann::json object = readObject(path_);
    const auto it = object.find(key);
    // A member of another type counts as absent, and the caller's text stays untouched.
    if (it == object.end() || !it->is_string()) return false;
    text = it->get<std::string>();
    return true;
}

bool KeyedTextStore::save(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return false;
    nlohmann::json object = readObject(path_);
    object[key] = text;
    const std::string slash = path_.substr(0, path_.rfind('/'));
    if (!slash.empty() && !player::mkdirRecursive(slash)) return false;
    // Invalid UTF-8 in a key or text is replaced rather than thrown over.
    const std::string out = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return player::atomicWriteFile(
        path_, [&out](FILE* f) { return std::fwrite(out.data(), 1, out.size(), f) == out.size(); });
}

}  // namespace visualizer
