// The watch on the preset on screen's own shaders, over the recording renderer: the frames it
// reads back decide when a preset is given up.

#include "visualizer/engine/shader_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "visualizer/engine/recording_renderer.h"
#include "visualizer/engine/switch_rules.h"

namespace {

using namespace visualizer;

// One finished frame: how long its timed draws took, and whether they were the preset on
// screen's (else another preset's, one that has left the screen since).
struct Frame {
    float ms;
    bool onScreen = true;
};

TEST(ShaderWatch, SlowFramesInARowGiveThePresetUp) {
    constexpr float kSlow = kSlowShaderFrameMs;
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        int givenUpAfter;  // index of the frame whose read gives it up; -1: never
        int loggedMs;
    };
    const Case cases[] = {
        {"three slow frames", {{kSlow}, {kSlow}, {kSlow}}, 2, static_cast<int>(kSlow)},
        {"the least of the run is named", {{900.0f}, {700.0f}, {800.0f}}, 2, 700},
        {"a fast frame starts the count again",
         {{900.0f}, {900.0f}, {5.0f}, {900.0f}, {900.0f}},
         -1,
         0},
        {"just under the limit", {{kSlow - 1.0f}, {kSlow - 1.0f}, {kSlow - 1.0f}}, -1, 0},
        {"another preset's frames count for none",
         {{900.0f}, {900.0f, false}, {5.0f, false}, {900.0f}, {900.0f}},
         4,
         900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        ShaderWatch watch([&](int level, const std::string& line) {
            lines.push_back(std::to_string(level) + " " + line);
        });
        RecordingRenderer renderer;
        PresetState onScreen;
        onScreen.preset.name = "B";
        PresetState gone;
        int givenUpAfter = -1;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            renderer.beginFrame();
            watch.timeDraw(c.frames[i].onScreen ? onScreen : gone, renderer);
            renderer.timedDrawsMs = c.frames[i].ms;
            renderer.endFrame();
            if (watch.slowFramesGiveUp(onScreen, renderer)) {
                EXPECT_EQ(givenUpAfter, -1) << "given up once";
                givenUpAfter = static_cast<int>(i);
                onScreen.givenUp = true;  // as the engine gives it up
            }
        }
        EXPECT_NE(gone.shaderWatchTag, onScreen.shaderWatchTag);
        EXPECT_EQ(givenUpAfter, c.givenUpAfter);
        if (c.givenUpAfter < 0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"2 Preset 'B' given up: its shaders took " +
                                                   std::to_string(c.loggedMs) +
                                                   " ms a frame in 3 frames"}));
        // Given up: its later frames, however slow, count for none.
        for (int frame = 0; frame < 3; ++frame) {
            renderer.beginFrame();
            watch.timeDraw(onScreen, renderer);
            renderer.timedDrawsMs = 20000.0f;
            renderer.endFrame();
            EXPECT_FALSE(watch.slowFramesGiveUp(onScreen, renderer));
        }
        EXPECT_EQ(lines.size(), 1u);
    }
}

}  // namespace
