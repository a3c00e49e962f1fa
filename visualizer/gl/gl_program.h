#pragma once

// A linked GL program shared by the shader tables of every renderer on the device, and the
// process-wide cache that finds it again by its source text. The cache holds programs weakly:
// when the last renderer forgets its ids of a program, the program is deleted on the GL worker
// and its cache slot expires.
//
// Threads: every function may be called from any thread except the GL worker itself
// (buildProgram runs there); the cache has its own mutex.

#include <GL/glcorearb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace visualizer::gl {

class GlDevice;

// What the renderer knows of a program from its text and its link.
struct GlProgramTraits {
    uint32_t sampledUnits = ~0u;  // bit n set when it samples unit n (see sampledUnitsOf)
    bool mayDiscard = true;       // its fragment stage may leave pixels undrawn
    bool placesVertices = false;  // its vertex stage is the renderer's: it draws where the
                                  // vertices' target-space positions say
    bool gridAlphaOnly = false;   // its grid form reads no more of the colour than alpha
    bool texCoordOnly = false;    // it reads neither a vertex's colour nor its polar coordinates
};

class GlProgram {
public:
    using Traits = GlProgramTraits;
    // `grid`: the program's grid form, for a warp stage that has one (gridVariantText).
    GlProgram(std::shared_ptr<GlDevice> device, GLuint program, Traits traits = {},
              std::unique_ptr<GlProgram> grid = nullptr);
    ~GlProgram();
    GlProgram(const GlProgram&) = delete;
    GlProgram& operator=(const GlProgram&) = delete;

    GLuint name() const { return program_; }
    uint32_t sampledUnits() const { return traits_.sampledUnits; }
    bool mayDiscard() const { return traits_.mayDiscard; }
    bool placesVertices() const { return traits_.placesVertices; }
    const GlProgram* grid() const { return grid_.get(); }
    bool gridAlphaOnly() const { return traits_.gridAlphaOnly; }
    bool texCoordOnly() const { return traits_.texCoordOnly; }

private:
    std::shared_ptr<GlDevice> device_;
    GLuint program_;
    Traits traits_;
    std::unique_ptr<GlProgram> grid_;
};

// On the GL worker: compiles and links the two stages; 0 on failure with the compiler's or
// linker's log in `log`. A program that linked with diagnostics keeps them in `log`. Waits
// until the program is complete, so that other contexts of the share group may use it.
GLuint buildProgram(const std::string& vertexText, const std::string& fragmentText,
                    std::string& log);

// On the GL worker: the texture units a linked program samples, from its active sampler
// uniforms (the linker drops those that no path of the program reads): bit n for unit n.
// Every bit is set when the program has a sampler this cannot place (an array, a unit
// above 31).
uint32_t sampledUnitsOf(GLuint program);

// On the GL worker: a program whose vertex stage is the renderer's drawn once over a few
// pixels of a target of its own, with `block` (at least `minBlockBytes`, zero past its end)
// bound as the engine's uniform block and no texture bound; whether any pixel came out red.
// Everything it made is gone again when it returns.
bool trialDrawIsRed(GLuint program, const void* block, std::size_t size, std::size_t minBlockBytes);

namespace shader_cache {

// The live program compiled from this text on this device, or null (an expired slot is
// removed on the way).
std::shared_ptr<GlProgram> find(const GlDevice* device, const std::string& text);
// Replaces whatever is stored for the text.
void store(const GlDevice* device, const std::string& text,
           const std::shared_ptr<GlProgram>& program);
// Slots still holding a live program.
std::size_t liveCount();

}  // namespace shader_cache

}  // namespace visualizer::gl
