/*
 * Stands in for a renderer and a log observer by appending each recorded call to public vectors
 * that tests read directly. Shaders and textures take ids from one counter, so an id is never
 * shared between the two kinds. Destroying only notes the id; the texture's record stays in the
 * list.
 */
#pragma once

// A renderer that hands out ids and records what it was asked to do, for the preset
// run-time tests. Pixel data of every created texture is kept.

#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/renderer.h"

namespace presettest {

class RecordingRenderer : public visualizer::Renderer {
public:
    struct Texture {
        uint32_t id;
        int32_t width;
        int32_t height;
        std::vector<uint8_t> pixels;
    };

    uint32_t compileShader(const std::string&, const std::string&, int32_t) override {
        return nextId++;
    }
    uint32_t createTextureFromData(const uint8_t* pixels, int32_t width, int32_t height,
                                   int32_t) override {
        // A refused texture returns 0, leaves no record and uses up no id.
        if (failTextures) return 0;
        // Copies four bytes per pixel, so a 2 x 2 texture reads 16 bytes from the caller's buffer.
        // The cast widens before multiplying.
        created.push_back(
            {nextId, width, height,
             std::vector<uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)});
        return nextId++;
    }
    void generateMipmaps(uint32_t id) override { mipmapped.push_back(id); }
    void destroyTexture(uint32_t id) override { destroyedTextures.push_back(id); }
    void destroyShader(uint32_t id) override { destroyedShaders.push_back(id); }
    void waitIdle() override { ++waits; }

    bool failTextures = false;
    uint32_t nextId = 100;
    std::vector<Texture> created;
    std::vector<uint32_t> mipmapped;
    std::vector<uint32_t> destroyedTextures;
    std::vector<uint32_t> destroyedShaders;
    int waits = 0;
};

class RecordingLog : public visualizer::VizLogObserver {
public:
    void onVizLog(int level, const std::string& line) override {
        lines.push_back((level == 2 ? "W " : "I ") + line);
    }
    // Matches whole lines, prefix included, so pass "W text" rather than "text".
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines) n += l == line ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines;
};

}  // namespace presettest
