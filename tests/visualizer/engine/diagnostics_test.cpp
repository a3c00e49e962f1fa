// Diagnostics: frame filters, the warp-mesh dump, surface and shader dumps, texture
// injection and the software wave layer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "engine/foundation/logger.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/frame_rig.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/diagnostics.h"

namespace {

using presettest::FrameRig;
using presettest::ScopedEnv;

std::string tempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vizdiag-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir != nullptr ? dir : "/tmp";
}

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed text
// comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Diagnostics, EnvironmentSwitchesAndFrameFilters) {
    struct Switch {
        const char* value;
        bool on;
    };
    // Only an unset variable, an empty value and exactly "0" mean off. Other text turns the switch
    // on, even "false" and "00".
    for (const Switch s : {Switch{"", false}, Switch{"0", false}, Switch{"1", true},
                           Switch{"0x", true}, Switch{"false", true}, Switch{"00", true}}) {
        ScopedEnv env("VIZ_TEST_SWITCH", s.value);
        EXPECT_EQ(visualizer::milkdropEnvEnabled("VIZ_TEST_SWITCH"), s.on) << s.value;
    }
    ::unsetenv("VIZ_TEST_SWITCH");
    EXPECT_FALSE(visualizer::milkdropEnvEnabled("VIZ_TEST_SWITCH"));

    struct Filter {
        const char* filter;
        unsigned frame;
        bool match;
    };
    // Ranges may be written backwards and include both ends, so "10-5" covers 5 to 10. Items are
    // split at commas or semicolons, and empty ones are passed over. A null or empty filter
    // matches each frame. Text that is no number does not count as frame 0, and a bad item keeps
    // the ones after it from matching: "3, x, 7" does not match 7.
    const Filter cases[] = {{"10-5; 20", 5, true},  {"10-5; 20", 10, true}, {"10-5; 20", 11, false},
                            {"10-5; 20", 20, true}, {"abc", 0, false},      {nullptr, 123, true},
                            {"", 9, true},          {"3,,;7", 7, true},     {"3, x, 7", 7, false}};
    for (const Filter& c : cases) {
        EXPECT_EQ(visualizer::frameFilterMatches(c.filter, c.frame), c.match)
            << (c.filter ? c.filter : "(null)") << " " << c.frame;
    }
}

TEST(Diagnostics, WarpMeshDumpSamplesAndExtraPoints) {
    const std::string dir = tempDir();
    const std::string path = dir + "/mesh.txt";
    visualizer::PresetState state;
    visualizer::buildMeshGrid(49, 37, state);
    // Three extra points: one inside the mesh, one outside it, and one written with a colon
    // instead of a comma.
    ScopedEnv points("MD_DUMP_WARP_MESH_POINTS", "3,4;100,100;5:6");
    visualizer::dumpWarpMeshIfRequested(path.c_str(), state.meshVertices, 49, 37, 1);
    visualizer::dumpWarpMeshIfRequested(path.c_str(), state.meshVertices, 49, 37, 2);
    // The first two calls are written to the same file one after the other; this third one must
    // add nothing.
    visualizer::dumpWarpMeshIfRequested(path.c_str(), state.meshVertices, 49, 37, 3);
    const std::string text = readAll(path);
    EXPECT_EQ(text.rfind("frame=1 mesh=49x37\ntl i=0 j=0 x=0.000000000 y=1.000000000", 0), 0u)
        << text;
    // The named samples sit at the corners and middles of the grid. With 49 columns and 37 rows,
    // the last indices are 48 and 36 and the middle ones 24 and 18.
    EXPECT_NE(text.find("tc i=24 j=0 "), std::string::npos);
    EXPECT_NE(text.find("ml i=0 j=18 "), std::string::npos);
    EXPECT_NE(text.find("br i=48 j=36 "), std::string::npos);
    EXPECT_NE(text.find("extra0 i=3 j=4 "), std::string::npos);
    // The point outside the mesh is left out but keeps its number, so the next one is extra2 and
    // not extra1.
    EXPECT_EQ(text.find("extra1"), std::string::npos);
    EXPECT_NE(text.find("extra2 i=5 j=6 "), std::string::npos);
    EXPECT_NE(text.find("frame=2 "), std::string::npos);
    EXPECT_EQ(text.find("frame=3 "), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Diagnostics, SurfaceAndShaderDumpNames) {
    const std::string dir = tempDir();
    visualizer::RecordingRenderer renderer;
    ScopedEnv surfaces("MILKDROP_DUMP_SURFACE_DIR", dir.c_str());
    // The file name is the frame number padded to four digits plus the label; a longer number such
    // as 12345 is kept whole.
    visualizer::dumpMilkDropTextureIfRequested(&renderer, 7, "warp", 3);
    visualizer::dumpMilkDropTextureIfRequested(&renderer, 12345, "warp", 3);
    // Texture 0 stands for no texture and must not be dumped.
    visualizer::dumpMilkDropTextureIfRequested(&renderer, 8, "warp", 0);
    {
        // With a frame filter set, frame 8 is passed over and frame 9 is dumped. That makes three
        // dumps in all, with the two before it.
        ScopedEnv frames("MILKDROP_DUMP_SURFACE_FRAME", "1, 9");
        visualizer::dumpMilkDropTextureIfRequested(&renderer, 8, "blur0", 3);
        visualizer::dumpMilkDropTextureIfRequested(&renderer, 9, "blur0", 3);
    }
    EXPECT_EQ(renderer.count("dumpTexturePNG("), 3);
    EXPECT_EQ(renderer.count("dumpTexturePNG(3," + dir + "/0007-warp.png)"), 1);
    EXPECT_EQ(renderer.count("dumpTexturePNG(3," + dir + "/12345-warp.png)"), 1);
    EXPECT_EQ(renderer.count("dumpTexturePNG(3," + dir + "/0009-blur0.png)"), 1);

    // The test does not create this folder, so the dump has to do it.
    ScopedEnv shaders("MILKDROP_DUMP_TRANSLATED_SHADER_DIR", (dir + "/shaders").c_str());
    visualizer::dumpTranslatedShaderIfRequested("first", true, visualizer::ShaderLanguage::MSL);
    // Shader dumps have one fixed name per kind, so a later one replaces the earlier. The flag
    // chooses between warp and comp, and the language sets the file extension.
    visualizer::dumpTranslatedShaderIfRequested("second", true, visualizer::ShaderLanguage::MSL);
    visualizer::dumpTranslatedShaderIfRequested("comp", false, visualizer::ShaderLanguage::GLSL);
    EXPECT_EQ(readAll(dir + "/shaders/warp.msl"), "second");
    EXPECT_EQ(readAll(dir + "/shaders/comp.glsl"), "comp");
    std::filesystem::remove_all(dir);
}

TEST(Diagnostics, TextureInjectionMessages) {
    FrameRig rig;
    presettest::RecordingLog log;
    visualizer::MilkDropEngine engine({&rig.renderer, &log});
    ASSERT_TRUE(engine.init(8, 8));
    {
        // Both variables are limited to this block, so the valid frame number set after it starts
        // from a clean environment.
        ScopedEnv frame("MILKDROP_INJECT_FRAME_BEFORE_SWAP_FRAME", "abc");
        ScopedEnv file("MILKDROP_INJECT_FRAME_BEFORE_SWAP_FILE", "/nonexistent.png");
        engineView(engine).injectAt(visualizer::FrameTaps::Point::FrameBeforeSwap);
        engineView(engine).injectAt(visualizer::FrameTaps::Point::FrameBeforeSwap);
    }
    // The warning is not held back after the first time: two calls give two lines.
    EXPECT_EQ(log.count("W Ignoring frame-before-swap: invalid "
                        "MILKDROP_INJECT_FRAME_BEFORE_SWAP_FRAME='abc'"),
              2);
    // The engine has drawn nothing yet, so its frame count is 0 and this injection is due. It gets
    // as far as loading the file and fails there.
    ScopedEnv frame("MILKDROP_INJECT_FRAME_BEFORE_SWAP_FRAME", "0");
    ScopedEnv file("MILKDROP_INJECT_FRAME_BEFORE_SWAP_FILE", "/nonexistent.png");
    engineView(engine).injectAt(visualizer::FrameTaps::Point::FrameBeforeSwap);
    EXPECT_EQ(log.count("E Failed to inject frame-before-swap at frame 0: could not load "
                        "'/nonexistent.png'"),
              1);
    engineView(engine).frameCount() = 1;
    engineView(engine).injectAt(visualizer::FrameTaps::Point::FrameBeforeSwap);
    // Two warnings and one error. At frame 1 the injection is not due, so the missing file is not
    // reported again.
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST(SoftwareWaveLayer, RefusalsSaturationAndBounds) {
    FrameRig rig(16, 8);
    auto& e = rig.engine;
    const visualizer::Vertex one[1] = {{0.5f, 0.5f, 0, 0, 1, 1, 1, 1}};
    // False is returned only when there is no line to draw: a null pointer or fewer than two
    // points.
    EXPECT_FALSE(engineView(e).renderSoftwareAdditiveWaveLayer(nullptr, 2));
    EXPECT_FALSE(engineView(e).renderSoftwareAdditiveWaveLayer(one, 1));
    // Outside the target, transparent, non-finite or huge: handled, nothing drawn.
    const float inf = INFINITY;
    const visualizer::Vertex outside[2] = {{2, 2, 0, 0, 1, 1, 1, 1}, {3, 2, 0, 0, 1, 1, 1, 1}};
    const visualizer::Vertex clear[2] = {{0.1f, 0.5f, 0, 0, 1, 1, 1, 0.003f},
                                         {0.9f, 0.5f, 0, 0, 1, 1, 1, 0.003f}};
    const visualizer::Vertex wild[3] = {{0.1f, 0.5f, 0, 0, 1, 1, 1, 1},
                                        {inf, 0.5f, 0, 0, 1, 1, 1, 1},
                                        {1e9f, -1e9f, 0, 0, 1, 1, 1, 1}};
    for (const visualizer::Vertex* pts : {outside, clear}) {
        // Taken anew for each input, because true means only that the call was handled; the
        // unchanged count shows that nothing was drawn.
        const int draws = rig.renderer.count("drawMesh(");
        EXPECT_TRUE(engineView(e).renderSoftwareAdditiveWaveLayer(pts, 2));
        EXPECT_EQ(rig.renderer.count("drawMesh("), draws);
    }
    // Infinite and very large coordinates must neither hang the rasteriser nor lead it to write
    // outside its buffers.
    EXPECT_TRUE(engineView(e).renderSoftwareAdditiveWaveLayer(wild, 3));
    // A polyline that doubles back saturates at 1 per channel.
    const visualizer::Vertex back[3] = {{0.0f, 0.5f, 0, 0, 0.6f, 0, 0, 1},
                                        {0.99f, 0.5f, 0, 0, 0.6f, 0, 0, 1},
                                        {0.0f, 0.5f, 0, 0, 0.6f, 0, 0, 1}};
    EXPECT_TRUE(engineView(e).renderSoftwareAdditiveWaveLayer(back, 3));
    // Row 4, column 8 of the 16 by 8 target, as y = 0.5 * 8 = 4. The accumulation buffer holds
    // three floats per pixel.
    const std::size_t pixel = (4 * 16 + 8) * 3;
    // The line crosses this pixel on the way out and on the way back, so 0.6 + 0.6 = 1.2 is held
    // at 1.
    EXPECT_EQ(engineView(e).softwareWaveAccum()[pixel], 1.0f);
    // The converted image has four bytes per pixel, and offset 3 is the alpha.
    EXPECT_EQ(engineView(e).softwareWavePixels()[(4 * 16 + 8) * 4 + 3], 255);
    EXPECT_NE(engineView(e).softwareWaveTexture(), 0u);
    // Four layers were accepted in this test, but the blend mode was set for one of them only.
    EXPECT_EQ(rig.renderer.count("setBlendMode(2)"), 1);
}

// Each call of the log bridge is one line of the process log, tag "Viz", at the level it
// maps to; a long text is cut, not split.
TEST(Diagnostics, LogBridgeWritesEachLineOnceAtItsLevel) {
    struct Line {
        AudioLogger::LogLevel level;
        // Held as copies, because the message is only passed by reference for the length of the
        // callback.
        std::string tag, text;
    };
    vtest::TempDir dir;
    // Guards the list, since the logger's writer may run the callback on another thread.
    std::mutex mutex;
    std::vector<Line> lines;
    auto& logger = AudioLogger::getInstance();
    logger.setLogDirectory(dir.path().c_str());
    logger.init();
    logger.setLogCallback([&](const AudioLogger::LogMessage& m) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({m.level, m.tag, m.text});
    });
    struct Row {
        int level;
        AudioLogger::LogLevel logged;
    };
    // Levels 2 and 3 become warning and error. The rest, including the unknown 7, are logged as
    // information.
    const Row rows[] = {{0, AudioLogger::LogLevel::Info},
                        {1, AudioLogger::LogLevel::Info},
                        {2, AudioLogger::LogLevel::Warn},
                        {3, AudioLogger::LogLevel::Error},
                        {7, AudioLogger::LogLevel::Info}};
    for (const Row& row : rows) visualizer::viz_log_bridge(row.level, "bridge line %d", row.level);
    const std::string longText(2000, 'x');
    visualizer::viz_log_bridge(1, "%s", longText.c_str());
    logger.deinit();  // the writer has handed on every line
    // The callback refers to local variables, while the logger is shared by the whole process, so
    // it must be removed before the test returns.
    logger.setLogCallback(nullptr);

    std::lock_guard<std::mutex> lock(mutex);
    // One line for each row plus one for the long text: had that been split, there would be more.
    // This stops the test before the indexing below could run past the end.
    ASSERT_EQ(lines.size(), std::size(rows) + 1);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].level);
        EXPECT_EQ(lines[i].tag, "Viz");
        EXPECT_EQ(lines[i].text, "bridge line " + std::to_string(rows[i].level));
        EXPECT_EQ(lines[i].level, rows[i].logged);
    }
    // The logger keeps the first 255 characters of a line.
    EXPECT_EQ(lines.back().text, std::string(255, 'x'));
}

}  // namespace
