#pragma once

// The images presets name, each loaded once into a texture and kept until the engine ends:
// textures by name from the preset folder's texture and sprite folders, random texture slots
// (one choice per preset, held until another preset asks) and the sprite's image with its
// colour key.
//
// Threads: render thread only (the textures are the renderer's).

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>

#include "visualizer/engine/part_log.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/presets/preset.h"

namespace visualizer {

class VizLogObserver;

class PresetImages {
public:
    struct CachedTexture {
        uint32_t textureId = 0;  // 0: the load failed
        int32_t width = 0;
        int32_t height = 0;
    };
    struct Config {
        Renderer* renderer = nullptr;        // not owned; may be null
        VizLogObserver* observer = nullptr;  // not owned; may be null
        // The engine's log at the observer's levels.
        PartLog log;
        // Random slots without a seed draw from this (the engine's generator).
        std::mt19937* rng = nullptr;
    };
    // The preset that asks, for its random slots.
    struct Asker {
        const std::string& key;  // its path, or its name without one
        const std::string& name;
    };

    explicit PresetImages(Config config) : config_(std::move(config)) {}

    void setFolders(const std::string& textures, const std::string& sprites);
    const std::string& texturesFolder() const noexcept { return texturesDir_; }
    const std::string& spritesFolder() const noexcept { return spritesDir_; }
    // Random slots choose by a hash of the seed, the preset's name and the slot from now on.
    void chooseBySeed(uint32_t seed);

    // The texture of a name or a random slot; 0 (logged, and remembered) when there is none.
    uint32_t load(const std::string& name, const Asker& asker);
    // A random slot's choice among the texture folder's images whose names begin with the hint.
    std::string pickRandom(const std::string& slot, const std::string& hint,
                           const std::string& presetName);
    // The sprite's image, keyed; false (logged) when there is none.
    bool loadSprite(const SpriteData& data, uint32_t& texture, uint32_t& width, uint32_t& height);
    // The texture loaded under the name, or 0.
    uint32_t cached(const std::string& name) const;
    // Destroys every texture loaded.
    void destroyAll();

private:
    friend class PresetImagesTestView;

    uint32_t loadNamed(const std::string& name);

    Config config_;
    std::unordered_map<std::string, CachedTexture> cache_;
    std::unordered_map<std::string, std::string> randomOwners_;  // slot -> preset key
    std::string texturesDir_;
    std::string spritesDir_;
    bool bySeed_ = false;
    uint32_t seed_ = 0;
};

}  // namespace visualizer
