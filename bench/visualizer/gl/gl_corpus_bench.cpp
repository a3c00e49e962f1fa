// Frame time of every preset of a corpus on the GL renderer, headless, at 640 x 360, 1280 x 720
// and 1920 x 1080, beside the reference: a trivial full-target textured draw with read-back on
// the same GL stack and context. Reference and preset frames alternate (one of each in turn),
// so that both see the same load; each frame ends with the read-back of its output, as a host
// without a GPU presents it. Per frame: wall time, the CPU time of every thread of the process
// (the engine, the driver and the software rasterizer's own threads) and the GPU span
// (timestamp queries around the frame on the rasterizer's timeline, read after the frame's
// read-back). The figures are medians, each corpus on its own (their presets differ in kind,
// so a median over all of them says little of any); the ratios are the medians of the
// pair-by-pair ratios, one of wall time and one of the CPU time of all threads. The audio is
// music-like (a kick, a bass line, a swelling chord and hats), so that presets move as they do
// with music.
//
// usage: visualizer_gl_bench [--presets=DIR]... [--sizes=640x360,1280x720] [--frames=N]
//                            [--warmup=N] [--passes] [--dump=DIR]
// Without --presets: the benchmark corpus beside this file, the tests' corpus and, when the
// tree holds it, the shipped pack. --passes adds each preset's split by pass (GPU span
// and CPU time between render-target changes, draws per pass, and the frames whose warp and
// composite grids took the renderer's shortcuts) at the first size; --dump=DIR writes each
// preset's last frame there as a PNG. Google Benchmark flags are accepted and ignored. Run
// with LIBGL_ALWAYS_SOFTWARE=1 EGL_PLATFORM=surfaceless for llvmpipe; LP_NUM_THREADS sets its
// rasterizer threads.
#include <GL/glcorearb.h>
#include <time.h>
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
#include <string>
#include <vector>

#include "bench/support/bench_figures.h"
#include "tests/resources/pack_audio.h"
#include "tests/support/poll.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/gl/engine_scene.h"

namespace {

namespace fs = std::filesystem;

struct Size {
    uint32_t width;
    uint32_t height;
};

struct Options {
    std::vector<fs::path> folders;
    std::vector<Size> sizes{{640, 360}, {1280, 720}, {1920, 1080}};
    int frames = 30;
    int warmup = 12;
    bool passes = false;
    fs::path dump;  // when set, each preset's last frame as <width>x<height> <name>.png
};

using vbench::median;

// Every thread's: llvmpipe rasterizes on threads of its own.
double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One frame's figures.
struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    double gpuMs = 0;
};

// A pair of timestamp queries around a frame; the span is read once the frame's read-back
// has made both results available.
class GpuSpan {
public:
    GpuSpan() { glGenQueries(2, queries_); }
    ~GpuSpan() { glDeleteQueries(2, queries_); }
    GpuSpan(const GpuSpan&) = delete;
    GpuSpan& operator=(const GpuSpan&) = delete;
    void begin() { glQueryCounter(queries_[0], GL_TIMESTAMP); }
    void end() { glQueryCounter(queries_[1], GL_TIMESTAMP); }
    double ms() const {
        GLuint64 a = 0;
        GLuint64 b = 0;
        glGetQueryObjectui64v(queries_[0], GL_QUERY_RESULT, &a);
        glGetQueryObjectui64v(queries_[1], GL_QUERY_RESULT, &b);
        return b > a ? static_cast<double>(b - a) / 1e6 : 0.0;
    }

private:
    GLuint queries_[2] = {0, 0};
};

// The reference: a W x H RGBA8 texture drawn over a W x H RGBA8 target by two triangles,
// linear filtering, then read back into memory.
class ReferenceDraw {
public:
    ReferenceDraw(uint32_t width, uint32_t height) : width_(width), height_(height) {
        static const char* kVertex = R"(#version 430 core
out vec2 v_uv;
void main() {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1),
                                    vec2(0, 1));
    v_uv = corners[gl_VertexID];
    gl_Position = vec4(v_uv * 2.0 - 1.0, 0.0, 1.0);
}
)";
        static const char* kFragment = R"(#version 430 core
layout(binding = 0) uniform sampler2D tex;
in vec2 v_uv;
out vec4 colour;
void main() { colour = texture(tex, v_uv); }
)";
        program_ = glCreateProgram();
        for (const auto& [kind, text] :
             {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
            const GLuint shader = glCreateShader(kind);
            glShaderSource(shader, 1, &text, nullptr);
            glCompileShader(shader);
            glAttachShader(program_, shader);
            glDeleteShader(shader);
        }
        glLinkProgram(program_);
        GLint linked = 0;
        glGetProgramiv(program_, GL_LINK_STATUS, &linked);
        ok_ = linked != 0;
        std::vector<uint8_t> pattern(std::size_t{width} * height * 4);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
        glCreateTextures(GL_TEXTURE_2D, 1, &source_);
        glTextureStorage2D(source_, 1, GL_RGBA8, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height));
        glTextureSubImage2D(source_, 0, 0, 0, static_cast<GLsizei>(width),
                            static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                            pattern.data());
        glTextureParameteri(source_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(source_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glCreateTextures(GL_TEXTURE_2D, 1, &target_);
        glTextureStorage2D(target_, 1, GL_RGBA8, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height));
        glCreateFramebuffers(1, &framebuffer_);
        glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, target_, 0);
        glCreateVertexArrays(1, &vertexArray_);
        pixels_.resize(pattern.size());
    }
    ~ReferenceDraw() {
        glDeleteProgram(program_);
        glDeleteTextures(1, &source_);
        glDeleteTextures(1, &target_);
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteVertexArrays(1, &vertexArray_);
    }
    ReferenceDraw(const ReferenceDraw&) = delete;
    ReferenceDraw& operator=(const ReferenceDraw&) = delete;

    bool ok() const { return ok_; }

    void frame() {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
        glDisable(GL_BLEND);
        glUseProgram(program_);
        glBindTextureUnit(0, source_);
        glBindSampler(0, 0);
        glBindVertexArray(vertexArray_);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glReadnPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                      GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels_.size()), pixels_.data());
    }

private:
    uint32_t width_;
    uint32_t height_;
    bool ok_ = false;
    GLuint program_ = 0;
    GLuint source_ = 0;
    GLuint target_ = 0;
    GLuint framebuffer_ = 0;
    GLuint vertexArray_ = 0;
    std::vector<uint8_t> pixels_;
};

// Marks every render-target change of a frame with a timestamp query and this thread's CPU
// time, and counts the draws between them: the split of a frame by pass.
class PassTimer final : public vtest::BorrowedRenderer {
public:
    struct Mark {
        uint32_t target;  // the target that the following draws go to
        GLuint query;
        double cpuMs;
        int draws;  // draws between this mark and the next
    };

    explicit PassTimer(visualizer::Renderer& r) : BorrowedRenderer(r) {}
    ~PassTimer() override {
        for (GLuint q : pool_) glDeleteQueries(1, &q);
    }

    bool enabled = false;
    std::vector<Mark> marks;  // of the last frame

    void beginFrame() override {
        marks.clear();
        used_ = 0;
        BorrowedRenderer::beginFrame();
        mark(0);
    }
    void endFrame() override {
        BorrowedRenderer::endFrame();
        mark(UINT32_MAX);
    }
    void setRenderTarget(uint32_t id) override {
        mark(id);
        BorrowedRenderer::setRenderTarget(id);
    }
    void setRenderTargetPreserve(uint32_t id) override {
        mark(id);
        BorrowedRenderer::setRenderTargetPreserve(id);
    }
    void drawMesh(const V* v, uint32_t c, const uint16_t* i, uint32_t n) override {
        count();
        BorrowedRenderer::drawMesh(v, c, i, n);
    }
    void drawCompositeMesh(const CV* v, uint32_t c, const uint16_t* i, uint32_t n) override {
        count();
        BorrowedRenderer::drawCompositeMesh(v, c, i, n);
    }
    void drawCompositeGrid(const CV* v, uint32_t c, const uint16_t* i, uint32_t n) override {
        count();
        BorrowedRenderer::drawCompositeGrid(v, c, i, n);
    }
    void drawGrid(const V* v, uint32_t c, uint32_t r, const uint16_t* i, uint32_t n) override {
        count();
        BorrowedRenderer::drawGrid(v, c, r, i, n);
    }
    void drawLineStrip(const V* v, uint32_t c) override {
        count();
        BorrowedRenderer::drawLineStrip(v, c);
    }
    void drawLines(const V* v, uint32_t c) override {
        count();
        BorrowedRenderer::drawLines(v, c);
    }
    void drawFullscreenQuad(uint32_t s) override {
        // The renderer draws it through drawMesh on itself, not through this wrapper.
        count();
        BorrowedRenderer::drawFullscreenQuad(s);
    }
    void drawMilkDropOverscanQuad(uint32_t s) override {
        count();
        BorrowedRenderer::drawMilkDropOverscanQuad(s);
    }

    // Milliseconds of the GPU span from each mark to the next; valid after the frame's
    // read-back.
    double spanMs(std::size_t i) const {
        GLuint64 a = 0;
        GLuint64 b = 0;
        glGetQueryObjectui64v(marks[i].query, GL_QUERY_RESULT, &a);
        glGetQueryObjectui64v(marks[i + 1].query, GL_QUERY_RESULT, &b);
        return b > a ? static_cast<double>(b - a) / 1e6 : 0.0;
    }

private:
    void mark(uint32_t target) {
        if (!enabled) return;
        if (used_ == pool_.size()) {
            GLuint q = 0;
            glGenQueries(1, &q);
            pool_.push_back(q);
        }
        const GLuint q = pool_[used_++];
        glQueryCounter(q, GL_TIMESTAMP);
        marks.push_back({target, q, processCpuMs(), 0});
    }
    void count() {
        if (enabled && !marks.empty()) ++marks.back().draws;
    }

    std::vector<GLuint> pool_;
    std::size_t used_ = 0;
};

// The engine over the shared renderer, one folder of presets, transitions off (each preset
// is measured alone), the fixed 1/60 s step and generated music-like audio.
class CorpusScene {
public:
    CorpusScene(visualizer::gl::GlRenderer& renderer, const fs::path& folder, Size size) {
        auto timer = std::make_unique<PassTimer>(renderer);
        timer_ = timer.get();
        engine_ = std::make_unique<visualizer::MilkDropEngine>(
            std::make_unique<visualizer::AvTxAudioAnalyzer>(), std::move(timer),
            visualizer::TranslatorMode::SyntaxTree);
        started_ = engine_->init(size.width, size.height);
        engine_->setFixedTimestep(1.0 / 60.0);
        engine_->switchSettings().setAutoAdvance(false);
        engine_->switchSettings().setLookaheadEnabled(false);
        engine_->switchSettings().setTransitionsEnabled(false);
        // Each preset is measured from its first frame on.
        engineView(*engine_).rehearseBeforeShowing() = false;
        engine_->audioInputs().setDelayMs(0.0f, 44100);
        engine_->audioInputs().drain(1.0f / 60.0f);
        engine_->setPresetDirectory(folder.string());
        engine_->navigation().deck().setShuffleEnabled(false);
        engine_->resetForTest(1234);
    }

    bool ready() const { return started_; }
    int count() const { return engine_->navigation().deck().presetCount(); }
    std::string pathAt(int i) const { return engine_->navigation().deck().getPresetPathAt(i); }
    visualizer::MilkDropEngine& engine() { return *engine_; }
    PassTimer& timer() { return *timer_; }

    bool show(int index) {
        if (!engine_->navigation().requestIndex(index)) return false;
        engine_->applyNavRequest();
        return vtest::eventually(
            [&] { return engineView(*engine_).pendingReady().load(std::memory_order_acquire); },
            std::chrono::seconds(120));
    }

    void frame() {
        audio_.fill(block_);
        engine_->audioInputs().push(block_.data(), block_.size());
        engine_->tryActivatePending();
        engine_->renderFrame();
    }

private:
    std::unique_ptr<visualizer::MilkDropEngine> engine_;
    PassTimer* timer_ = nullptr;
    vorlind::PackAudio audio_;
    std::vector<float> block_;
    bool started_ = false;
};

struct Row {
    std::string corpus;
    std::string name;
    double frameMs, cpuMs, gpuMs, refMs, ratio;
    double reportedGpuMs;  // what the renderer reports for the adaptive scaler
    double refCpuMs;
    double cpuRatio;  // of the CPU time of all threads
};

// "benchmark corpus", "tests' corpus", "shipped pack", or the folder's name.
std::string corpusName(const fs::path& folder) {
    if (folder == fs::path(VORLIND_BENCH_CORPUS)) return "benchmark corpus";
    if (folder == fs::path(VORLIND_TESTS_CORPUS)) return "tests' corpus";
    if (folder == fs::path(VORLIND_SHIPPED_PACK)) return "shipped pack";
    return folder.filename().string();
}

// printf into a string.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

std::string loadText() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Names the target of a pass by the engine's role of that texture at the frame's start.
std::string passName(const visualizer::MilkDropEngine& e, uint32_t target, uint32_t frame,
                     uint32_t feedback) {
    if (target == 0) return "output";
    if (target == frame) return "frame";
    if (target == feedback) return "feedback";
    for (int k = 0; k < 3; ++k) {
        if (target == e.targets().blurTemp()[static_cast<std::size_t>(k)])
            return "blur" + std::to_string(k + 1) + "H";
        if (target == e.targets().blur()[static_cast<std::size_t>(k)])
            return "blur" + std::to_string(k + 1) + "V";
    }
    return "texture " + std::to_string(target);
}

// GPU span, CPU time and draws per pass name, medians over the measured frames.
void printPasses(const std::string& preset,
                 const std::map<std::string, std::vector<std::array<double, 3>>>& passes,
                 const std::vector<std::string>& order) {
    std::printf("  passes of %s:", preset.c_str());
    for (const std::string& name : order) {
        std::vector<double> gpu, cpu, draws;
        for (const auto& s : passes.at(name)) {
            gpu.push_back(s[0]);
            cpu.push_back(s[1]);
            draws.push_back(s[2]);
        }
        std::printf(" %s %.2f/%.2f ms (%g draws);", name.c_str(), median(gpu), median(cpu),
                    median(draws));
    }
    std::printf("\n");
}

bool measureSize(visualizer::gl::GlRenderer& renderer, const Options& options, Size size,
                 bool split, std::vector<Row>& rows) {
    ReferenceDraw reference(size.width, size.height);
    if (!reference.ok()) {
        std::fprintf(stderr, "the reference program did not link\n");
        return false;
    }
    GpuSpan span;
    std::vector<uint8_t> pixels;
    auto timed = [&](auto&& body) {
        Sample s;
        const double t0 = nowMs();
        const double c0 = processCpuMs();
        span.begin();
        body();
        s.wallMs = nowMs() - t0;
        s.cpuMs = processCpuMs() - c0;
        s.gpuMs = span.ms();
        return s;
    };
    std::vector<double> allRef;
    for (const fs::path& folder : options.folders) {
        CorpusScene scene(renderer, folder, size);
        if (!scene.ready()) {
            std::fprintf(stderr, "the engine did not start at %ux%u\n", size.width, size.height);
            return false;
        }
        for (int index = 0; index < scene.count(); ++index) {
            const std::string name = fs::path(scene.pathAt(index)).stem().string();
            if (!scene.show(index)) {
                std::fprintf(stderr, "%s: the build did not finish\n", name.c_str());
                continue;
            }
            for (int i = 0; i < options.warmup; ++i) scene.frame();
            scene.timer().enabled = split;
            std::vector<double> frame, cpu, gpu, ref, refCpu, ratio, cpuRatio, reported;
            std::map<std::string, std::vector<std::array<double, 3>>> passes;
            std::vector<std::string> order;
            const uint64_t grids = renderer.gridDraws();
            const uint64_t affine = renderer.affineGridDraws();
            const uint64_t quads = renderer.compositeQuads();
            for (int i = 0; i < options.frames; ++i) {
                const Sample r = timed([&] {
                    reference.frame();
                    span.end();
                });
                const uint32_t frameTexture = scene.engine().targets().frame();
                const uint32_t feedbackTexture = scene.engine().targets().feedback();
                const Sample f = timed([&] {
                    scene.frame();
                    span.end();
                    uint32_t w = 0;
                    uint32_t h = 0;
                    renderer.readOutput(pixels, w, h);
                });
                frame.push_back(f.wallMs);
                cpu.push_back(f.cpuMs);
                gpu.push_back(f.gpuMs);
                ref.push_back(r.wallMs);
                refCpu.push_back(r.cpuMs);
                ratio.push_back(f.wallMs / r.wallMs);
                if (r.cpuMs > 0.0) cpuRatio.push_back(f.cpuMs / r.cpuMs);
                reported.push_back(renderer.getLastGpuFrameMs());
                if (!split) continue;
                const auto& marks = scene.timer().marks;
                std::map<std::string, std::array<double, 3>> frameSplit;
                for (std::size_t m = 0; m + 1 < marks.size(); ++m) {
                    const std::string pass =
                        passName(scene.engine(), marks[m].target, frameTexture, feedbackTexture);
                    auto& cell = frameSplit[pass];
                    cell[0] += scene.timer().spanMs(m);
                    cell[1] += marks[m + 1].cpuMs - marks[m].cpuMs;
                    cell[2] += marks[m].draws;
                    if (std::find(order.begin(), order.end(), pass) == order.end())
                        order.push_back(pass);
                }
                for (const auto& [pass, cell] : frameSplit) passes[pass].push_back(cell);
            }
            scene.timer().enabled = false;
            if (!options.dump.empty()) {
                const std::string file = std::to_string(size.width) + "x" +
                                         std::to_string(size.height) + " " + name + ".png";
                renderer.dumpOutputPNG((options.dump / file).string());
            }
            rows.push_back({corpusName(folder), name, median(frame), median(cpu), median(gpu),
                            median(ref), median(ratio), median(reported), median(refCpu),
                            median(cpuRatio)});
            allRef.insert(allRef.end(), ref.begin(), ref.end());
            std::printf(
                "%ux%u %-28s frame %7.2f ms  cpu %7.2f ms  gpu %7.2f ms  ref %6.2f ms  "
                "x%.1f wall, x%.1f CPU  (renderer's own GPU time %.2f ms)\n",
                size.width, size.height, name.c_str(), rows.back().frameMs, rows.back().cpuMs,
                rows.back().gpuMs, rows.back().refMs, rows.back().ratio, rows.back().cpuRatio,
                rows.back().reportedGpuMs);
            if (split) {
                printPasses(name, passes, order);
                // The shortcuts the renderer took, which the split's costs depend on.
                std::printf(
                    "  warp grids per pixel %llu, as one triangle %llu, composite grids as "
                    "one quad %llu, of %d frames\n",
                    static_cast<unsigned long long>(renderer.gridDraws() - grids),
                    static_cast<unsigned long long>(renderer.affineGridDraws() - affine),
                    static_cast<unsigned long long>(renderer.compositeQuads() - quads),
                    options.frames);
            }
            std::fflush(stdout);
        }
    }
    return true;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* key) { return vbench::flagValue(a, key); };
        const char* folder = value("--presets=");
        const char* frames = value("--frames=");
        const char* warmup = value("--warmup=");
        const char* v = value("--sizes=");
        const char* dump = value("--dump=");
        if (dump != nullptr) {
            o.dump = dump;
            fs::create_directories(o.dump);
        } else if (folder != nullptr) {
            o.folders.emplace_back(folder);
        } else if (frames != nullptr) {
            o.frames = std::max(1, std::atoi(frames));
        } else if (warmup != nullptr) {
            o.warmup = std::max(0, std::atoi(warmup));
        } else if (v != nullptr) {
            o.sizes.clear();
            for (const char* p = v; *p;) {
                unsigned w = 0;
                unsigned h = 0;
                int used = 0;
                if (std::sscanf(p, "%ux%u%n", &w, &h, &used) != 2 || w == 0 || h == 0) {
                    std::fprintf(stderr, "bad size list: %s\n", v);
                    return false;
                }
                o.sizes.push_back({w, h});
                p += used;
                if (*p == ',') ++p;
            }
        } else if (a == "--passes") {
            o.passes = true;
        } else if (a.rfind("--benchmark_", 0) != 0) {
            std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
            return false;
        }
    }
    if (o.folders.empty()) {
        o.folders.push_back(VORLIND_BENCH_CORPUS);
        o.folders.push_back(VORLIND_TESTS_CORPUS);
        if (fs::is_directory(VORLIND_SHIPPED_PACK)) o.folders.push_back(VORLIND_SHIPPED_PACK);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) return 2;
    visualizer::gl::GlRenderer renderer;
    if (!renderer.initDevice()) {
        std::fprintf(stderr, "no surfaceless EGL with OpenGL 4.5 core\n");
        return 1;
    }
    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf(
        "GL frames of the preset corpus; load %s at the start; LP_NUM_THREADS=%s; %d "
        "measured frames a preset\n",
        loadText().c_str(), threads ? threads : "(unset)", options.frames);
    std::vector<std::vector<Row>> bySize;
    for (const Size& size : options.sizes) {
        bySize.emplace_back();
        if (!measureSize(renderer, options, size, options.passes && bySize.size() == 1,
                         bySize.back())) {
            return 1;
        }
    }
    std::printf("\nload %s at the end\n", loadText().c_str());
    std::vector<std::string> closing;
    std::printf(
        "| Size | Corpus | Reference (draw + read-back) | Median preset frame | Median CPU, all "
        "threads | Median GPU span | Median / reference, wall | Median / reference, CPU of all "
        "threads | Slowest preset |\n|---|---|---|---|---|---|---|---|---|\n");
    std::vector<std::string> corpora;
    for (const auto& rows : bySize)
        for (const Row& r : rows)
            if (std::find(corpora.begin(), corpora.end(), r.corpus) == corpora.end())
                corpora.push_back(r.corpus);
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        for (const std::string& corpus : corpora) {
            std::vector<double> frame, cpu, gpu, ref, refCpu, ratio, cpuRatio;
            const Row* slowest = nullptr;
            for (const Row& r : bySize[s]) {
                if (r.corpus != corpus) continue;
                frame.push_back(r.frameMs);
                cpu.push_back(r.cpuMs);
                gpu.push_back(r.gpuMs);
                ref.push_back(r.refMs);
                refCpu.push_back(r.refCpuMs);
                ratio.push_back(r.ratio);
                cpuRatio.push_back(r.cpuRatio);
                if (!slowest || r.frameMs > slowest->frameMs) slowest = &r;
            }
            if (frame.empty()) continue;
            const unsigned w = options.sizes[s].width;
            const unsigned h = options.sizes[s].height;
            std::printf(
                "| %ux%u | %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.1fx | %.1fx | %s %.2f ms "
                "|\n",
                w, h, corpus.c_str(), median(ref), median(frame), median(cpu), median(gpu),
                median(ratio), median(cpuRatio), slowest->name.c_str(), slowest->frameMs);
            closing.push_back(
                "frame at " + std::to_string(w) + "x" + std::to_string(h) + ", " + corpus + ": " +
                format("median preset %.2f ms (CPU of all threads %.2f ms), reference "
                       "%.2f ms (CPU %.2f ms), %zu presets",
                       median(frame), median(cpu), median(ref), median(refCpu), frame.size()));
            closing.push_back(
                "median preset / reference at " + std::to_string(w) + "x" + std::to_string(h) +
                ", " + corpus + ": " +
                format("%.2f wall, %.2f CPU of all threads", median(ratio), median(cpuRatio)));
        }
    }
    for (const std::string& line : closing) std::printf("%s\n", line.c_str());
    return 0;
}
