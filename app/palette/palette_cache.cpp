/*
 * Takes each picture through three hops: the art completion posts an extraction to the serial
 * queue, the extraction posts its palette to the main thread, and there it is put in memCache and
 * then sent to the engine. These steps hold State weakly between hops, so pending work does not
 * keep a destroyed cache alive. memCache has no lock because it belongs to the main thread; the
 * handle has one, since it can be detached from another thread.
 */
#include "app/palette/palette_cache.h"

#include <mutex>
#include <utility>

#include "app/artwork/art_cache_rules.h"
#include "app/engine_api/engine_handle.h"
#include "app/palette/album_color_extractor.h"
#include "app/palette/palette_json.h"
#include "app/seam/main_thread.h"
#include "app/seam/work_queue.h"

namespace vorlind {

namespace {

constexpr std::int32_t kUtilityPriority = -5;

}  // namespace

struct PaletteCache::State {
    std::shared_ptr<MainThread> mainThread;
    std::map<std::string, Palette> memCache;  // main thread only
    std::mutex handleLock;
    std::shared_ptr<EngineHandle> rawHandle;  // under handleLock

    // Main thread.
    void saveToBridge(const std::string& key) {
        // Held through the engine call, so a detachHandle() on another thread waits until the call
        // is over. Copying the pointer and unlocking early would break that.
        std::lock_guard<std::mutex> lock(handleLock);
        if (!rawHandle) return;
        const auto it = memCache.find(key);
        if (it == memCache.end()) return;
        const std::string text = paletteEntryJson(it->second);
        rawHandle->api().palettePut(rawHandle->raw(), key.c_str(), text.c_str());
    }
};

PaletteCache::PaletteCache(Config config, std::shared_ptr<EngineHandle> handle)
    : state_(std::make_shared<State>()),
      extractionQueue_(
          std::make_shared<WorkQueue>(WorkQueue::serial(kExtractionQueueLabel, kUtilityPriority))) {
    state_->mainThread = std::move(config.mainThread);
    state_->rawHandle = std::move(handle);
}

PaletteCache::~PaletteCache() {
    // Extractions still queued finish first; their results find no cache and are dropped.
    extractionQueue_.reset();
}

// The server's id is part of the key because two servers can use the same path for different art.
std::string PaletteCache::cacheKey(const std::string& machineId, const std::string& path) {
    return art_cache_rules::digestKey(machineId + ":" + path);
}

void PaletteCache::prefetch(ArtCache& artCache, const std::vector<ArtCache::Item>& items,
                            const std::string& serverURL, const std::string& authToken) {
    for (const ArtCache::Item& item : items) {
        std::string key = cacheKey(item.machineId, item.thumbPath);
        if (state_->memCache.count(key) != 0) continue;
        std::weak_ptr<State> weak = state_;
        std::weak_ptr<WorkQueue> extraction = extractionQueue_;
        artCache.fetch(
            item.thumbPath, serverURL, authToken, item.machineId, ArtCache::kArtWidth,
            [weak, extraction, key = std::move(key)](ArtImageRef image) mutable {
                auto state = weak.lock();
                auto queue = extraction.lock();
                // Missing art leaves nothing in memCache, so a later prefetch() asks for it again.
                // Art that arrives but cannot be drawn is remembered as the default greys.
                if (!state || !queue || !image) return;
                // The extraction needs only the way back to the main thread, so it carries that
                // instead of the State.
                auto main = state->mainThread;
                state.reset();
                queue->post([weak, main, key = std::move(key), image = std::move(image)]() mutable {
                    Palette palette = AlbumColorExtractor::extractPalette(image, true);
                    main->post(
                        [weak, key = std::move(key), palette = std::move(palette)]() mutable {
                            auto alive = weak.lock();
                            if (!alive) return;
                            // Stored first, because saveToBridge() reads the palette back from
                            // memCache.
                            alive->memCache[key] = std::move(palette);
                            alive->saveToBridge(key);
                        });
                });
            });
    }
}

void PaletteCache::clear() {
    state_->memCache.clear();
    std::lock_guard<std::mutex> lock(state_->handleLock);
    if (state_->rawHandle) state_->rawHandle->api().paletteClear(state_->rawHandle->raw());
}

void PaletteCache::detachHandle() {
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // handle is released with the mutex already free.
    std::shared_ptr<EngineHandle> dropped;
    std::lock_guard<std::mutex> lock(state_->handleLock);
    dropped = std::move(state_->rawHandle);
}

std::optional<Palette> PaletteCache::palette(const std::string& key) const {
    const auto it = state_->memCache.find(key);
    if (it == state_->memCache.end()) return std::nullopt;
    return it->second;
}

std::size_t PaletteCache::count() const { return state_->memCache.size(); }

}  // namespace vorlind
