#pragma once

// A persistent map from keys to texts in one JSON file, standing in for the platform's user
// defaults where the visualizer keeps its calibration. Keys are only JSON member names, never
// parts of a path.
//
// Threads: load and save from any thread; one mutex orders them within the process.

#include <mutex>
#include <string>

namespace visualizer {

class KeyedTextStore {
public:
    // The visualizer's file in the user's configuration folder; empty when none is known.
    static std::string defaultPath();

    explicit KeyedTextStore(std::string path) : path_(std::move(path)) {}

    // True, with the text, when one is stored under the key.
    bool load(const std::string& key, std::string& text);
    // False when the file could not be written (the previous file stays).
    bool save(const std::string& key, const std::string& text);

private:
    std::mutex mutex_;
    std::string path_;
};

}  // namespace visualizer
