#pragma once

#include <string>
#include <vector>

#include "engine/ovra/ovra_log.h"
#include "engine/ovra/render_log.h"

namespace ovra {

// Keeps the transport's log lines from the test's output while it lives, for counting; the
// render thread's lines are written out before each count, as the receive thread would.
struct QuietLog {
    std::vector<std::string> lines;
    QuietLog() {
        drain_render_log();  // an earlier test's lines are not this one's
        set_log_hook([this](const char* l) { lines.emplace_back(l); });
    }
    ~QuietLog() { set_log_hook(nullptr); }
    int count(const std::string& f) {
        drain_render_log();
        int n = 0;
        for (const auto& l : lines) n += l.find(f) != std::string::npos;
        return n;
    }
};

}  // namespace ovra
