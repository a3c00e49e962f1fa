#pragma once

// The renderer's shader ids and the linked programs behind them. Compiling turns a shader
// text into a program (or finds the live one of the same text in the process-wide cache of
// gl_program.h): a fragment stage is linked with the vertex stage its inputs name, a text that
// selects its stages by macro is split, the engine's block is read as uniform words where
// every read names a field, and a warp stage gets its grid form beside it (drawn per pixel,
// see builtin_shaders.h). Programs are built on the device's GL worker.
//
// Threads: every member from any thread except the GL worker (compile() and buildInternal()
// wait for it), once attach() has run on the render thread; the id table has its own mutex,
// the process-wide cache another, and the two are never held together.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "visualizer/engine/renderer.h"
#include "visualizer/gl/gl_program.h"

namespace visualizer::gl {

class GlDevice;
class GlProgram;

class ProgramTable {
public:
    // `gridForms`: warp stages get their grid forms.
    void attach(std::shared_ptr<GlDevice> device, bool gridForms);

    // An id for the program of these texts (0 when they do not build, or in a language the
    // renderer does not draw): GLSL, or Metal from the legacy translator, which is carried
    // over to GLSL.
    uint32_t compile(const std::string& vertexSource, const std::string& fragmentSource,
                     ShaderLanguage language);
    // Forgets the id; its program goes with its last reference.
    void destroy(uint32_t id);
    std::shared_ptr<GlProgram> find(uint32_t id);
    std::size_t liveCount();
    // Forgets every id.
    void clear();

    // A program of the renderer's own passes, from its two stages; null when it did not build.
    std::shared_ptr<GlProgram> buildInternal(const std::string& vertex, const std::string& fragment,
                                             GlProgram::Traits traits = {});

private:
    uint32_t store(std::shared_ptr<GlProgram> program);

    std::shared_ptr<GlDevice> device_;  // set by attach(), before any other thread compiles
    bool gridForms_ = false;
    std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<GlProgram>> programs_;  // guarded
    uint32_t next_ = 1;                                                  // guarded
};

}  // namespace visualizer::gl
