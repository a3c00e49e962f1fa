// preset_switch_loop PRESET_FOLDER LOOPS [--size WxH] [--frames N]
//
// Switches through every preset of the folder LOOPS times through the visualizer's flat
// interface on EGL (run it on Mesa's llvmpipe, under the sanitizers), as a host that draws
// every frame would: each loop goes through the deck once by index and once by stepping
// (which the look-ahead prepares), with transitions and the look-ahead on and music-like
// audio pushed every frame, N frames (default 8) drawn after each preset came on screen.
// Prints one line per loop and a summary; exits 1 when a preset did not come on screen.
// Run it on a copy of the pack without its textures and sprites too: the presets then build
// and draw without the images they sample.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/visualizer/flat/egl_host.h"
#include "tools/preset_sheet/dnb_signal.h"
#include "visualizer/flat/visualizer_flat.h"

namespace {

// A switch that waits longer than this many frames counts as one that never came.
constexpr int kMaxFramesToShow = 1200;

class Host {
public:
    Host(VisualizerEngine* viz, EglHost& egl) : viz_(viz), egl_(egl) {}

    void frame() {
        music_.fill(block_);
        visualizer_push_audio(viz_, block_.data(), static_cast<uint32_t>(block_.size()));
        visualizer_try_activate_pending(viz_);
        const VisualizerGlTarget target{egl_.framebuffer, egl_.width, egl_.height};
        visualizer_render_frame(viz_, &target);
    }

    // Frames until `name` is on screen, then `after` more.
    bool showAndDraw(const std::string& name, int after) {
        int waited = 0;
        while (name != visualizer_get_active_preset_name(viz_)) {
            if (++waited > kMaxFramesToShow) return false;
            frame();
        }
        for (int i = 0; i < after; ++i) frame();
        return true;
    }

private:
    VisualizerEngine* viz_;
    EglHost& egl_;
    vorlind::DnbSignal music_;
    std::vector<float> block_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PRESET_FOLDER LOOPS [--size WxH] [--frames N]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int loops = std::atoi(argv[2]);
    uint32_t width = 320;
    uint32_t height = 180;
    int after = 8;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0) {
            if (std::sscanf(argv[i + 1], "%ux%u", &width, &height) != 2) return 2;
        } else if (std::strcmp(argv[i], "--frames") == 0) {
            after = std::atoi(argv[i + 1]);
        } else {
            return 2;
        }
    }
    EglHost egl{};
    if (!egl_host_open(&egl, width, height)) {
        std::fprintf(stderr, "no OpenGL 4.5 core context on surfaceless EGL\n");
        return 1;
    }
    VisualizerEngine* viz = visualizer_create(nullptr);
    if (viz == nullptr || !visualizer_init(viz, width, height)) {
        std::fprintf(stderr, "the visualizer does not start on this context\n");
        egl_host_close(&egl);
        return 1;
    }
    visualizer_set_auto_advance(viz, false);
    visualizer_set_shuffle_enabled(viz, false);
    visualizer_set_transitions_enabled(viz, true);
    visualizer_set_lookahead_enabled(viz, true);
    visualizer_set_audio_delay(viz, 0.0f, vorlind::DnbSignal::kRate);
    visualizer_set_preset_directory(viz, folder.c_str());
    const int count = visualizer_get_preset_count(viz);
    Host host(viz, egl);
    long switches = 0;
    int missed = 0;
    for (int loop = 1; loop <= loops; ++loop) {
        for (int index = 0; index < count; ++index) {
            const std::string name = visualizer_get_preset_name_at(viz, index);
            if (!visualizer_load_preset_at(viz, index) || !host.showAndDraw(name, after)) {
                std::fprintf(stderr, "loop %d: %s by index did not come on screen\n", loop,
                             name.c_str());
                ++missed;
            }
            ++switches;
        }
        for (int step = 0; step < count; ++step) {
            visualizer_next_preset(viz);
            host.frame();
            const std::string name = visualizer_get_preset_name(viz);
            if (!host.showAndDraw(name, after)) {
                std::fprintf(stderr, "loop %d: %s by a step did not come on screen\n", loop,
                             name.c_str());
                ++missed;
            }
            ++switches;
        }
        std::printf("loop %d of %d: %ld switches, %d missed\n", loop, loops, switches, missed);
        std::fflush(stdout);
    }
    visualizer_destroy(viz);
    egl_host_close(&egl);
    std::printf("%d presets, %d loops, %ld switches, %d missed\n", count, loops, switches, missed);
    return missed == 0 ? 0 : 1;
}
