// The renderer's shader ids, over its program table (gl_program_table.h).

#include "visualizer/gl/gl_device.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_renderer.h"

namespace visualizer::gl {

uint32_t GlRenderer::compileShader(const std::string& vertexSource,
                                   const std::string& fragmentSource, ShaderLanguage language) {
    return programs_.compile(vertexSource, fragmentSource, language);
}

void GlRenderer::destroyShader(uint32_t id) { programs_.destroy(id); }

bool GlRenderer::trialDrawIsRed(uint32_t shader, const void* block, std::size_t size) {
    // The program is held here as a shared pointer for the whole trial, so its GL name stays valid
    // even if the table drops the id.
    const std::shared_ptr<GlProgram> program = programs_.find(shader);
    // A stage with a vertex stage of its own may place nothing over the trial's pixels.
    if (!program || !program->placesVertices() || !device_ || block == nullptr) return false;
    // The lambda writes red by reference, so the result is right only because run finishes it
    // before returning.
    bool red = false;
    device_->run([&] { red = gl::trialDrawIsRed(program->name(), block, size, kMinBlockBytes); });
    return red;
}

std::size_t GlRenderer::liveShaderCount() { return programs_.liveCount(); }

bool GlRenderer::shaderReadsTextureSlot(uint32_t shader, int32_t slot) {
    const std::shared_ptr<GlProgram> program = programs_.find(shader);
    // An unknown shader or slot counts as read. The range test also keeps the shift below within
    // 32 bits: with units 0 and 2 sampled the mask is 5, so slot 2 gives true and slot 1 false.
    if (!program || slot < 0 || slot > 31) return true;
    return (program->sampledUnits() >> static_cast<unsigned>(slot) & 1u) != 0;
}

GLuint GlRenderer::programName(uint32_t shader) {
    std::shared_ptr<GlProgram> program = programs_.find(shader);
    return program ? program->name() : 0;
}
}  // namespace visualizer::gl
