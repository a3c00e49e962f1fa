// preset_costs PRESET_FOLDER OUTPUT [FRAMES [ROUNDS [PREVIOUS_TABLE]]]: renders every preset of
// the folder through the visualizer's flat interface on this machine's GL (run it on Mesa's
// llvmpipe with LP_NUM_THREADS=4 for the table the player ships) and writes the cost table the
// quality controller reads: per preset a cost from 0 to 100 and the render time modelled over pixel
// count.
//
// Each preset is timed at 640 x 360 and 1280 x 720: FRAMES frames (default 90) after a
// warm-up of 30, each frame finished on the GPU before the clock stops, with generated
// audio and a fixed time step. The fastest fifth's upper edge gives the frame time at each
// size; the two sizes give the model's time per megapixel and its fixed part. All of it is
// done ROUNDS times (default 3), and each figure is the median of its rounds: one round's
// cost can be half or twice another's on a machine that other work shares.
//
// The cost is the preset's 1280 x 720 frame time against the renderer's own: an empty preset
// (nothing but the engine's passes) is timed right before each preset and costs 20; a preset
// twice as slow costs 40, and the quality controller's Auto mode starts from 60, three times
// the empty preset, which keeps every preset of the shipped pack on a machine like the one the
// table was measured on. A ratio to a frame timed moments apart holds on a machine whose
// load changes while it measures, where the times themselves do not.
//
// The load still moves the scale as a whole: a busy machine adds the same waits to every frame,
// and the ratios shrink towards 1 (the same untouched presets measured 1.6 times dearer on a
// quieter day). The shipped table is on its own scale, unscaled. With PREVIOUS_TABLE the costs
// are put on that table's scale instead: each is multiplied by the median, over the presets
// both tables name, of the previous cost over the measured one, so that measuring the pack
// again moves a preset against the others, not the whole pack across the Auto cutoff.

#define GL_GLEXT_PROTOTYPES 1

#include <GL/glcorearb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "tests/resources/pack_audio.h"
#include "tests/visualizer/flat/egl_host.h"
#include "visualizer/engine/preset_cost_table.h"
#include "visualizer/flat/visualizer_flat.h"

namespace {

constexpr int kWarmUpFrames = 30;
constexpr double kEmptyCost = 20.0;
constexpr const char* kEmptyPreset = "[preset00]\nnMotionVectorsX=0\nnMotionVectorsY=0\n";

struct Size {
    uint32_t width;
    uint32_t height;
    double megapixels() const { return width * static_cast<double>(height) / 1e6; }
};

constexpr Size kSizes[] = {{640, 360}, {1280, 720}};
constexpr auto kShowLimit = std::chrono::seconds(30);

struct Measured {
    std::string name;
    double ms[2] = {0.0, 0.0};  // the medians of the rounds
    double cost = 100.0;        // the median of the rounds' costs, unrounded
    bool ok = true;
};

// The fastest fifth's upper edge: on a machine that other work shares, the frames that ran
// least disturbed tell the preset's own cost; the slow tail tells the neighbours'.
double lowQuintile(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 5];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

class Rig {
public:
    explicit Rig(VisualizerEngine* viz, uint32_t framebuffer) : viz_(viz), fb_(framebuffer) {}

    void resize(const Size& size) {
        size_ = size;
        visualizer_resize(viz_, size.width, size.height);
    }

    void frame() {
        audio_.fill(block_);
        visualizer_push_audio(viz_, block_.data(), static_cast<uint32_t>(block_.size()));
        visualizer_try_activate_pending(viz_);
        const VisualizerGlTarget target{fb_, size_.width, size_.height};
        visualizer_render_frame(viz_, &target);
    }

    // Up to kShowLimit for the preset to come on screen: a count of frames would run out
    // before the preset's build does on a loaded machine, where the frames come quickly and the
    // build's background threads get little time.
    bool show(int index, const std::string& name) {
        return visualizer_load_preset_at(viz_, index) && shown(name);
    }
    bool showFile(const std::string& path, const std::string& name) {
        return visualizer_load_preset(viz_, path.c_str()) && shown(name);
    }

    double timedFrames(int frames) {
        for (int i = 0; i < kWarmUpFrames; ++i) frame();
        glFinish();
        std::vector<double> times;
        for (int i = 0; i < frames; ++i) {
            const auto start = std::chrono::steady_clock::now();
            frame();
            glFinish();
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        return lowQuintile(times);
    }

private:
    bool shown(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + kShowLimit;
        do {
            frame();
            if (name == visualizer_get_active_preset_name(viz_)) return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    VisualizerEngine* viz_;
    uint32_t fb_;
    Size size_{0, 0};
    vorlind::PackAudio audio_;
    std::vector<float> block_ = std::vector<float>(2 * vorlind::PackAudio::kPairsPerFrame);
};

double costOf(double ms, double emptyMs) {
    if (!(ms > 0.0) || !(emptyMs > 0.0)) return 100.0;
    return kEmptyCost * ms / emptyMs;
}

int rounded(double cost) { return static_cast<int>(std::clamp(std::lround(cost), 1L, 100L)); }

// The factor that puts the measured costs on the previous table's scale (1 without one), and
// how many presets both name.
double scaleTo(const std::string& previousPath, const std::vector<Measured>& results,
               std::size_t& common) {
    common = 0;
    if (previousPath.empty()) return 1.0;
    std::ifstream in(previousPath);
    const visualizer::PresetCostTable previous = visualizer::parseCostTable(in);
    std::vector<double> ratios;
    for (const Measured& m : results) {
        const auto it = previous.entries.find(m.name);
        if (!m.ok || it == previous.entries.end() || !(m.cost > 0.0)) continue;
        ratios.push_back(it->second.cost / m.cost);
    }
    common = ratios.size();
    return ratios.empty() ? 1.0 : median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PRESET_FOLDER OUTPUT [FRAMES [ROUNDS [PREVIOUS_TABLE]]]\n",
                     argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int frames = argc > 3 ? std::max(8, std::atoi(argv[3])) : 90;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const std::string previous = argc > 5 ? argv[5] : "";
    const Size largest = kSizes[1];
    EglHost host{};
    if (!egl_host_open(&host, largest.width, largest.height)) {
        std::fprintf(stderr, "no OpenGL 4.5 core context on surfaceless EGL\n");
        return 1;
    }
    VisualizerEngine* viz = visualizer_create(nullptr);
    if (viz == nullptr || !visualizer_init(viz, largest.width, largest.height)) {
        std::fprintf(stderr, "the visualizer does not start on this context\n");
        egl_host_close(&host);
        return 1;
    }
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    visualizer_set_auto_advance(viz, false);
    visualizer_set_shuffle_enabled(viz, false);
    visualizer_set_transitions_enabled(viz, false);
    visualizer_set_lookahead_enabled(viz, false);
    visualizer_set_fixed_timestep(viz, 1.0f / 60.0f);
    visualizer_set_audio_delay(viz, 0.0f, vorlind::PackAudio::kRate);
    visualizer_set_preset_directory(viz, folder.c_str());

    // The empty preset, from a scratch folder of its own (it is no preset of the deck).
    char scratch[] = "/tmp/preset_costs.XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        std::fprintf(stderr, "no scratch folder for the empty preset\n");
        return 1;
    }
    const std::string emptyPath = std::string(scratch) + "/Empty Reference.milk";
    std::ofstream(emptyPath) << kEmptyPreset;

    Rig rig(viz, host.framebuffer);
    std::vector<double> empty;
    const auto timeEmpty = [&] {
        rig.resize(kSizes[1]);
        if (!rig.showFile(emptyPath, "Empty Reference")) return 0.0;
        empty.push_back(rig.timedFrames(frames));
        return empty.back();
    };
    std::vector<Measured> results;
    const int count = visualizer_get_preset_count(viz);
    for (int i = 0; i < count; ++i) {
        Measured m;
        m.name = visualizer_get_preset_name_at(viz, i);
        std::vector<double> ms[2];
        std::vector<double> costs;
        for (int round = 0; round < rounds && m.ok; ++round) {
            double emptyMs = 0.0;
            for (int s = 0; s < 2; ++s) {
                if (s == 1) emptyMs = timeEmpty();
                rig.resize(kSizes[s]);
                if (!rig.show(i, m.name)) {
                    m.ok = false;
                    break;
                }
                ms[s].push_back(rig.timedFrames(frames));
            }
            if (m.ok) costs.push_back(costOf(ms[1].back(), emptyMs));
        }
        if (m.ok) {
            m.ms[0] = median(ms[0]);
            m.ms[1] = median(ms[1]);
            m.cost = median(costs);
        }
        std::printf("%-28s %8.2f ms %8.2f ms  cost %d%s\n", m.name.c_str(), m.ms[0], m.ms[1],
                    rounded(m.cost), m.ok ? "" : "  (did not load)");
        std::fflush(stdout);
        results.push_back(m);
    }
    visualizer_destroy(viz);
    egl_host_close(&host);
    std::remove(emptyPath.c_str());
    rmdir(scratch);
    const double emptyMs = median(empty);
    std::printf("empty preset at %ux%u: %.2f ms (%zu runs)\n", kSizes[1].width, kSizes[1].height,
                emptyMs, empty.size());
    std::size_t common = 0;
    const double scale = scaleTo(previous, results, common);

    std::ofstream out(argv[2]);
    const char* threads = std::getenv("LP_NUM_THREADS");
    out << "# The cost table of the player's own presets, written by tools/preset_costs.\n"
        << "# cost\tms per megapixel\tfixed ms\tpreset\n"
        << "# Measured at " << kSizes[0].width << "x" << kSizes[0].height << " and "
        << kSizes[1].width << "x" << kSizes[1].height << " on " << renderer
        << " (LP_NUM_THREADS=" << (threads != nullptr ? threads : "unset") << "), fastest fifth of "
        << frames << " frames, median of " << rounds
        << " rounds; cost 20 is an empty preset's frame timed just before (median " << std::fixed
        << std::setprecision(2) << emptyMs << " ms at " << kSizes[1].width << "x"
        << kSizes[1].height << " here).\n";
    if (!previous.empty()) {
        out << "# On the scale of the table it replaces: the measured costs times "
            << std::setprecision(3) << scale << ", the median ratio of its costs to the measured "
            << "ones over the " << common << " presets both name.\n";
        std::printf("scaled by %.3f to the previous table (%zu presets in both)\n", scale, common);
    }
    std::vector<double> large;
    for (const Measured& m : results) {
        if (!m.ok) continue;
        const double dp = kSizes[1].megapixels() - kSizes[0].megapixels();
        const double perPixel = std::max(0.0, (m.ms[1] - m.ms[0]) / dp);
        const double fixed = std::max(0.0, m.ms[1] - perPixel * kSizes[1].megapixels());
        char line[512];
        std::snprintf(line, sizeof line, "%d\t%.3f\t%.3f\t%s\n", rounded(m.cost * scale), perPixel,
                      fixed, m.name.c_str());
        out << line;
        large.push_back(m.ms[1]);
    }
    std::printf("median at %ux%u: %.2f ms over %zu presets\n", kSizes[1].width, kSizes[1].height,
                median(large), large.size());
    return out.good() ? 0 : 1;
}
