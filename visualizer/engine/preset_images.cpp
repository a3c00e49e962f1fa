/*
 * Finds image files for presets, uploads them as textures and remembers the result by name in one
 * cache. Plain names go through loadNamed(), while a random slot first gets a file stem from
 * pickRandom() and then loads that stem the same way, so a slot and its chosen image share one
 * texture id. The owner map records which preset a slot was chosen for, and also tells
 * destroyAll() which entries are such aliases. Sprites use the same cache under prefixed keys,
 * since their pixels are altered by the colour key before upload.
 */
#include "visualizer/engine/preset_images.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/foundation/logger.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/presets/image_loader.h"
#include "visualizer/presets/texture_rules.h"

namespace visualizer {

namespace {
constexpr const char* kImagesTag = "Viz";
}  // namespace

// Both folders are joined to file names by plain concatenation, so each string must end with a
// path separator.
void PresetImages::setFolders(const std::string& textures, const std::string& sprites) {
    texturesDir_ = textures;
    spritesDir_ = sprites;
}

// Slots already chosen for the current preset keep their texture; the seed counts from the next
// pick.
void PresetImages::chooseBySeed(uint32_t seed) {
    bySeed_ = true;
    seed_ = seed;
}

// A result of 0 covers both a name never asked for and one whose load failed.
uint32_t PresetImages::cached(const std::string& name) const {
    const auto it = cache_.find(name);
    return it != cache_.end() ? it->second.textureId : 0;
}

// The owner records outlive the cache here; load() then finds no cache entry for the slot and
// picks again.
void PresetImages::destroyAll() {
    if (config_.renderer != nullptr) {
        for (const auto& [name, entry] : cache_) {
            // Random slots share their chosen image's id; destroy each id once.
            if (entry.textureId == 0 || randomOwners_.count(name) != 0) continue;
            config_.renderer->destroyTexture(entry.textureId);
        }
    }
    cache_.clear();
}

// On failure texture is 0 while width and height keep the caller's values. A failed sprite is not
// cached, so the next call tries the files again.
bool PresetImages::loadSprite(const SpriteData& data, uint32_t& texture, uint32_t& width,
                              uint32_t& height) {
    texture = 0;
    // Without a colour key the key is 0, which makes opaque black pixels transparent.
    const uint32_t key = data.hasColorKey ? data.colorkey : 0u;
    const char* overrideEnv = std::getenv("MILKDROP_SPRITE_TEXTURE_OVERRIDE");
    const bool useOverride = overrideEnv != nullptr && *overrideEnv != '\0';
    char keyText[16];
    // The colour is part of the cache key because keying changes the uploaded pixels: one image
    // with keys 0xFF00FF and 0x000000 needs two textures, ending in ":ckff00ff" and ":ck000000".
    std::snprintf(keyText, sizeof keyText, ":ck%06x", key & 0xFFFFFFu);
    std::string cacheKey = "sprite:" + data.name + keyText;
    if (useOverride) cacheKey += std::string(":override:") + overrideEnv;

    const std::string first = spritesDir_ + data.name;
    const std::string second = texturesDir_ + data.name;
    if (auto hit = cache_.find(cacheKey); hit != cache_.end()) {
        texture = hit->second.textureId;
        width = static_cast<uint32_t>(hit->second.width);
        height = static_cast<uint32_t>(hit->second.height);
        partLogf(config_.log, 0, "Sprite: cache hit '%s' (%dx%d)", data.name.c_str(),
                 hit->second.width, hit->second.height);
    } else {
        // The name has no folder part; "." and ".." would still leave the image folders.
        const bool nameInsideFolders = data.name != "." && data.name != "..";
        ImageData image;
        std::string source;
        // An override replaces both folder candidates; if it cannot be loaded, neither folder is
        // tried.
        if (useOverride) {
            if (loadImage(overrideEnv, image)) source = overrideEnv;
        } else if (nameInsideFolders) {
            for (const std::string& candidate : {first, second}) {
                if (loadImage(candidate, image)) {
                    source = candidate;
                    break;
                }
            }
        }
        if (!source.empty() && config_.renderer != nullptr) {
            // The key is laid out as 0xRRGGBB, so 0xFF8000 gives r=255, g=128, b=0. Only an exact
            // match with full alpha is keyed.
            const uint8_t r = static_cast<uint8_t>(key >> 16);
            const uint8_t g = static_cast<uint8_t>(key >> 8);
            const uint8_t b = static_cast<uint8_t>(key);
            // A keyed pixel turns black as well as transparent: the blends that take the colour
            // as premultiplied (decal, additive, screen) would otherwise draw the key colour,
            // and filtering would bleed it into the sprite's edges.
            for (std::size_t p = 0; p + 3 < image.pixels.size(); p += 4) {
                uint8_t* px = &image.pixels[p];
                if (px[0] == r && px[1] == g && px[2] == b && px[3] == 255)
                    px[0] = px[1] = px[2] = px[3] = 0;
            }
            const uint32_t id = config_.renderer->createTextureFromData(
                image.pixels.data(), static_cast<uint32_t>(image.width),
                static_cast<uint32_t>(image.height), PixelFormat::RGBA8);
            if (id != 0) {
                // The mipmaps come after keying, so the smaller levels are built from the cleared
                // pixels too.
                config_.renderer->generateMipmaps(id);
                cache_[cacheKey] = {id, image.width, image.height};
                texture = id;
                width = static_cast<uint32_t>(image.width);
                height = static_cast<uint32_t>(image.height);
                partLogf(config_.log, 0, "Sprite: loaded '%s' from '%s' (%dx%d)", data.name.c_str(),
                         source.c_str(), image.width, image.height);
            }
        }
    }
    if (texture == 0) {
        partLogf(config_.log, 2, "Sprite: failed to load '%s' candidates='%s' '%s'",
                 data.name.c_str(), first.c_str(), second.c_str());
        return false;
    }
    return true;
}

uint32_t PresetImages::loadNamed(const std::string& name) {
    // A remembered failure also hits here and returns 0 without touching the disk.
    if (auto it = cache_.find(name); it != cache_.end()) return it->second.textureId;
    ImageData image;
    bool loaded = false;
    // A texture name comes from preset text: it must stay a file name inside the folders.
    const bool plainName = !name.empty() && name.find_first_of("/\\") == std::string::npos &&
                           name != "." && name != "..";
    for (const std::string* folder : {&texturesDir_, &spritesDir_}) {
        if (!plainName) break;
        // The empty extension comes last and serves names that already carry one: "fog.png" is
        // tried as "fog.png.jpg" and so on before "fog.png" itself. Every extension is tried in
        // the texture folder before the sprite folder.
        for (const char* extension : {".jpg", ".png", ".jpeg", ".jfif", ""}) {
            if (loadImage(*folder + name + extension, image)) {
                loaded = true;
                break;
            }
        }
        if (loaded) break;
    }
    uint32_t id = 0;
    if (loaded && config_.renderer != nullptr) {
        id = config_.renderer->createTextureFromData(
            image.pixels.data(), static_cast<uint32_t>(image.width),
            static_cast<uint32_t>(image.height), PixelFormat::RGBA8);
    }
    if (id == 0) {
        partLogf(config_.log, 2, "Failed to load external texture: %s", name.c_str());
        cache_[name] = {};
        return 0;
    }
    config_.renderer->generateMipmaps(id);
    partLogf(config_.log, 0, "Loaded external texture: %s (%dx%d)", name.c_str(), image.width,
             image.height);
    cache_[name] = {id, image.width, image.height};
    return id;
}

uint32_t PresetImages::load(const std::string& name, const Asker& asker) {
    std::string hint;
    if (!parseRandomSlotName(name, &hint)) return loadNamed(name);
    const std::string& key = asker.key;
    // The same preset gets its earlier choice back, even a remembered 0; a different key falls
    // through to a new pick.
    if (auto owner = randomOwners_.find(name);
        owner != randomOwners_.end() && owner->second == key) {
        if (auto it = cache_.find(name); it != cache_.end()) {
            return it->second.textureId;
        }
    }
    const std::string chosen = pickRandom(name, hint, asker.name);
    if (!chosen.empty()) {
        const uint32_t id = loadNamed(chosen);
        if (id != 0) {
            // The copy shares the texture id rather than owning a second texture. Inserting the
            // slot may rehash the map, but references to unordered_map elements stay valid through
            // that.
            cache_[name] = cache_[chosen];
            randomOwners_[name] = key;
            logDebug(kImagesTag, "Random texture %s -> %s", name.c_str(), chosen.c_str());
            if (config_.observer != nullptr) {
                config_.observer->onVizLog(1, "Random texture " + name + " -> " + chosen);
            }
            return id;
        }
    }
    logWarn(kImagesTag, "No texture files for random slot: %s", name.c_str());
    if (config_.observer != nullptr) {
        config_.observer->onVizLog(2, "No texture files for random slot: " + name);
    }
    // The failure is stored with its owner, so this preset does not scan the folder again for the
    // slot, while another preset does.
    cache_[name] = {};
    randomOwners_[name] = key;
    return 0;
}

std::string PresetImages::pickRandom(const std::string& slot, const std::string& hint,
                                     const std::string& presetName) {
    namespace fs = std::filesystem;
    std::vector<std::string> candidates;
    std::error_code error;
    // With the error_code form a missing folder sets error instead of throwing, and the loop below
    // is skipped.
    fs::directory_iterator it(texturesDir_, error);
    auto lowered = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string lowHint = lowered(hint);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        if (!it->is_regular_file(statusError) || statusError) continue;
        const std::string file = it->path().filename().string();
        auto endsWith = [&](const char* suffix, std::size_t length) {
            return file.size() > length && file.compare(file.size() - length, length, suffix) == 0;
        };
        if (!(endsWith(".jpg", 4) || endsWith(".png", 4) || endsWith(".jpeg", 5) ||
              endsWith(".jfif", 5))) {
            continue;
        }
        // Only the stem is kept, as loadNamed() adds the extension. With fog.jpg and fog.png
        // present, "fog" is listed twice and is twice as likely, yet both load the same texture.
        const std::string stem = file.substr(0, file.rfind('.'));
        // Case is ignored: the hint "fog" accepts "Fog_blue" but not "bluefog".
        if (!lowHint.empty() && lowered(stem).compare(0, lowHint.size(), lowHint) != 0) continue;
        if (!lowHint.empty() && stem.size() < lowHint.size()) continue;
        candidates.push_back(stem);
    }
    if (candidates.empty()) return {};
    // Directory order is unspecified, so without sorting one seed could choose different files on
    // different machines.
    std::sort(candidates.begin(), candidates.end());
    uint64_t position = 0;
    if (bySeed_ || config_.rng == nullptr) {
        // The remainder keeps the position in range: a hash of 17 over 5 candidates gives 2.
        position = deterministicTextureHash(seed_, presetName, slot, hint) % candidates.size();
    } else {
        // Both bounds are inclusive, hence size minus one; the empty case has already returned.
        position = std::uniform_int_distribution<uint64_t>(0, candidates.size() - 1)(*config_.rng);
    }
    return candidates[static_cast<std::size_t>(position)];
}

}  // namespace visualizer
