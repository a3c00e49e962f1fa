#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/models/art_image.h"

namespace vorlind {

class EngineHandle;

// One album to fetch art or a palette for: a server's thumbnail path and that server.
struct AlbumArtItem {
    std::string thumbPath;
    std::string machineId;

    bool operator==(const AlbumArtItem&) const = default;
};

// What the engine model asks of the album-art cache (ArtCache implements it). One cache
// exists per engine connection, made by the model's Config::makeArtCache with the new
// engine's handle and detached before the model lets go of that handle.
//
// Threads: fetch() and prefetch() from any thread (the model calls them on the main thread
// and, for the mesh sender's art, on a work queue); detachHandle() on the main thread.
class AlbumArtCache {
public:
    using Completion = std::function<void(ArtImageRef image)>;

    virtual ~AlbumArtCache() = default;

    // The art of a thumbnail path of a server at a pixel width (the model asks for 800).
    // The completion runs exactly once: at once on the calling thread for an image already in
    // memory, else later on the main thread; with null when the art cannot be had.
    virtual void fetch(const std::string& thumbPath, const std::string& serverURL,
                       const std::string& authToken, const std::string& machineId, int width,
                       Completion completion) = 0;
    // fetch() of each item in order with a completion that ignores its image.
    virtual void prefetch(const std::vector<AlbumArtItem>& items, const std::string& serverURL,
                          const std::string& authToken, int width) = 0;
    // From now on the cache makes no engine call; its memory and files stay usable. When it
    // returns no engine call of the cache is in progress.
    virtual void detachHandle() = 0;
};

// What the engine model and the settings window ask of the palette cache (PaletteCache
// implements it); made by Config::makePaletteCache beside the art cache.
//
// Threads: main thread.
class AlbumPaletteCache {
public:
    virtual ~AlbumPaletteCache() = default;

    // Works out the palettes of these albums in the background (art through `artCache`) and
    // hands each to the engine.
    virtual void prefetch(std::shared_ptr<AlbumArtCache> artCache,
                          const std::vector<AlbumArtItem>& items, const std::string& serverURL,
                          const std::string& authToken) = 0;
    // Forgets every palette, in memory and in the engine (the settings' cache clearing).
    virtual void clear() = 0;
    // As AlbumArtCache::detachHandle.
    virtual void detachHandle() = 0;
};

using ArtCacheFactory =
    std::function<std::shared_ptr<AlbumArtCache>(const std::shared_ptr<EngineHandle>& handle)>;
using PaletteCacheFactory =
    std::function<std::shared_ptr<AlbumPaletteCache>(const std::shared_ptr<EngineHandle>& handle)>;

}  // namespace vorlind
