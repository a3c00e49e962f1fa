// The renderer's side of rehearsed draws (draw_rehearsal.h): the pass a rehearsal interrupts,
// the small targets its draws land in on this context, and each draw's state.

#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_renderer.h"

namespace visualizer::gl {

void GlRenderer::beginRehearsal(float budgetMs) {
    if (!device_ || !inFrame_) return;
    if (!rehearsal_) rehearsal_ = std::make_unique<DrawRehearsal>(device_);
    if (rehearsal_->active()) return;
    // The interrupted pass keeps what it has drawn; its pending clear happens now.
    flushClear();
    beforeRehearsal_ = {target_,     targetId_,    loadExisting_, passOpen_,
                        clearColor_, boundShader_, blendMode_};
    passOpen_ = false;
    rehearsal_->begin(budgetMs);
}

bool GlRenderer::endRehearsal() {
    if (!rehearsal_ || !rehearsal_->active()) return true;
    flushClear();
    const PassState& before = beforeRehearsal_;
    target_ = before.target;
    targetId_ = before.targetId;
    // A pass that was open goes on where it was, without a clear.
    loadExisting_ = before.passOpen || before.loadExisting;
    clearColor_ = before.clearColor;
    boundShader_ = before.boundShader;
    blendMode_ = before.blendMode;
    passOpen_ = false;
    return rehearsal_->end();
}

bool GlRenderer::admitDraw(const std::shared_ptr<GlProgram>& owner, const GlProgram& drawn,
                           VertexLayout layout, GLenum mode, bool indexed) {
    if (!device_) return true;
    // Real draws are noted from the first on: their states are ready on this context.
    if (!rehearsal_) rehearsal_ = std::make_unique<DrawRehearsal>(device_);
    const bool rehearsing = rehearsal_->active();
    DrawState state;
    state.owner = owner;
    state.program = drawn.name();
    state.targetFormat = passFormat_;
    state.blend = blendFactors(blendMode_);
    // Any mode without blending compiles alike.
    if (!state.blend.enabled) state.blend = {false, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO};
    state.layout = layout;
    state.mode = mode;
    state.indexed = indexed;
    uint32_t bound = boundUnits_ >= 32 ? ~0u : (1u << boundUnits_) - 1u;
    // A grid form, drawn in its owner's place, reads the planes drawGrid binds at their own
    // unit, past the ones the stages bind.
    if (owner && owner->grid() == &drawn) bound |= 1u << kGridPlanesUnit;
    state.units = drawn.sampledUnits() & bound;
    for (uint32_t u = 0; u < 32; ++u) {
        if ((state.units >> u & 1u) != 0) state.textures[u] = unitShapes_[u];
    }
    if (!rehearsing) {
        rehearsal_->noteDrawn(state);
        return true;
    }
    return rehearsal_->admit(state);
}

void GlRenderer::drawDone() {
    if (rehearsal_ && rehearsal_->active()) rehearsal_->drawn();
}

GLuint GlRenderer::rehearsalFramebuffer(GLenum format) {
    for (const auto& [f, target] : rehearsalTargets_) {
        if (f == format) return target[1];
    }
    std::array<GLuint, 2> target{};
    glCreateTextures(GL_TEXTURE_2D, 1, &target[0]);
    glTextureStorage2D(target[0], 1, format, kRehearsalSide, kRehearsalSide);
    glCreateFramebuffers(1, &target[1]);
    glNamedFramebufferTexture(target[1], GL_COLOR_ATTACHMENT0, target[0], 0);
    rehearsalTargets_.emplace_back(format, target);
    return target[1];
}

void GlRenderer::releaseRehearsal() {
    // Its stage first, which draws with programs the bookkeeping holds.
    rehearsal_.reset();
    for (auto& [format, target] : rehearsalTargets_) {
        glDeleteFramebuffers(1, &target[1]);
        glDeleteTextures(1, &target[0]);
    }
    rehearsalTargets_.clear();
}

}  // namespace visualizer::gl
