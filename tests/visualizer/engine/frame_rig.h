#pragma once

// An engine over the recording renderer in the reproducible mode (fixed 1/60 s step,
// classic random generator), with a preset loaded from text, and the golden-file check of
// the renderer's call log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/presets/preset_parser.h"

namespace presettest {

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

struct FrameRig {
    visualizer::RecordingRenderer renderer;
    visualizer::MilkDropEngine engine{{&renderer, nullptr}};

    explicit FrameRig(uint32_t width = 64, uint32_t height = 48) {
        EXPECT_TRUE(engine.init(width, height));
        engine.setFixedTimestep(1.0 / 60.0);
        engine.resetForTest(0);
    }

    // Parses the text into the current state and sets it up as an activated preset.
    void load(const std::string& text) {
        visualizer::PresetState& s = engineView(engine).current();
        s = visualizer::PresetState{};
        visualizer::PresetParser::parseString(text, s.preset);
        s.preset.path = "/p/rig.milk";
        s.builtWidth = engineView(engine).renderWidth();
        s.builtHeight = engineView(engine).renderHeight();
        engineView(engine).mesh().fitPreset(s.preset);
        engineView(engine).mesh().build(s);
        engine.setupExpressionContexts(s);
        engineView(engine).hasActivePreset() = true;
    }

    // The calls of one frame.
    std::vector<std::string> frame() {
        const std::size_t from = renderer.calls.size();
        engine.renderFrame();
        return {renderer.calls.begin() + static_cast<std::ptrdiff_t>(from), renderer.calls.end()};
    }
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Compares with tests/visualizer/engine/golden/<name>.txt; VORLIND_UPDATE_GOLDENS=1
// rewrites the file instead.
inline void expectGolden(const std::string& name, const std::vector<std::string>& lines) {
    const char* root = std::getenv("VORLIND_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    const std::string path = std::string(root) + "/tests/visualizer/engine/golden/" + name + ".txt";
    const std::string actual = joined(lines);
    if (const char* update = std::getenv("VORLIND_UPDATE_GOLDENS"); update && *update == '1') {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << path;
}

}  // namespace presettest
