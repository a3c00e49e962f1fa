#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/artwork/art_cache.h"
#include "app/palette/palette_color.h"

namespace vorlind {

class EngineHandle;
class MainThread;
class WorkQueue;

// Works out the eight-colour palette of upcoming tracks' art ahead of time and hands each
// one to the engine's palette store (brisken_palette_put), keeping it in memory so that a
// palette is made once per thumbnail path and server for the connection.
//
// One PaletteCache exists per engine connection, made by the engine model beside the
// ArtCache with the same (possibly absent) handle and detached like it before the handle
// is destroyed or dropped; after detachHandle() returns no call through the handle runs.
// Detached, it goes on extracting and remembering but sends nothing.
//
// Threads: prefetch(), clear(), palette() and count() on the main thread, where the
// palettes live; extraction runs on the serial queue kExtractionQueueLabel (utility), one
// picture at a time in arrival order; detachHandle() from any thread. Destroying the cache
// waits for the extraction in progress.
class PaletteCache {
public:
    struct Config {
        std::shared_ptr<MainThread> mainThread;  // required
    };

    static constexpr const char* kExtractionQueueLabel = "com.brisken.palette.extract";

    // Makes no engine call.
    PaletteCache(Config config, std::shared_ptr<EngineHandle> handle);
    ~PaletteCache();
    PaletteCache(const PaletteCache&) = delete;
    PaletteCache& operator=(const PaletteCache&) = delete;

    // The 64-digit key of a server's thumbnail path: no width, so one palette serves every
    // size of the art.
    static std::string cacheKey(const std::string& machineId, const std::string& path);

    // For each item not yet in memory, in order: the art from `artCache` at 800 pixels, its
    // palette extracted off the main thread, then kept and sent to the engine. Returns at
    // once.
    void prefetch(ArtCache& artCache, const std::vector<ArtCache::Item>& items,
                  const std::string& serverURL, const std::string& authToken);
    // Forgets every palette here and empties the engine's palette store.
    void clear();
    void detachHandle();

    std::optional<Palette> palette(const std::string& key) const;
    std::size_t count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    // Shared with nothing but the art completions in flight, which hold it weakly.
    std::shared_ptr<WorkQueue> extractionQueue_;
};

}  // namespace vorlind
