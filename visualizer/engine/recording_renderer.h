#pragma once

// A renderer without a GPU that hands out ids as the real one does, keeps a table of the
// live textures and shaders, and writes every call it receives to a log (the timed-draw
// calls to a record of their own). Engine logic is tested over it; init and shader
// compilation can be made to fail, and timed draws can be made to take any GPU time.
//
// Threads: compileShader and destroyShader may be called from any thread; every call takes
// the renderer's mutex while it records, except the timed-draw calls, which belong to the
// render thread alone and take no lock. Tests read the public tables only once the other
// threads are joined.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "visualizer/engine/renderer.h"

namespace visualizer {

class RecordingRenderer : public Renderer {
public:
    struct Texture {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t depth = 0;  // 0 for a 2D texture
        PixelFormat format = PixelFormat::RGBA8;
        bool renderTarget = false;
        std::vector<uint8_t> pixels;  // uploaded data; empty for render targets
    };
    struct Shader {
        std::string source;
        ShaderLanguage language = ShaderLanguage::MSL;
    };

    RecordingRenderer();

    bool failInit = false;
    // compileShader returns 0 while set.
    bool failCompile = false;
    // The language the renderer compiles; others are refused.
    ShaderLanguage language = ShaderLanguage::MSL;
    // Texture slots a shader reads, bit n for slot n; a shader not listed reads every slot.
    std::map<uint32_t, uint32_t> slotsRead;

    // One line per call, "name(arguments)", while set; cleared, the renderer allocates
    // nothing per call once its buffers below have grown.
    bool recording = true;
    // Sets `recording` (and, for the calling thread, whether lines are formatted at all).
    void setRecording(bool on);
    std::vector<std::string> calls;
    // The data of the latest calls of these kinds, for checks on what was drawn.
    std::vector<uint8_t> lastBlock;
    std::vector<Vertex> lastMesh;
    std::vector<uint16_t> lastMeshIndices;
    std::vector<Vertex> lastLines;
    std::vector<Vertex> lastLineStrip;
    std::map<uint32_t, Texture> textures;
    std::map<uint32_t, Shader> shaders;
    // Every id given to the destroy calls, known or not.
    std::vector<uint32_t> destroyedTextures;
    std::vector<uint32_t> destroyedShaders;
    int gpuWaits = 0;
    // The GPU time each frame's timed draws are said to take; a frame that timed any is
    // handed back by the first takeTimedDraws after its end.
    float timedDrawsMs = 0.0f;
    // The spans timed so far by tag, and the tag of the latest.
    struct TimedSpans {
        int begun = 0;
        int ended = 0;
    };
    std::map<uint32_t, TimedSpans> timedSpans;
    uint32_t lastTimedTag = 0;

    // Calls whose line begins with the prefix.
    int count(const std::string& prefix) const;
    // Textures made from data so far.
    std::size_t uploadCount() const;
    const Texture* texture(uint32_t id) const;
    bool isBuiltIn(uint32_t shader) const;
    std::size_t liveShaderCount();

    bool init(uint32_t width, uint32_t height) override;
    void resize(uint32_t width, uint32_t height) override;
    uint32_t createTexture(uint32_t width, uint32_t height, PixelFormat format) override;
    uint32_t createTextureFromData(const void* pixels, uint32_t width, uint32_t height,
                                   PixelFormat format) override;
    void updateTexture(uint32_t id, const void* pixels, uint32_t width, uint32_t height) override;
    void destroyTexture(uint32_t id) override;
    void generateMipmaps(uint32_t id) override;
    bool textureExists(uint32_t id) override;
    uint32_t createTexture3D(uint32_t width, uint32_t height, uint32_t depth, PixelFormat format,
                             const void* voxels) override;
    void setRenderTarget(uint32_t id) override;
    void setRenderTargetPreserve(uint32_t id) override;
    void clearRenderTarget(float r, float g, float b, float a) override;
    void copyTexture(uint32_t source, uint32_t destination) override;
    void clearTexture(uint32_t id) override;
    void blitTexture(uint32_t source, uint32_t destination) override;
    bool dumpTexturePNG(uint32_t id, const std::string& path) override;
    uint32_t compileShader(const std::string& vertexSource, const std::string& fragmentSource,
                           ShaderLanguage shaderLanguage) override;
    void destroyShader(uint32_t id) override;
    void bindShader(uint32_t id) override;
    void setUniformFloat(uint32_t shader, const std::string& name, float value) override;
    void setUniformFloat4(uint32_t shader, const std::string& name, float x, float y, float z,
                          float w) override;
    void setUniformMatrix4(uint32_t shader, const std::string& name, const float* values) override;
    void setUniformTexture(uint32_t shader, const std::string& name, uint32_t texture, int32_t slot,
                           TextureAddressMode mode) override;
    void setUniformBlock(uint32_t shader, const std::string& name, const void* data,
                         std::size_t size) override;
    void setBlendMode(BlendMode mode) override;
    void drawMesh(const Vertex* vertices, uint32_t count, const uint16_t* indices,
                  uint32_t indexCount) override;
    void drawCompositeMesh(const CompositeVertex* vertices, uint32_t count, const uint16_t* indices,
                           uint32_t indexCount) override;
    void drawLineStrip(const Vertex* vertices, uint32_t count) override;
    void drawLines(const Vertex* vertices, uint32_t count) override;
    void drawFullscreenQuad(uint32_t shader) override;
    void drawMilkDropOverscanQuad(uint32_t shader) override;
    void beginFrame() override;
    void endFrame() override;
    void setOverlayPass(OverlayPass pass) override;
    void waitForGPU() override;
    float getLastGpuFrameMs() override { return 0.0f; }
    void beginTimedDraws(uint32_t tag) override;
    void endTimedDraws() override;
    bool takeTimedDraws(uint32_t& tag, float& ms) override;
    uint32_t getWidth() override { return width_; }
    uint32_t getHeight() override { return height_; }
    ShaderLanguage preferredShaderLanguage() override { return language; }
    bool shaderReadsTextureSlot(uint32_t shader, int32_t slot) override;
    uint32_t getWarpShader() override { return builtIn_[0]; }
    uint32_t getCompositeShader() override { return builtIn_[1]; }
    uint32_t getBlur1HShader() override { return builtIn_[2]; }
    uint32_t getBlur1VShader() override { return builtIn_[3]; }
    uint32_t getBlur2HShader() override { return builtIn_[4]; }
    uint32_t getBlur2VShader() override { return builtIn_[5]; }
    uint32_t getBlur3HShader() override { return builtIn_[6]; }
    uint32_t getBlur3VShader() override { return builtIn_[7]; }
    uint32_t getSolidColorShader() override { return builtIn_[8]; }
    uint32_t getTexturedColorShader() override { return builtIn_[9]; }
    uint32_t getInvertedTexturedColorShader() override { return builtIn_[10]; }
    uint32_t getColorGradeShader() override { return builtIn_[11]; }

private:
    void log(std::string line);

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t nextTexture_ = 1;
    uint32_t builtIn_[12] = {};
    OverlayPass overlay_;
    uint32_t frameTag_ = 0;  // of the frame's first timed span, 0 when it has none
    std::vector<std::pair<uint32_t, float>> finishedTimed_;
    std::mutex mutex_;
    uint32_t nextShader_ = 1;
};

}  // namespace visualizer
