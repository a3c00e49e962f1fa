#pragma once

// Collects the engine's log lines, "I " / "W " / "E " before each by level.

#include <string>
#include <vector>

#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"

namespace presettest {

class RecordingLog : public visualizer::VizLogObserver {
public:
    void onVizLog(int level, const std::string& line) override {
        lines.push_back((level == 3 ? "E " : level == 2 ? "W " : "I ") + line);
    }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines) n += l == line ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines;
};

using RecordingRenderer = visualizer::RecordingRenderer;

}  // namespace presettest
