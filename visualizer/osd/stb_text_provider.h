#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/foundation/worker_queue.h"
#include "visualizer/osd/font_set.h"
#include "visualizer/osd/text_provider.h"
#include "visualizer/osd/text_rasterizer.h"

namespace visualizer::osd {

// Text from TrueType files through stb_truetype: a regular and a bold face and fallbacks
// for characters they lack. Runs are kept in a least-recently-used cache of kMaxRuns
// textures; new ones are rasterised on a worker thread of the provider's own.
//
// Threads: the render thread calls widthOf, acquireRun and acquireRunSync, and is the only
// thread that touches the renderer; the worker only rasterises and stores a bitmap. setFonts
// and addFallback may be called from the render thread at any time: they install a new
// font set, and rasterisations already running keep the set they began with. `mutex_`
// guards the font set pointer, `runs_`, `pending_` and `lru_`.
class StbTextProvider : public TextProvider {
public:
    static constexpr std::size_t kMaxRuns = 96;

    StbTextProvider();
    // Runs the rasterisations still queued first. Textures of cached runs stay with the
    // renderer, which releases them itself.
    ~StbTextProvider() override;
    StbTextProvider(const StbTextProvider&) = delete;
    StbTextProvider& operator=(const StbTextProvider&) = delete;

    // A face whose file loads replaces its slot; one that fails leaves the slot as it was.
    // Returns ready().
    bool setFonts(const std::string& regularPath, const std::string& boldPath);
    // A file that does not load is dropped.
    void addFallback(const std::string& path);
    // Whether a regular face is loaded; until then nothing is measured or drawn.
    bool ready() const;

    // At the exact size given, in the regular face.
    float widthOf(const std::string& text, float size) const override;
    TextRun acquireRun(Renderer& renderer, const std::string& text, float size, bool bold,
                       OsdColor colour) override;
    TextRun acquireRunSync(Renderer& renderer, const std::string& text, float size, bool bold,
                           OsdColor colour) override;

    // For checks and diagnostics.
    std::size_t cachedRunCount() const;
    std::size_t pendingCount() const;
    std::size_t finishedPendingCount() const;
    bool isCached(const std::string& text, float size, bool bold, OsdColor colour) const;

private:
    struct Pending {
        RunBitmap bitmap;
        bool ok = false;
        bool done = false;
    };

    std::shared_ptr<const FontSet> fontsLocked() const;
    void installLocked(std::shared_ptr<FontSet> fonts);
    TextRun nearestCachedLocked(uint64_t fontSet, const std::string& text, float size, bool bold,
                                const OsdColor& colour) const;
    void dropAbandonedLocked();
    void touchLocked(const std::string& key);
    void evictLocked(Renderer& renderer);
    void storeLocked(Renderer& renderer, const std::string& key, const TextRun& run);

    mutable std::mutex mutex_;
    std::shared_ptr<const FontSet> fonts_;
    uint64_t nextGeneration_ = 1;
    std::unordered_map<std::string, TextRun> runs_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    std::list<std::string> lru_;  // most recently used first
    player::WorkerQueue worker_;  // last: it goes first
};

}  // namespace visualizer::osd
