#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"
#include "tests/support/temp_dir.h"

namespace vtest {

// Collects the log lines ("<tag>: <text>") written while it lives; lines() first drains
// the logger, whose writer thread delivers them.
class StateLogCapture {
public:
    StateLogCapture() {
        auto& logger = AudioLogger::getInstance();
        logger.setLogDirectory(dir_.path().c_str());
        logger.init();
        logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(m.tag) + ": " + m.text);
        });
    }
    ~StateLogCapture() {
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().setLogCallback(nullptr);
    }
    std::vector<std::string> lines() {
        // Draining stops the writer; starting it again keeps later lines captured.
        AudioLogger::getInstance().deinit();
        AudioLogger::getInstance().init();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& fragment) {
        const auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        }));
    }
    bool contains(const std::string& fragment) { return count(fragment) > 0; }

private:
    TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vtest
