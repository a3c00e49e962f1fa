/*
 * Turns strings into textures and caches them, with the slow rasterising done on a worker.
 * acquireRun looks among the finished runs, then among the pending bitmaps, and otherwise posts a
 * job and returns the nearest cached size for the time being. The job only fills a record in
 * memory; a later request for the same key makes the texture, so renderer calls stay on the
 * caller's thread. One mutex guards fonts, runs, use order and pending records. A font set is
 * replaced as a whole and not altered once installed, so measuring and rasterising can use theirs
 * without the lock.
 */
#include "visualizer/osd/stb_text_provider.h"

#include <cmath>
#include <optional>
#include <utility>

#include "visualizer/osd/text_run_rules.h"

namespace visualizer::osd {

// Starts with an empty set rather than null, so the other methods can look at fonts_->regular
// without first testing fonts_.
StbTextProvider::StbTextProvider() : fonts_(std::make_shared<FontSet>()) {}

StbTextProvider::~StbTextProvider() = default;

std::shared_ptr<const FontSet> StbTextProvider::fontsLocked() const { return fonts_; }

// Call with mutex_ held and a set that nobody else has yet, since its generation is written here.
// The new number goes into every later key, so runs made with the old faces are no longer found
// and leave the cache by normal eviction.
void StbTextProvider::installLocked(std::shared_ptr<FontSet> fonts) {
    fonts->generation = nextGeneration_++;
    fonts_ = std::move(fonts);
    // Bitmaps still being made are of the old faces: their jobs now fill records nobody
    // looks at.
    pending_.clear();
}

bool StbTextProvider::setFonts(const std::string& regularPath, const std::string& boldPath) {
    // Both files are loaded before the lock is taken, so a slow disk does not hold up a thread
    // that needs the mutex.
    std::shared_ptr<const FontFace> regular = FontFace::load(regularPath);
    std::shared_ptr<const FontFace> bold = FontFace::load(boldPath);
    std::lock_guard<std::mutex> lock(mutex_);
    if (regular || bold) {
        // Works on a copy because running jobs may still read the current set. A face that failed
        // to load keeps its predecessor, so the result tells whether a regular face is present,
        // not whether this call loaded one.
        auto next = std::make_shared<FontSet>(*fonts_);
        if (regular) {
            next->regular = std::move(regular);
        }
        if (bold) {
            next->bold = std::move(bold);
        }
        installLocked(std::move(next));
    }
    return fonts_->regular != nullptr;
}

void StbTextProvider::addFallback(const std::string& path) {
    std::shared_ptr<const FontFace> face = FontFace::load(path);
    if (!face) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<FontSet>(*fonts_);
    next->fallbacks.push_back(std::move(face));
    installLocked(std::move(next));
}

bool StbTextProvider::ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fonts_->regular != nullptr;
}

// Takes a reference to the font set under the lock and measures after releasing it. The size is
// used exactly as given, while bitmaps are made at the quantised size.
float StbTextProvider::widthOf(const std::string& text, float size) const {
    if (size <= 0.0f || text.empty()) {
        return 0.0f;
    }
    std::shared_ptr<const FontSet> fonts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fonts = fontsLocked();
    }
    if (!fonts->regular) {
        return 0.0f;
    }
    return measureText(*fonts, decodeUtf8(text), size, false);
}

// Goes through all cached runs for the same text in another size, which lets a growing or
// shrinking text stay visible while its exact size is made. Gives a run with texture 0 when there
// is none. The use order is left alone, so standing in does not keep a run in the cache longer.
TextRun StbTextProvider::nearestCachedLocked(uint64_t fontSet, const std::string& text, float size,
                                             bool bold, const OsdColor& colour) const {
    std::optional<int> best;
    const TextRun* bestRun = nullptr;
    for (const auto& [key, run] : runs_) {
        const std::optional<int> candidate = substituteSizeOf(key, fontSet, text, bold, colour);
        if (candidate && betterSubstitute(*candidate, best, size)) {
            best = candidate;
            bestRun = &run;
        }
    }
    return bestRun != nullptr ? *bestRun : TextRun{};
}

void StbTextProvider::dropAbandonedLocked() {
    // A finished bitmap waits for the next request of its key; texts that are asked for no
    // more (a window being resized asks for a new size every frame) would keep theirs
    // forever. Past the cache's own size, finished ones are let go.
    if (pending_.size() < kMaxRuns) {
        return;
    }
    // Unfinished records stay, so the table can exceed kMaxRuns while many jobs are waiting. A
    // text dropped here is rasterised again if it is requested later.
    for (auto it = pending_.begin(); it != pending_.end();) {
        it = it->second->done ? pending_.erase(it) : std::next(it);
    }
}

// The front is the most recently used key. Removing before adding keeps each key in the list once;
// the search is linear, which the limited number of runs keeps short.
void StbTextProvider::touchLocked(const std::string& key) {
    lru_.remove(key);
    lru_.push_front(key);
}

// Drops runs from the least recently used end until kMaxRuns remain. It destroys textures, so it
// may only be reached from a thread that may use the renderer.
void StbTextProvider::evictLocked(Renderer& renderer) {
    while (runs_.size() > kMaxRuns && !lru_.empty()) {
        const std::string oldest = std::move(lru_.back());
        lru_.pop_back();
        const auto it = runs_.find(oldest);
        if (it == runs_.end()) {
            continue;
        }
        if (it->second.texture != 0) {
            renderer.destroyTexture(it->second.texture);
        }
        runs_.erase(it);
    }
}

void StbTextProvider::storeLocked(Renderer& renderer, const std::string& key, const TextRun& run) {
    runs_[key] = run;
    // The key must enter the use order before eviction: at the front it is the last to be dropped,
    // and a run missing from the list could not be evicted at all.
    touchLocked(key);
    evictLocked(renderer);
}

TextRun StbTextProvider::acquireRun(Renderer& renderer, const std::string& text, float size,
                                    bool bold, OsdColor colour) {
    if (size <= 0.0f || text.empty()) {
        return {};
    }
    // Close sizes are rounded to a common one, so they share a key and a texture instead of each
    // starting a job.
    const float quantized = quantizeSize(size);
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<const FontSet> fonts = fontsLocked();
    if (!fonts->regular) {
        return {};
    }
    const std::string key = runKey(fonts->generation, text, quantized, bold, colour);
    if (const auto cached = runs_.find(key); cached != runs_.end()) {
        touchLocked(key);
        return cached->second;
    }
    if (const auto waiting = pending_.find(key); waiting != pending_.end()) {
        if (!waiting->second->done) {
            return nearestCachedLocked(fonts->generation, text, quantized, bold, colour);
        }
        // Keeps the record alive past the erase, which gives up the table's reference while its
        // bitmap is still to be uploaded. If rasterising or the upload failed, nothing is stored
        // and the next request starts over.
        const std::shared_ptr<Pending> finished = waiting->second;
        pending_.erase(waiting);
        TextRun run;
        const RunBitmap& bitmap = finished->bitmap;
        if (finished->ok && !bitmap.pixels.empty()) {
            run.texture = renderer.createTextureFromData(
                bitmap.pixels.data(), static_cast<uint32_t>(bitmap.width),
                static_cast<uint32_t>(bitmap.height), PixelFormat::RGBA8);
            run.width = bitmap.width;
            run.height = bitmap.height;
            run.pad = bitmap.pad;
            run.advance = bitmap.advance;
        }
        if (run.texture != 0) {
            storeLocked(renderer, key, run);
        }
        return run;
    }
    const TextRun substitute =
        nearestCachedLocked(fonts->generation, text, quantized, bold, colour);
    dropAbandonedLocked();
    auto record = std::make_shared<Pending>();
    pending_.emplace(key, record);
    // Released before posting because the job needs the same mutex to deliver its result.
    lock.unlock();
    // The job shares ownership of its record and font set, so both survive a change of fonts. The
    // provider itself is held by plain pointer, so no job may still be running once its mutex is
    // gone.
    worker_.post([this, record, fonts, text, quantized, bold, colour] {
        RunBitmap bitmap;
        const bool ok = rasterizeText(*fonts, text, quantized, bold, colour, bitmap);
        std::lock_guard<std::mutex> done(mutex_);
        // A record taken off the table (new fonts, or made at once meanwhile) is dropped
        // with its bitmap when the last holder lets it go.
        if (ok) {
            record->bitmap = std::move(bitmap);
        }
        record->ok = ok;
        record->done = true;
    });
    return substitute;
}

// Rasterises on the calling thread and returns the exact size at once, for text that must not wait
// for the worker. The lock is free during that work.
TextRun StbTextProvider::acquireRunSync(Renderer& renderer, const std::string& text, float size,
                                        bool bold, OsdColor colour) {
    if (size <= 0.0f || text.empty()) {
        return {};
    }
    const float quantized = quantizeSize(size);
    std::shared_ptr<const FontSet> fonts;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fonts = fontsLocked();
        if (!fonts->regular) {
            return {};
        }
        key = runKey(fonts->generation, text, quantized, bold, colour);
        if (const auto cached = runs_.find(key); cached != runs_.end()) {
            touchLocked(key);
            return cached->second;
        }
    }
    RunBitmap bitmap;
    if (!rasterizeText(*fonts, text, quantized, bold, colour, bitmap) || bitmap.pixels.empty()) {
        return {};
    }
    TextRun run;
    run.texture =
        renderer.createTextureFromData(bitmap.pixels.data(), static_cast<uint32_t>(bitmap.width),
                                       static_cast<uint32_t>(bitmap.height), PixelFormat::RGBA8);
    run.width = bitmap.width;
    run.height = bitmap.height;
    run.pad = bitmap.pad;
    run.advance = bitmap.advance;
    // Without a texture the run is not cached, so the next call tries again.
    if (run.texture == 0) {
        return run;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock was released in between, so the key is looked up again. If a run is there by now,
    // the texture just made is destroyed; overwriting the entry would lose the older texture
    // without freeing it.
    if (const auto cached = runs_.find(key); cached != runs_.end()) {
        renderer.destroyTexture(run.texture);
        touchLocked(key);
        return cached->second;
    }
    // A background job for the same key may still be waiting. Later requests will find the cached
    // run first and not collect that record, so it is taken off the table here.
    pending_.erase(key);
    storeLocked(renderer, key, run);
    return run;
}

std::size_t StbTextProvider::cachedRunCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.size();
}

std::size_t StbTextProvider::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::size_t StbTextProvider::finishedPendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : pending_) n += entry.second->done ? 1 : 0;
    return n;
}

bool StbTextProvider::isCached(const std::string& text, float size, bool bold,
                               OsdColor colour) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Builds the key as acquireRun does, quantised size included, but leaves the use order
    // unchanged, so asking does not keep a run alive.
    return runs_.count(runKey(fonts_->generation, text, quantizeSize(size), bold, colour)) != 0;
}

}  // namespace visualizer::osd
