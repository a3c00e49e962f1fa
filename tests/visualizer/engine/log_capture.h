#pragma once

// Collects the process log's lines ("tag: text") while alive.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"

namespace presettest {

class ProcessLogCapture {
public:
    ProcessLogCapture() {
        char pattern[] = "/tmp/vizlog-XXXXXX";
        dir_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        auto& logger = AudioLogger::getInstance();
        logger.setLogDirectory(dir_.c_str());
        logger.init();
        logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(m.tag) + ": " + m.text);
        });
    }
    ~ProcessLogCapture() {
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().setLogCallback(nullptr);
        std::error_code ignored;
        if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ignored);
    }
    // Every line so far (the writer is flushed first).
    std::vector<std::string> lines() {
        AudioLogger::getInstance().deinit();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Whether a line holding the fragment has arrived yet; the capture goes on.
    bool seen(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    int count(const std::string& fragment) {
        int n = 0;
        for (const std::string& line : lines()) n += line.find(fragment) != std::string::npos;
        return n;
    }

private:
    std::string dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace presettest
