// Preset changes on the GL renderer, headless, as the desktop app makes them: look-ahead and
// blended transitions on, the fixed 1/60 s step, a generated 174 BPM drum-and-bass signal, and
// every frame read back as a host without a GPU presents it. Each preset of the shipped pack
// (or --presets=DIR) is switched to in three ways, each in a process of its own with an empty
// driver shader cache (a first run after installing):
//   next    the deck's next in sorted order (shuffle off), which the look-ahead announces;
//   random  the deck's random pick (shuffle on), also announced;
//   pick    a preset picked by index, unannounced, as a companion command or a key picks one.
// Per switch: the frame that first shows the new preset ("first"), the slowest frame from
// the request until the transition has ended ("switch"), the slowest frame of the rest of
// the stay ("stay": the look-ahead's work falls there), the frames from the request to the
// first one ("delay"), the steady frame (the median of the stay's last quarter) and the
// median frame of the rest of the transition ("blend": the frames that draw both presets, as
// the first does, so that a first frame near it costs what blending the two costs). A frame
// is the wall time of the host's whole frame: the pending preset taken, the frame rendered,
// its output read back. The goal is a first frame at most twice the steady frame; as the
// frames of a transition draw both presets, the table also counts the first frames at most
// twice the larger steady frame of the two.
//
// usage: visualizer_switch_bench [--presets=DIR] [--size=WxH] [--frames=N]
//                                [--modes=next,random,pick] [--shader-cache=DIR] [--from=FILE]
// --shader-cache keeps the driver's shader cache in DIR across runs instead of an empty one
// per mode (what a second run meets). --from=FILE tabulates a saved run's output. Google Benchmark
// flags are accepted and ignored. Run with LIBGL_ALWAYS_SOFTWARE=1 EGL_PLATFORM=surfaceless for
// llvmpipe.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_figures.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/gl/engine_scene.h"

namespace {

namespace fs = std::filesystem;
using vbench::median;

struct Options {
    fs::path presets = VORLIND_SHIPPED_PACK;
    uint32_t width = 1280;
    uint32_t height = 720;
    int frames = 240;
    std::vector<std::string> modes{"next", "random", "pick"};
    std::string mode;         // set in a child: the one mode it measures
    std::string shaderCache;  // kept across runs when set
    std::string from;         // a saved run's output to tabulate instead of running
};

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 174 BPM: a two-step kick (beats 1 and 3-and), a snare on 2 and 4, hats on the eighths and
// a sub bass that follows the kick, deterministic.
class DrumAndBass {
public:
    void fill(float* stereo, int frames) {
        constexpr double kRate = 44100.0;
        constexpr double kBeat = 60.0 / 174.0;
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(clock_++) / kRate;
            const double bar = std::fmod(t, 4 * kBeat);
            const double beat = std::fmod(t, kBeat);
            const double eighth = std::fmod(t, kBeat / 2);
            double s = 0.0;
            for (double at : {0.0, 2.5 * kBeat}) {
                const double k = bar - at;
                if (k >= 0 && k < 0.3) {
                    const double f = 50.0 + 100.0 * std::exp(-k / 0.03);
                    s += 0.8 * std::sin(2 * M_PI * f * k) * std::exp(-k / 0.12);
                }
            }
            const double beatInBar = std::floor(bar / kBeat);
            if ((beatInBar == 1 || beatInBar == 3) && beat < 0.25) {
                s += (0.5 * noise() + 0.2 * std::sin(2 * M_PI * 180 * beat)) *
                     std::exp(-beat / 0.08);
            }
            const double n = noise();
            s += 0.15 * (n - last_) * std::exp(-eighth / 0.02);
            last_ = n;
            s += 0.3 * std::sin(2 * M_PI * (bar < 2 * kBeat ? 55.0 : 41.2) * t);
            const auto v = static_cast<float>(std::clamp(s, -1.0, 1.0));
            stereo[2 * i] = v;
            stereo[2 * i + 1] = v;
        }
    }

private:
    double noise() {
        seed_ = seed_ * 1664525u + 1013904223u;
        return static_cast<double>(seed_ >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    }
    int64_t clock_ = 0;
    uint32_t seed_ = 12345;
    double last_ = 0.0;
};

struct Visit {
    std::string name;
    double first = 0, worstSwitch = 0, worstStay = 0, steady = 0;
    double blend = 0;           // the median frame of the transition after the first (0: none)
    double outgoingSteady = 0;  // the steady frame of the preset switched from (0: unknown)
    std::array<double, 3> firstParts{};  // the first frame's activation, render, read-back
    int freshDraws = 0;                  // its draws in states not drawn in before
    int delay = 0;
};

class SwitchScene {
public:
    SwitchScene(visualizer::gl::GlRenderer& renderer, const Options& o) : renderer_(renderer) {
        engine_ = std::make_unique<visualizer::MilkDropEngine>(
            std::make_unique<visualizer::AvTxAudioAnalyzer>(),
            std::make_unique<vtest::BorrowedRenderer>(renderer),
            visualizer::TranslatorMode::SyntaxTree);
        started_ = engine_->init(o.width, o.height);
        engine_->setFixedTimestep(1.0 / 60.0);
        engine_->switchSettings().setAutoAdvance(false);
        engine_->switchSettings().setLookaheadEnabled(true);
        engine_->switchSettings().setTransitionsEnabled(true);
        engine_->audioInputs().setDelayMs(0.0f, 44100);
        engine_->audioInputs().drain(1.0f / 60.0f);
        engine_->setPresetDirectory(o.presets.string());
        engine_->navigation().deck().setShuffleEnabled(false);
    }
    bool ready() const { return started_ && engine_->navigation().deck().presetCount() > 0; }
    visualizer::MilkDropEngine& engine() { return *engine_; }

    // One host frame; true when it was the first of a newly activated preset.
    bool frame(double& ms) {
        float samples[vtest::kSamplesPerFrame * 2];
        audio_.fill(samples, vtest::kSamplesPerFrame);
        engine_->audioInputs().push(samples, vtest::kSamplesPerFrame * 2);
        const uint64_t fresh = renderer_.freshDraws();
        const double t0 = nowMs();
        const bool activated = engine_->tryActivatePending();
        const double t1 = nowMs();
        engine_->renderFrame();
        const double t2 = nowMs();
        uint32_t w = 0;
        uint32_t h = 0;
        renderer_.readOutput(pixels_, w, h);
        ms = nowMs() - t0;
        parts_ = {t1 - t0, t2 - t1, ms - (t2 - t0)};
        fresh_ = static_cast<int>(renderer_.freshDraws() - fresh);
        return activated;
    }

    // Runs frames from a request until the new preset has been on screen for `frames`.
    bool stay(int frames, Visit& visit) {
        std::vector<double> times;
        std::vector<double> blended;
        int sinceRequest = 0;
        int shown = -1;
        const int limit = 60 * 120;  // a build that never ends
        for (int i = 0; i < limit && (shown < 0 || static_cast<int>(times.size()) < frames); ++i) {
            double ms = 0;
            const bool activated = frame(ms);
            if (shown < 0) {
                visit.worstSwitch = std::max(visit.worstSwitch, ms);
                if (!activated) {
                    ++sinceRequest;
                    continue;
                }
                shown = 0;
                visit.first = ms;
                visit.firstParts = parts_;
                visit.freshDraws = fresh_;
                visit.delay = sinceRequest;
            }
            times.push_back(ms);
            if (engineView(*engine_).transitionActive()) {
                visit.worstSwitch = std::max(visit.worstSwitch, ms);
                if (times.size() > 1) blended.push_back(ms);
            } else if (times.size() > 1) {
                visit.worstStay = std::max(visit.worstStay, ms);
            }
        }
        if (shown < 0) return false;
        visit.name = engine_->getActivePresetName();
        const std::vector<double> tail(times.end() - static_cast<long>(times.size() / 4),
                                       times.end());
        visit.steady = median(tail);
        visit.blend = blended.empty() ? 0.0 : median(blended);
        return true;
    }

private:
    visualizer::gl::GlRenderer& renderer_;
    std::unique_ptr<visualizer::MilkDropEngine> engine_;
    DrumAndBass audio_;
    std::vector<uint8_t> pixels_;
    std::array<double, 3> parts_{};  // the last frame's activation, render and read-back
    int fresh_ = 0;                  // its draws in states not drawn in before
    bool started_ = false;
};

// One mode in this process: a line per switch, "VISIT <mode>\t<name>\t<first>\t<switch>\t
// <stay>\t<steady>\t<delay>\t<revisit>\t<activation>\t<render>\t<read-back>\t<fresh>\t
// <blend>" (the first frame's parts, its draws in states not drawn in before, and the median
// frame of the rest of its transition).
int runMode(const Options& o) {
    visualizer::gl::GlRenderer renderer;
    if (!renderer.initDevice()) {
        std::fprintf(stderr, "no surfaceless EGL with OpenGL 4.5 core\n");
        return 1;
    }
    SwitchScene scene(renderer, o);
    if (!scene.ready()) {
        std::fprintf(stderr, "no presets in %s\n", o.presets.c_str());
        return 1;
    }
    visualizer::MilkDropEngine& e = scene.engine();
    const int count = e.navigation().deck().presetCount();
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
    std::mt19937 rng(174);
    std::shuffle(order.begin(), order.end(), rng);
    // The preset the switches start from, and one more, so that the switches measured all
    // start from a preset that has settled.
    e.navigation().deck().setShuffleEnabled(o.mode == "random");
    e.navigation().requestIndex(order.back());
    Visit warm;
    if (!scene.stay(o.frames, warm)) return 1;
    // The first preset of the process: its first frame against its steady one.
    std::printf("WARM %s\t%.2f\t%.2f\t%s\n", o.mode.c_str(), warm.steady, warm.first,
                warm.name.c_str());
    std::map<std::string, int> seen;
    const int switches = o.mode == "random" ? 3 * count : count;
    for (int k = 0; k < switches; ++k) {
        if (o.mode == "next") {
            e.navigation().next();
        } else if (o.mode == "random") {
            e.navigation().random();
        } else {
            e.navigation().requestIndex(order[static_cast<std::size_t>(k)]);
        }
        Visit v;
        if (!scene.stay(o.frames, v)) {
            std::fprintf(stderr, "switch %d never showed its preset\n", k);
            return 1;
        }
        std::printf("VISIT %s\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%d\t%d\t%.2f\t%.2f\t%.2f\t%d\t%.2f\n",
                    o.mode.c_str(), v.name.c_str(), v.first, v.worstSwitch, v.worstStay, v.steady,
                    v.delay, seen[v.name]++, v.firstParts[0], v.firstParts[1], v.firstParts[2],
                    v.freshDraws, v.blend);
        std::fflush(stdout);
        if (o.mode == "random" && static_cast<int>(seen.size()) == count) break;
    }
    return 0;
}

std::string loadText() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* key) { return vbench::flagValue(a, key); };
        if (const char* folder = value("--presets=")) {
            o.presets = folder;
        } else if (const char* size = value("--size=")) {
            if (std::sscanf(size, "%ux%u", &o.width, &o.height) != 2 || o.width == 0 ||
                o.height == 0) {
                std::fprintf(stderr, "bad size: %s\n", size);
                return false;
            }
        } else if (const char* frames = value("--frames=")) {
            o.frames = std::max(8, std::atoi(frames));
        } else if (const char* modes = value("--modes=")) {
            o.modes.clear();
            std::stringstream list(modes);
            for (std::string m; std::getline(list, m, ',');) o.modes.push_back(m);
        } else if (const char* mode = value("--mode=")) {
            o.mode = mode;
        } else if (const char* cache = value("--shader-cache=")) {
            o.shaderCache = cache;
        } else if (const char* from = value("--from=")) {
            o.from = from;
        } else if (a.rfind("--benchmark_", 0) != 0) {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return false;
        }
    }
    for (const std::string& m : o.modes) {
        if (m != "next" && m != "random" && m != "pick") {
            std::fprintf(stderr, "unknown mode: %s\n", m.c_str());
            return false;
        }
    }
    return true;
}

struct Cell {
    Visit v;
    bool present = false;
};

void printTable(const Options& o, const std::map<std::string, std::map<std::string, Cell>>& rows) {
    std::printf("\n| Preset |");
    for (const std::string& m : o.modes) {
        std::printf(" %s: steady / first / switch / stay ms (delay) |", m.c_str());
    }
    std::printf("\n|---|");
    for (std::size_t i = 0; i < o.modes.size(); ++i) std::printf("---|");
    std::printf("\n");
    std::map<std::string, int> within;
    std::map<std::string, int> withinEither;
    std::map<std::string, int> total;
    std::map<std::string, std::vector<double>> ratios;
    std::map<std::string, int> withinBlend;
    std::map<std::string, std::vector<double>> overBlend;
    for (const auto& [name, cells] : rows) {
        std::printf("| %s |", name.c_str());
        for (const std::string& m : o.modes) {
            const auto it = cells.find(m);
            if (it == cells.end() || !it->second.present) {
                std::printf(" - |");
                continue;
            }
            const Visit& v = it->second.v;
            std::printf(" %.1f / %.1f / %.1f / %.1f (%d) |", v.steady, v.first, v.worstSwitch,
                        v.worstStay, v.delay);
            ++total[m];
            if (v.first <= 2.0 * v.steady) ++within[m];
            // A transition's frames draw both presets.
            if (v.first <= 2.0 * std::max(v.steady, v.outgoingSteady)) ++withinEither[m];
            ratios[m].push_back(v.first / v.steady);
            if (v.blend > 0) {
                if (v.first <= 2.0 * v.blend) ++withinBlend[m];
                overBlend[m].push_back(v.first / v.blend);
            }
        }
        std::printf("\n");
    }
    for (const std::string& m : o.modes) {
        std::vector<double> r = ratios[m];
        std::printf(
            "%s: first frame <= 2x its steady for %d of %d presets, <= 2x the larger "
            "steady of the two presets for %d; first / steady median %.2f, worst %.2f\n",
            m.c_str(), within[m], total[m], withinEither[m], median(r),
            r.empty() ? 0.0 : *std::max_element(r.begin(), r.end()));
        if (!overBlend[m].empty()) {
            std::printf(
                "%s: first frame <= 2x the median frame of the rest of its transition for %d of "
                "%zu; first / that median %.2f\n",
                m.c_str(), withinBlend[m], overBlend[m].size(), median(overBlend[m]));
        }
    }
}

// One line of a mode's output: a switch ("VISIT"), or the preset the switches start from
// ("WARM"); the first visit of each preset goes into `rows`. `outgoing` follows the preset on
// screen, by mode.
void take(const char* line, std::map<std::string, double>& outgoing,
          std::map<std::string, std::map<std::string, Cell>>& rows) {
    char m[16];
    char name[512];
    double steady = 0;
    double first = 0;
    const int warmRead =
        std::sscanf(line, "WARM %15s\t%lf\t%lf\t%511[^\n]", m, &steady, &first, name);
    if (warmRead >= 2) {
        outgoing[m] = steady;
        if (warmRead == 4) {
            std::printf(
                "%s: the process's first preset (%s): first frame %.1f ms, steady %.1f ms "
                "(%.2fx)\n",
                m, name, first, steady, steady > 0 ? first / steady : 0.0);
        }
        return;
    }
    Visit v;
    int revisit = 0;
    const int read = std::sscanf(
        line, "VISIT %15s\t%511[^\t]\t%lf\t%lf\t%lf\t%lf\t%d\t%d\t%*f\t%*f\t%*f\t%*d\t%lf", m, name,
        &v.first, &v.worstSwitch, &v.worstStay, &v.steady, &v.delay, &revisit, &v.blend);
    // A run saved before the blend column has 8.
    if (read < 8) return;
    v.name = name;
    v.outgoingSteady = outgoing[m];
    outgoing[m] = v.steady;
    if (revisit == 0) rows[name][m] = Cell{v, true};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) return 2;
    if (!options.mode.empty()) {
        // The driver reads its cache folder once, as it starts.
        if (!options.shaderCache.empty())
            setenv("MESA_SHADER_CACHE_DIR", options.shaderCache.c_str(), 1);
        return runMode(options);
    }
    std::printf("Preset switches at %ux%u, %d frames a preset; load %s at the start\n",
                options.width, options.height, options.frames, loadText().c_str());
    std::map<std::string, std::map<std::string, Cell>> rows;
    if (!options.from.empty()) {
        std::ifstream in(options.from);
        std::map<std::string, double> outgoing;
        for (std::string line; std::getline(in, line);) take(line.c_str(), outgoing, rows);
        printTable(options, rows);
        return 0;
    }
    for (const std::string& mode : options.modes) {
        std::string cache = options.shaderCache;
        fs::path fresh;
        if (cache.empty()) {
            char folder[] = "/tmp/switch-bench-cache-XXXXXX";
            if (mkdtemp(folder) == nullptr) return 1;
            fresh = folder;
            cache = folder;
        }
        std::string command =
            "'" + fs::read_symlink("/proc/self/exe").string() + "' --mode=" + mode +
            " --presets='" + options.presets.string() +
            "' --size=" + std::to_string(options.width) + "x" + std::to_string(options.height) +
            " --frames=" + std::to_string(options.frames) + " --shader-cache='" + cache + "'";
        FILE* child = popen(command.c_str(), "r");
        if (child == nullptr) return 1;
        std::map<std::string, double> outgoing;
        char line[1024];
        while (std::fgets(line, sizeof line, child) != nullptr) {
            std::fputs(line, stdout);
            std::fflush(stdout);
            take(line, outgoing, rows);
        }
        const int status = pclose(child);
        if (!fresh.empty()) fs::remove_all(fresh);
        if (status != 0) {
            std::fprintf(stderr, "mode %s failed (%d)\n", mode.c_str(), status);
            return 1;
        }
    }
    std::printf("\nload %s at the end\n", loadText().c_str());
    printTable(options, rows);
    return 0;
}
