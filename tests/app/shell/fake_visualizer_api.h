/*
 * Test double for the visualizer interface: calls that change something mostly become log lines,
 * and queries are answered from public fields that a test sets. A preset request only leaves a
 * value in deck.pending; tryActivatePending later turns it into selected and active, so name, path
 * and index queries give the old preset until then. The scalerTakePending calls hand out each
 * scripted value once. A mutex guards the log and its readers work on a copy; the other fields,
 * apart from the atomic audio counter, have no lock.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/visualizer_api.h"

namespace shelltest {

// A recording stand-in for the visualizer: every call is written to a log ("nextPreset",
// "osdSetTrack Title|Artist|Album|local:1|1|20000"); presets are a scripted deck whose
// navigation requests are carried out by tryActivatePending, as the real one does; the
// scaler answers what the test scripts. Handles and scalers are addresses of its own.
//
// Threads: main thread, except pushAudio (counted atomically, not logged).
class FakeVisualizerApi final : public vorlind::VisualizerApi {
public:
    // selected and randomPick are used as indexes into names without an upper check, so a test
    // that shortens names has to keep both in range.
    struct Deck {
        std::string folder;
        std::vector<std::string> names;  // the deck, file names without ".milk"
        int selected = -1;
        std::string active;  // the preset on screen
        int pending = -2;    // -2 none; -1 random; else an index
        // Read when the request is carried out, not when it is made, so a test may still set it
        // between randomPreset and tryActivatePending.
        int randomPick = 0;  // what the next random request selects
        int complexity = 10;
        int shapes = 0;
    };
    // The optionals are one-shot: the matching take call returns true once, then false until the
    // test sets a value again. The sizes and halfRate are standing answers. Taking a pending size
    // does not change drawableWidth and drawableHeight; a test that wants the scaler to report the
    // new step sets them itself.
    struct Scaler {
        uint32_t drawableWidth = 0, drawableHeight = 0;
        std::optional<std::pair<uint32_t, uint32_t>> pendingDrawable;
        std::optional<float> pendingMesh;
        std::optional<int> pendingShapes;
        std::optional<int> pendingFps;
        bool halfRate = false;
        // What scalerSetPersistence was given. The fake never calls load or save itself; they are
        // here for a test to inspect or call.
        void* context = nullptr;
        AdaptiveScalerLoadFn load = nullptr;
        AdaptiveScalerSaveFn save = nullptr;
    };

    // When false, create still logs its line but returns null and leaves liveHandle as it was.
    bool createSucceeds = true;
    bool initSucceeds = true;
    bool software = false;  // what rendersInSoftware answers
    Deck deck;
    Scaler scaler;
    VisualizerAudioHealth health{};
    std::atomic<uint64_t> pushedValues{0};

    // Returns a copy made under the lock, so a caller can walk the result while more calls are
    // being logged.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Empties only the log. The deck, the scaler script, pushedValues and the destroy counters
    // carry on, so count() starts afresh while destroyed() does not.
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // How many calls begin with `prefix`.
    int count(const std::string& prefix) const {
        int n = 0;
        // rfind at position 0 can match only at the start of the line. A prefix can take in more
        // than one call: "loadPreset" also counts "loadPresetAt 1", while "loadPreset " with the
        // space does not.
        for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Compares whole lines, arguments included: with "init 640x360" in the log, has("init") is
    // false.
    bool has(const std::string& call) const {
        for (const auto& c : calls())
            if (c == call) return true;
        return false;
    }
    // The calls that begin with `prefix`, in order.
    std::vector<std::string> matching(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // The handle of the latest successful create, or null after any destroy, since destroy does
    // not look at which handle it is given.
    VisualizerEngine* liveHandle() const { return live_; }
    int destroyed() const { return destroyed_; }
    int scalersDestroyed() const { return scalersDestroyed_; }

    // ---- VisualizerApi ----
    VisualizerEngine* create(int mode) override {
        note("create " + std::to_string(mode));
        if (!createSucceeds) return nullptr;
        // The address serves only as a distinct non-null value; this class never reads through it.
        // next_ walks the eight slots in turn, so the ninth successful create returns the first
        // address again.
        live_ = reinterpret_cast<VisualizerEngine*>(&handles_[next_++ % 8]);
        return live_;
    }
    void destroy(VisualizerEngine*) override {
        note("destroy");
        ++destroyed_;
        live_ = nullptr;
    }
    // Logged before the scripted answer is given, so a failed attempt shows in the log too.
    bool init(VisualizerEngine*, uint32_t w, uint32_t h) override {
        note("init " + std::to_string(w) + "x" + std::to_string(h));
        return initSucceeds;
    }
    void resizeSmooth(VisualizerEngine*, uint32_t w, uint32_t h) override {
        note("resizeSmooth " + std::to_string(w) + "x" + std::to_string(h));
    }
    // The size logged is the target's own. Sizes passed to init or resizeSmooth are not
    // remembered, so the log can show a target larger than the picture.
    void renderFrame(VisualizerEngine*, const VisualizerGlTarget& t) override {
        note("renderFrame " + std::to_string(t.width) + "x" + std::to_string(t.height));
    }
    // The last argument is left out of the log line.
    void enableCasUpscale(VisualizerEngine*, uint32_t w, uint32_t h, float) override {
        note("enableCasUpscale " + std::to_string(w) + "x" + std::to_string(h));
    }
    void disableCasUpscale(VisualizerEngine*) override { note("disableCasUpscale"); }
    void setOverlayTarget(VisualizerEngine*, const std::optional<VisualizerGlTarget>& t) override {
        // Taking the target away is logged as "none", which keeps it apart from setting one.
        note(t ? "setOverlayTarget " + std::to_string(t->width) + "x" + std::to_string(t->height)
               : std::string("setOverlayTarget none"));
    }
    // A constant, so a lastGpuMs of 4 shows that this value was passed on unchanged.
    float gpuFrameMs(VisualizerEngine*) override { return 4.0f; }
    bool rendersInSoftware(VisualizerEngine*) override { return software; }
    float perVertexMs(VisualizerEngine*) override { return 1.0f; }
    int presetComplexity(VisualizerEngine*) override { return deck.complexity; }
    int totalShapeInstances(VisualizerEngine*) override { return deck.shapes; }
    void setShapeInstanceLimit(VisualizerEngine*, int limit) override {
        note("setShapeInstanceLimit " + std::to_string(limit));
    }
    void setMeshScale(VisualizerEngine*, float scale) override {
        note("setMeshScale " + num(scale));
    }

    void setPresetDirectory(VisualizerEngine*, const std::string& path) override {
        note("setPresetDirectory " + path);
        // Kept for presetPath. No folder is read: names stays as the test scripted it.
        deck.folder = path;
    }
    void setRestorePreset(VisualizerEngine*, const std::string& name) override {
        note("setRestorePreset " + name);
        restore_ = name;
    }
    void startFirstPreset(VisualizerEngine*) override {
        note("startFirstPreset");
        // The first preset is the default, and a deck name equal to the restore name overrides it:
        // with "One", "Two" and a restore name of "Two", pending becomes 1. A name that is not in
        // the deck leaves 0, and of duplicates the last one wins because the loop runs on.
        deck.pending = 0;
        for (int i = 0; i < static_cast<int>(deck.names.size()); ++i)
            if (!restore_.empty() && deck.names[i] == restore_) deck.pending = i;
        // An empty deck has no index 0; left pending, it would make tryActivatePending read past
        // the end of names.
        if (deck.names.empty()) deck.pending = -2;
    }
    // Steps from selected, not from pending, so two requests before an activation move one preset,
    // not two. The modulo wraps: with two names, 1 goes to (1 + 1) % 2 = 0, and with nothing
    // selected (-1 + 1) % 2 = 0 picks the first.
    void nextPreset(VisualizerEngine*) override {
        note("nextPreset");
        if (!deck.names.empty())
            deck.pending = (deck.selected + 1) % static_cast<int>(deck.names.size());
    }
    void previousPreset(VisualizerEngine*) override {
        note("previousPreset");
        const int n = static_cast<int>(deck.names.size());
        // Adding n before the modulo keeps the step back from the first preset from going
        // negative: with three names, 0 goes to (0 + 3 - 1) % 3 = 2.
        if (n > 0) deck.pending = (deck.selected + n - 1) % n;
    }
    void randomPreset(VisualizerEngine*) override {
        note("randomPreset");
        if (!deck.names.empty()) deck.pending = -1;
    }
    // Only logged: pending and selected stay as they are, so the preset queries do not reflect the
    // path, and any path is reported as loaded.
    bool loadPreset(VisualizerEngine*, const std::string& path) override {
        note("loadPreset " + path);
        return true;
    }
    bool loadPresetAt(VisualizerEngine*, int index) override {
        note("loadPresetAt " + std::to_string(index));
        // A refused index leaves an earlier pending request standing.
        if (index < 0 || index >= static_cast<int>(deck.names.size())) return false;
        deck.pending = index;
        return true;
    }
    // There is one pending slot, so only the latest request is carried out. The result is true
    // whenever there was a request, even one for the preset already selected.
    bool tryActivatePending(VisualizerEngine*) override {
        note("tryActivatePending");
        if (deck.pending == -2) return false;
        deck.selected = deck.pending == -1 ? deck.randomPick : deck.pending;
        deck.active = deck.names[deck.selected];
        deck.pending = -2;
        return true;
    }
    std::string presetName(VisualizerEngine*) override {
        return deck.selected >= 0 ? deck.names[deck.selected] : std::string();
    }
    // On false, name is left untouched, so the caller has to check the result before using it.
    bool activePresetName(VisualizerEngine*, std::string& name) override {
        if (deck.active.empty()) return false;
        name = deck.active;
        return true;
    }
    std::string presetPath(VisualizerEngine*) override {
        // Folder "/presets" and name "One" give "/presets/One.milk". Before the first activation
        // the path is empty.
        return deck.selected >= 0 ? deck.folder + "/" + deck.names[deck.selected] + ".milk"
                                  : std::string();
    }
    int currentPresetIndex(VisualizerEngine*) override { return deck.selected; }
    int presetCount(VisualizerEngine*) override { return static_cast<int>(deck.names.size()); }
    std::string presetNameAt(VisualizerEngine*, int index) override {
        return index >= 0 && index < static_cast<int>(deck.names.size()) ? deck.names[index]
                                                                         : std::string();
    }
    void setPresetDuration(VisualizerEngine*, float seconds) override {
        note("setPresetDuration " + num(seconds));
    }
    void setAutoAdvance(VisualizerEngine*, bool on) override {
        note(std::string("setAutoAdvance ") + (on ? "1" : "0"));
    }
    void setShuffleEnabled(VisualizerEngine*, bool on) override {
        note(std::string("setShuffleEnabled ") + (on ? "1" : "0"));
    }
    void setTransitionsEnabled(VisualizerEngine*, bool on) override {
        note(std::string("setTransitionsEnabled ") + (on ? "1" : "0"));
    }

    void pushAudio(VisualizerEngine*, const float*, uint32_t count) override {
        // Adds up values, not calls. Relaxed order is enough for a total that no other data
        // depends on.
        pushedValues.fetch_add(count, std::memory_order_relaxed);
    }
    void setAudioDelay(VisualizerEngine*, float delayMs, int rate) override {
        note("setAudioDelay " + num(delayMs) + " " + std::to_string(rate));
    }
    void resyncDelayBuffer(VisualizerEngine*) override { note("resyncDelayBuffer"); }
    VisualizerAudioHealth audioHealth(VisualizerEngine*) override { return health; }

    void osdSetSettings(VisualizerEngine*, int mode, int hold, int fade, bool a, bool t, bool s,
                        bool r) override {
        // The four flags become one run of digits in argument order: 1, 5, 2 with a and s set is
        // logged as "osdSetSettings 1 5 2 1010".
        note("osdSetSettings " + std::to_string(mode) + " " + std::to_string(hold) + " " +
             std::to_string(fade) + " " + bits({a, t, s, r}));
    }
    void osdSetUiScale(VisualizerEngine*, float scale) override {
        note("osdSetUiScale " + num(scale));
    }
    void osdSetFonts(VisualizerEngine*, const std::string& regular,
                     const std::string& bold) override {
        note("osdSetFonts " + regular + "|" + bold);
    }
    void osdSetTrack(VisualizerEngine*, const std::string& title, const std::string& artist,
                     const std::string& album, const std::string& id, bool artExpected,
                     uint32_t durationMs) override {
        note("osdSetTrack " + title + "|" + artist + "|" + album + "|" + id + "|" +
             (artExpected ? "1" : "0") + "|" + std::to_string(durationMs));
    }
    void osdSetPlayback(VisualizerEngine*, int state, int position, int duration) override {
        note("osdSetPlayback " + std::to_string(state) + " " + std::to_string(position) + " " +
             std::to_string(duration));
    }
    void osdSetSeekprint(VisualizerEngine*, const float* levels, int count) override {
        // Null levels are logged as 0 whatever count says; the levels themselves are not recorded.
        note("osdSetSeekprint " + std::to_string(levels != nullptr ? count : 0));
    }
    void osdSetArt(VisualizerEngine*, const unsigned char* rgba, uint32_t w, uint32_t h) override {
        note(rgba != nullptr ? "osdSetArt " + std::to_string(w) + "x" + std::to_string(h)
                             : std::string("osdSetArt none"));
    }
    void osdClear(VisualizerEngine*) override { note("osdClear"); }
    void osdSetChip(VisualizerEngine*, bool chip) override {
        note(std::string("osdSetChip ") + (chip ? "1" : "0"));
    }
    void osdDemo(VisualizerEngine*) override { note("osdDemo"); }

    AdaptiveScaler* scalerCreate(const std::string& profile) override {
        note("scalerCreate " + profile);
        // Each scaler gets this same address and shares the one script in the scaler field, so two
        // of them cannot be told apart by pointer.
        return reinterpret_cast<AdaptiveScaler*>(&scalerToken_);
    }
    void scalerDestroy(AdaptiveScaler*) override {
        note("scalerDestroy");
        ++scalersDestroyed_;
    }
    void scalerSetPersistence(AdaptiveScaler*, void* context, AdaptiveScalerLoadFn load,
                              AdaptiveScalerSaveFn save) override {
        scaler.context = context;
        scaler.load = load;
        scaler.save = save;
    }
    void scalerConfigureRefreshRate(AdaptiveScaler*, int hz) override {
        note("scalerConfigureRefreshRate " + std::to_string(hz));
    }
    void scalerSetNativeBounds(AdaptiveScaler*, uint32_t w, uint32_t h) override {
        nativeWidth = w;
        nativeHeight = h;
    }
    uint32_t scalerDrawableWidth(AdaptiveScaler*) override { return scaler.drawableWidth; }
    uint32_t scalerDrawableHeight(AdaptiveScaler*) override { return scaler.drawableHeight; }
    void scalerOnPresetChange(AdaptiveScaler*, int complexity, const std::string& name,
                              int shapes) override {
        note("scalerOnPresetChange " + std::to_string(complexity) + " " + name + " " +
             std::to_string(shapes));
    }
    void scalerUpdate(AdaptiveScaler*, float gpu, float frame, float perVertex) override {
        // The frame time is kept here but left out of the log line, which holds only the gpu and
        // per-vertex times.
        lastFrameMs = frame;
        lastGpuMs = gpu;
        note("scalerUpdate " + num(gpu) + " " + num(perVertex));
    }
    void scalerSetMaxScale(AdaptiveScaler*, float scale) override {
        note("scalerSetMaxScale " + num(scale));
    }
    bool scalerIsHalfRate(AdaptiveScaler*) override { return scaler.halfRate; }
    bool scalerTakePendingDrawableSize(AdaptiveScaler*, uint32_t* w, uint32_t* h) override {
        // With nothing pending, w and h are not written. The other take calls treat their outputs
        // the same way.
        if (!scaler.pendingDrawable) return false;
        *w = scaler.pendingDrawable->first;
        *h = scaler.pendingDrawable->second;
        // Without the reset, every later poll would report the same size change again.
        scaler.pendingDrawable.reset();
        return true;
    }
    bool scalerTakePendingMeshScale(AdaptiveScaler*, float* scale) override {
        if (!scaler.pendingMesh) return false;
        *scale = *scaler.pendingMesh;
        scaler.pendingMesh.reset();
        return true;
    }
    bool scalerTakePendingShapeLimit(AdaptiveScaler*, int* limit) override {
        if (!scaler.pendingShapes) return false;
        *limit = *scaler.pendingShapes;
        scaler.pendingShapes.reset();
        return true;
    }
    bool scalerTakePendingFrameRate(AdaptiveScaler*, int* fps) override {
        if (!scaler.pendingFps) return false;
        *fps = *scaler.pendingFps;
        scaler.pendingFps.reset();
        return true;
    }

    uint32_t nativeWidth = 0, nativeHeight = 0;
    float lastFrameMs = 0;
    float lastGpuMs = 0;

private:
    // Takes the lock itself, and the mutex is not recursive, so it must not be called with mutex_
    // held.
    void note(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(line));
    }
    static std::string num(double v) {
        char text[32];
        // %g keeps six significant digits and drops trailing zeros, so 2.0f is logged as "2" and
        // 0.51f as "0.51" although the float is not exactly that. Expected strings in tests depend
        // on this form.
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    static std::string bits(std::initializer_list<bool> values) {
        std::string out;
        for (bool b : values) out += b ? '1' : '0';
        return out;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int handles_[8] = {};
    int next_ = 0;
    int scalerToken_ = 0;
    VisualizerEngine* live_ = nullptr;
    int destroyed_ = 0;
    int scalersDestroyed_ = 0;
    std::string restore_;
};

}  // namespace shelltest
