#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/seam/app_log.h"

namespace vtest {

// Collects the app's log lines (appLog) while it exists, from any thread; the logger is
// restored when it goes. Made and dropped while no other thread logs.
class LogCapture {
public:
    struct Line {
        vorlind::LogLevel level;
        std::string tag;
        std::string text;
    };

    LogCapture() {
        vorlind::setAppLogSink(
            [this](vorlind::LogLevel level, const std::string& tag, const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({level, tag, text});
            });
    }
    ~LogCapture() { vorlind::setAppLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The texts logged under `tag`, in order.
    std::vector<std::string> texts(const std::string& tag) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.tag == tag) out.push_back(l.text);
        }
        return out;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace vtest
