// Hostile preset folders through the flat interface on a host's EGL context: runaway
// equations, a FIFO with a preset's name, link loops, ten thousand presets and a shader that
// loops forever. The host keeps pumping frames throughout; every frame returns within the
// frame bound, the engine keeps rendering, and the log says what was given up or skipped.
//
// The bound is checked on the processor time of the calling thread, which is what the
// equations' work budget bounds: it does not grow when other processes load the machine,
// while wall time on a loaded two-core runner does. Wall time is checked only against a
// generous limit that catches a hang.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/poll.h"
#include "tests/visualizer/engine/log_capture.h"
#include "tests/visualizer/flat/flat_gl_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr double kFrameCpuMs = 100.0;
constexpr double kFrameWallLimitMs = 5000.0;
// A frame in which a preset first draws with shaders of its own has the GL driver compile
// them on the calling thread: from scratch, with the driver's disk cache cold, llvmpipe took
// 0.25-1.4 s of processor time here for the shaders below, whatever the preset does. Such a
// frame is held to this limit, which catches a hang.
constexpr double kCompilingFrameWallLimitMs = 60000.0;
constexpr int kMostWarmUpFrames = 1000;

const char* const kCalm = "[preset00]\nzoom=1.01\nwarp=0.3\nnWaveMode=5\nfWaveAlpha=1.0\n";

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The processor time of the software rasteriser's threads (llvmpipe's), which run the
// shaders of a draw while the calling thread waits for them.
double rasterizerCpuMs() {
    double ms = 0.0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind("llvmpipe", 0) != 0) continue;
        std::ifstream times(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (times >> ns) ms += static_cast<double>(ns) / 1e6;
    }
    return ms;
}

// A folder whose first preset, "A Calm", is shown and drawn before the test proper until its
// frames settle: the first frames, in which the GL driver compiles the engine's built-in
// shaders on the calling thread, are not timed. Every frame after them is.
class HostilePresets : public testing::Test {
protected:
    void SetUp() override {
        if (!host.open()) GTEST_SKIP() << "no EGL context on this machine";
        fs::create_directories(host.folder());
    }
    void TearDown() override {
        std::printf("%d timed frames, the slowest %.1f ms of processor time, %.1f ms wall\n",
                    frames_, worstCpuMs_, worstWallMs_);
        if (compilingFrames_ > 0) {
            std::printf("%d frames in which a preset came on screen with its shaders\n",
                        compilingFrames_);
        }
    }

    // The visualizer on the folder with "A Calm" and these presets added, "A Calm" shown.
    void start(const vtest::FlatGlHost::PresetFiles& files, bool lookahead = true) {
        vtest::FlatGlHost::PresetFiles all = {{"A Calm.milk", kCalm}};
        all.insert(all.end(), files.begin(), files.end());
        ASSERT_TRUE(host.create(all));
        visualizer_set_lookahead_enabled(host.viz(), lookahead);
        ASSERT_TRUE(vtest::eventually([&] {
            host.frame();
            return std::string(visualizer_get_active_preset_name(host.viz())) == "A Calm";
        }));
        // Settled once five frames in a row take under a fifth of the bound.
        int settled = 0;
        for (int i = 0; i < kMostWarmUpFrames && settled < 5; ++i) {
            const double cpu = threadCpuMs();
            host.frame();
            settled = threadCpuMs() - cpu < kFrameCpuMs / 5 ? settled + 1 : 0;
        }
        ASSERT_EQ(settled, 5) << "calm frames never settled";
        timed_ = true;
    }

    // One frame the host's way, timed once the warm-up is over. With `presetsCompile_`, a
    // frame in which another preset came on screen is one that compiled its shaders.
    void frame() {
        const std::string before = visualizer_get_active_preset_name(host.viz());
        const double rasterizer = countsRasterizer_ ? rasterizerCpuMs() : 0.0;
        const double cpu = threadCpuMs();
        const auto wall = std::chrono::steady_clock::now();
        host.frame();
        double cpuMs = threadCpuMs() - cpu;
        if (countsRasterizer_) cpuMs += rasterizerCpuMs() - rasterizer;
        const std::chrono::duration<double, std::milli> wallTook =
            std::chrono::steady_clock::now() - wall;
        if (!timed_) return;
        if (presetsCompile_ && before != visualizer_get_active_preset_name(host.viz())) {
            ++compilingFrames_;
            EXPECT_LT(wallTook.count(), kCompilingFrameWallLimitMs) << "frame " << frames_ + 1;
            return;
        }
        ++frames_;
        worstCpuMs_ = std::max(worstCpuMs_, cpuMs);
        worstWallMs_ = std::max(worstWallMs_, wallTook.count());
        EXPECT_LT(cpuMs, kFrameCpuMs) << "frame " << frames_;
        EXPECT_LT(wallTook.count(), kFrameWallLimitMs) << "frame " << frames_;
    }

    // Frames until the named preset is on screen.
    [[nodiscard]] bool framesUntilShown(const std::string& name) {
        return vtest::eventually([&] {
            frame();
            return name == visualizer_get_active_preset_name(host.viz());
        });
    }

    // The engine keeps drawing: the picture changes from frame to frame and is not black.
    void expectRendering() {
        for (int i = 0; i < 5; ++i) frame();
        const std::vector<uint8_t> before = host.read();
        for (int i = 0; i < 10; ++i) frame();
        const std::vector<uint8_t> after = host.read();
        EXPECT_NE(before, after) << "the picture moves";
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](uint8_t v) { return v > 16; }))
            << "the picture is not black";
    }

    // A runaway preset after "A Calm" and a calm one after it: the runaway is shown, given up
    // after a few frames with one line, and the deck moves on to the next preset.
    void expectGivenUp(const std::string& name, const std::string& code) {
        start({{name + ".milk", "[preset00]\n" + code}, {"C Calm.milk", kCalm}});
        visualizer_next_preset(host.viz());
        ASSERT_TRUE(framesUntilShown(name));
        ASSERT_TRUE(framesUntilShown("C Calm"));
        expectRendering();
        EXPECT_EQ(log.count("Viz: Preset '" + name +
                            "' given up: its equations ran out of a frame's work in 3 frames"),
                  1);
    }

    bool presetsCompile_ = false;
    // The frame's processor time is also the rasteriser's, which draws the shaders.
    bool countsRasterizer_ = false;
    // Read once, at a test's end: reading ends the capture.
    presettest::ProcessLogCapture log;
    vtest::FlatGlHost host;

private:
    bool timed_ = false;
    int frames_ = 0;
    int compilingFrames_ = 0;
    double worstCpuMs_ = 0.0;
    double worstWallMs_ = 0.0;
};

TEST_F(HostilePresets, NestedLoopsPerFrameAreGivenUp) {
    expectGivenUp("B Nested Loops", "per_frame_1=loop(1048576, loop(1048576, x = x + 1));\n");
}

TEST_F(HostilePresets, ALoopPerVertexIsGivenUp) {
    expectGivenUp("B Sine Pixels", "per_pixel_1=loop(100000, y = y + sin(y));\n");
}

// A FIFO named like a preset, there at the scan or put in a preset's place afterwards: it is
// skipped with a line and never opened in a way that waits for a writer. (The look-ahead is
// off so that the step itself meets the swapped file.)
TEST_F(HostilePresets, AFifoNeverBlocks) {
    const std::string pipe = host.folder() + "/B Pipe.milk";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    start({{"C Later.milk", kCalm}, {"D Last.milk", kCalm}}, false);
    EXPECT_EQ(visualizer_get_preset_count(host.viz()), 3);

    EXPECT_FALSE(visualizer_load_preset(host.viz(), pipe.c_str()));
    const std::string later = host.folder() + "/C Later.milk";
    ASSERT_TRUE(fs::remove(later));
    ASSERT_EQ(::mkfifo(later.c_str(), 0644), 0);
    visualizer_next_preset(host.viz());
    ASSERT_TRUE(framesUntilShown("D Last")) << "the deck steps past it";
    visualizer_previous_preset(host.viz());
    ASSERT_TRUE(framesUntilShown("A Calm")) << "and past it going back";
    expectRendering();
    EXPECT_EQ(log.count("Presets: preset folder entry 'B Pipe.milk' skipped: not a regular file"),
              1);
    EXPECT_EQ(log.count("Presets: preset '" + pipe + "' is not a regular file; not read"), 1);
    EXPECT_EQ(log.count("Presets: preset '" + later + "' is not a regular file; not read"), 1)
        << "skipped once: the deck leaves it out after that";
}

// Links that lead back to themselves are skipped at the scan with a line each.
TEST_F(HostilePresets, SymlinkLoopsAreSkipped) {
    const fs::path folder = host.folder();
    fs::create_symlink(folder / "B Loop 2.milk", folder / "B Loop 1.milk");
    fs::create_symlink(folder / "B Loop 1.milk", folder / "B Loop 2.milk");
    fs::create_symlink(folder / "B Self.milk", folder / "B Self.milk");
    start({{"C Calm.milk", kCalm}});
    EXPECT_EQ(visualizer_get_preset_count(host.viz()), 2);
    visualizer_next_preset(host.viz());
    ASSERT_TRUE(framesUntilShown("C Calm"));
    visualizer_next_preset(host.viz());
    ASSERT_TRUE(framesUntilShown("A Calm"));
    expectRendering();
    for (const char* entry : {"B Loop 1.milk", "B Loop 2.milk", "B Self.milk"}) {
        EXPECT_EQ(log.count(std::string("Presets: preset folder entry '") + entry +
                            "' skipped: the link does not resolve"),
                  1)
            << entry;
    }
}

// A folder of ten thousand presets: scanned, stepped through, and every frame as short.
TEST_F(HostilePresets, TenThousandPresets) {
    constexpr int kPresets = 10000;
    for (int i = 0; i < kPresets; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/P%05d.milk", i);
        std::ofstream(host.folder() + name)
            << "[preset00]\nzoom=1.0" << i % 10 << "\nnWaveMode=5"
            << "\nper_frame_1=rot = 0.01 * sin(time + " << i << ");\n";
    }
    const auto scanStart = std::chrono::steady_clock::now();
    start({});
    const std::chrono::duration<double, std::milli> scan =
        std::chrono::steady_clock::now() - scanStart;
    std::printf("scan of %d presets and the first preset: %.0f ms\n", kPresets + 1, scan.count());
    EXPECT_EQ(visualizer_get_preset_count(host.viz()), kPresets + 1);
    for (const char* next : {"P00000", "P00001", "P00002"}) {
        visualizer_next_preset(host.viz());
        ASSERT_TRUE(framesUntilShown(next));
    }
    visualizer_previous_preset(host.viz());
    ASSERT_TRUE(framesUntilShown("P00001"));
    ASSERT_TRUE(visualizer_load_preset_at(host.viz(), kPresets));
    ASSERT_TRUE(framesUntilShown("P09999"));
    expectRendering();
}

// Emitted shader loops carry a hard bound per pixel, which a shader that would loop forever
// spends in every pixel: seconds a frame on a software rasteriser. Before a preset first
// draws, its loops are tried on a few pixels: there the endless ones run out of the bound
// (a warp shader's, then a composite shader's, then one that runs away only with the value
// its equations give it, which the trial made as it was built does not see), and each
// preset is given up with a line in the frame it came on screen in, so no frame draws with
// its shaders. The last preset's loops end within the bound: it passes the trial and draws
// with its own shader, after the programs of those given up have been deleted. Every frame
// is within the frame bound but those in which a preset came on screen, where the driver
// compiles its shaders. (A shader that is slow within the bound is left to the GPU watch,
// which the engine's switching tests cover.)
TEST_F(HostilePresets, ShadersThatLoopForeverAreGivenUp) {
    const std::string endless =
        "`shader_body\n_2=`{\n_3=`  float3 acc = 0;\n_4=`  float k = 1;\n"
        "_5=`  while (k > 0) { acc += tex2D(sampler_main, uv * k).xyz; k += 1; }\n"
        "_6=`  for (int i = 0; i < 1000000000; i++) { acc += 0.000001; }\n"
        "_7=`  ret = acc * 0.001;\n_8=`}\n";
    // Each line of the shader text under the key's prefix.
    const auto shader = [&](const std::string& key) {
        std::string text = key + "_1=" + endless;
        for (std::size_t at = text.find("\n_"); at != std::string::npos;
             at = text.find("\n_", at + 1)) {
            text.insert(at + 1, key);
        }
        return text;
    };
    start({{"B Endless Warp.milk", "[preset00]\nzoom=1.0\n" + shader("warp")},
           {"C Endless Composite.milk", "[preset00]\nzoom=1.0\n" + shader("comp")},
           {"CC Endless By Its Inputs.milk",
            "[preset00]\nzoom=1.0\nper_frame_1=q1 = 1;\n"
            "comp_1=`shader_body\ncomp_2=`{\ncomp_3=`  float3 acc = 0;\n"
            "comp_4=`  while (q1 > 0) { acc += 0.000001; }\n"
            "comp_5=`  ret = acc * 0.001 + tex2D(sampler_main, uv).xyz;\ncomp_6=`}\n"},
           {"D Bounded Loops.milk",
            std::string(kCalm) +
                "warp_1=`shader_body\nwarp_2=`{\nwarp_3=`  float3 acc = 0;\n"
                "warp_4=`  for (int i = 0; i < 8; i++) {\n"
                "warp_5=`    for (int j = 0; j < 8; j++)\n"
                "warp_6=`      acc += tex2D(sampler_main, uv + float2(i, j) * 0.001).xyz;\n"
                "warp_7=`  }\n"
                "warp_8=`  ret = acc / 64 * 0.98 + 0.01;\nwarp_9=`}\n"}});
    const auto givenUp = [](const std::string& name) {
        return "Viz: Preset '" + name + "' given up: its shaders' loops ran out of their bound";
    };
    presetsCompile_ = true;
    visualizer_next_preset(host.viz());
    for (const std::string name :
         {"B Endless Warp", "C Endless Composite", "CC Endless By Its Inputs"}) {
        ASSERT_TRUE(framesUntilShown(name));
        // No frame is drawn until the line has arrived from the log's writer.
        EXPECT_TRUE(vtest::eventually([&] { return log.seen(givenUp(name)); }))
            << name << " is given up in the frame it came on screen in";
    }
    ASSERT_TRUE(framesUntilShown("D Bounded Loops"));
    expectRendering();
    EXPECT_EQ(log.count(givenUp("B Endless Warp")), 1);
    EXPECT_EQ(log.count(givenUp("C Endless Composite")), 1);
    EXPECT_EQ(log.count(givenUp("CC Endless By Its Inputs")), 1);
    EXPECT_EQ(log.count("given up"), 3) << "the bounded loops pass the trial";
    EXPECT_TRUE(log.seen("Activated 'D Bounded Loops' (warp=1")) << "with its own shader";
}

// Every form of a loop that runs away, counted by an int or by a float, in a for, a while or
// a do, in a warp shader and in a composite shader: each preset is given up with the loop
// line before a frame draws with its shaders, and every frame keeps within the frame bound,
// the frames in which these presets came on screen included, counting the rasteriser's
// processor time with the calling thread's. Their loops ran out of the bound in the trial
// made as they were built, away from the render thread, which never has the driver build
// them for its context.
TEST_F(HostilePresets, EveryFormOfARunawayLoopIsGivenUpWithinTheFrameBound) {
    struct Form {
        const char* name;
        const char* loop;
    };
    const Form forms[] = {
        {"Int For Forever", "for (int i = 0; i >= 0; i++) { acc += 0.000001; }"},
        {"Int For To A Hundred Million",
         "for (int i = 0; i < 100000000; i++) { acc += 0.000001; }"},
        {"Int While", "int i = 0; while (i >= 0) { i++; acc += 0.000001; }"},
        {"Int Do", "int i = 0; do { i++; acc += 0.000001; } while (i >= 0);"},
        {"Float For", "for (float f = 0; f < 1000000000.0; f += 1) { acc += 0.000001; }"},
        {"Float While",
         "float k = 1; while (k > 0) { acc += tex2D(sampler_main, uv * k).xyz; k += 1; }"},
        {"Float Do", "float k = 1; do { k += 1; acc += 0.000001; } while (k > 0);"},
    };
    const auto shader = [](const std::string& key, const std::string& loop) {
        return key + "_1=`shader_body\n" + key + "_2=`{\n" + key + "_3=`  float3 acc = 0;\n" + key +
               "_4=`  " + loop + "\n" + key + "_5=`  ret = acc * 0.001;\n" + key + "_6=`}\n";
    };
    vtest::FlatGlHost::PresetFiles files;
    std::vector<std::string> names;
    for (const char* key : {"warp", "comp"}) {
        for (const Form& form : forms) {
            char name[96];
            std::snprintf(name, sizeof name, "B%02zu %s %s", names.size(), key, form.name);
            names.emplace_back(name);
            files.emplace_back(names.back() + ".milk",
                               "[preset00]\nzoom=1.0\n" + shader(key, form.loop));
        }
    }
    files.emplace_back("Z Calm.milk", kCalm);
    countsRasterizer_ = true;
    start(files);
    visualizer_next_preset(host.viz());
    const auto givenUp = [](const std::string& name) {
        return "Viz: Preset '" + name + "' given up: its shaders' loops ran out of their bound";
    };
    for (const std::string& name : names) {
        ASSERT_TRUE(framesUntilShown(name));
        EXPECT_TRUE(vtest::eventually([&] { return log.seen(givenUp(name)); })) << name;
    }
    ASSERT_TRUE(framesUntilShown("Z Calm"));
    expectRendering();
    for (const std::string& name : names) EXPECT_EQ(log.count(givenUp(name)), 1) << name;
    EXPECT_EQ(log.count("given up"), static_cast<int>(names.size()));
}

}  // namespace
