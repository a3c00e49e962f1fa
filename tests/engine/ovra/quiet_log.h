#pragma once

#include <string>
#include <vector>

#include "engine/ovra/ovra_log.h"

namespace ovra {

// Keeps the transport's log lines from the test's output while it lives, for counting.
struct QuietLog {
    std::vector<std::string> lines;
    QuietLog() {
        set_log_hook([this](const char* l) { lines.emplace_back(l); });
    }
    ~QuietLog() { set_log_hook(nullptr); }
    int count(const std::string& f) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(f) != std::string::npos;
        return n;
    }
};

}  // namespace ovra
