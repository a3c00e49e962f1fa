/*
 * Draws up to three blur levels as a chain, each level by a horizontal pass into a temporary
 * texture and a vertical pass into its result, which feeds the next level. render draws as many
 * levels as the warp and composite shaders read and records the count, ranges and edge darkening.
 * catchUp extends that record when a warp needs more levels, while redraw repeats levels without
 * changing it.
 */
#include "visualizer/engine/blur_chain.h"

#include <algorithm>
#include <cstdlib>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/diagnostics.h"

namespace visualizer {

namespace {

// The surface dumps and the blur levels' injection points show or replace every level.
bool blurLevelsWatched() {
    // A variable that is set but empty counts as unset.
    for (const char* name :
         {"MILKDROP_DUMP_SURFACE_DIR", "MILKDROP_INJECT_BLUR0_AFTER_BLUR_FRAME",
          "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME", "MILKDROP_INJECT_BLUR2_AFTER_BLUR_FRAME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

void BlurChain::render(const PassContext& pass, const PresetState& state, uint32_t source) {
    Renderer& r = pass.renderer;
    const PresetParams& p = state.preset.params;
    const BlurRanges ranges = computeBlurRanges(p.b1n, p.b1x, p.b2n, p.b2x, p.b3n, p.b3x);
    for (std::size_t k = 0; k < 3; ++k) {
        // These undo the range encoding: with a minimum of 0.2 and a maximum of 0.7, the scale is
        // 0.5 and the bias 0.2, so a stored 1 decodes to 0.7.
        rescaleScale_[k] = ranges.max[k] - ranges.min[k];
        rescaleBias_[k] = ranges.min[k];
    }
    // Levels no shader of the preset reads are not drawn; the debugging hooks that show or
    // replace the levels see all three.
    int levels = 3;
    if (!blurLevelsWatched()) {
        // A state without a shader of its own falls back to the renderer's, so the levels are
        // counted for the shader that stands in.
        const uint32_t warp = state.warpShaderId != 0 ? state.warpShaderId : r.getWarpShader();
        const uint32_t comp = state.compShaderId != 0 ? state.compShaderId : r.getCompositeShader();
        levels = std::max(levelsRead(r, warp), levelsRead(r, comp));
    }
    drawLevels(pass, source != 0 ? source : pass.targets.feedback(), ranges, p.b1ed, 0, levels);
    levelsMade_ = levels;
    lastRanges_ = ranges;
    lastEdge_ = p.b1ed;
    r.setRenderTarget(0);
}

int BlurChain::levelsRead(Renderer& r, uint32_t shader) {
    // Searched from the deepest level up, since the first hit already implies the levels above it.
    // The texture slot number equals the level number.
    for (int level = 3; level >= 1; --level) {
        if (r.shaderReadsTextureSlot(shader, level)) return level;
    }
    return 0;
}

void BlurChain::catchUp(const PassContext& pass, const PresetState& state) {
    Renderer& r = pass.renderer;
    const int wanted =
        levelsRead(r, state.warpShaderId != 0 ? state.warpShaderId : r.getWarpShader());
    if (wanted <= levelsMade_) return;
    // With one level made and three wanted, this draws levels 2 and 3. The frame texture passed
    // here matters only when no level was made, because drawLevels otherwise starts from the last
    // finished level.
    drawLevels(pass, pass.targets.frame(), lastRanges_, lastEdge_, levelsMade_, wanted);
    levelsMade_ = wanted;
    r.setRenderTarget(0);
}

void BlurChain::redraw(const PassContext& pass, uint32_t source, int first, int last) {
    // The render target is left on the last texture drawn, so the caller has to set its own before
    // drawing on.
    drawLevels(pass, source, lastRanges_, lastEdge_, first, last);
}

void BlurChain::drawLevels(const PassContext& pass, uint32_t source, const BlurRanges& ranges,
                           float edge, int first, int last) const {
    Renderer& r = pass.renderer;
    const RenderTargets& targets = pass.targets;
    const uint32_t horizontal[3] = {r.getBlur1HShader(), r.getBlur2HShader(), r.getBlur3HShader()};
    const uint32_t vertical[3] = {r.getBlur1VShader(), r.getBlur2VShader(), r.getBlur3VShader()};
    const BlurSizes sizes = blurTextureSizes(pass.width, pass.height);
    auto inverse = [](uint32_t n) { return n == 0 ? 0.0f : 1.0f / static_cast<float>(n); };
    auto draw = [&](uint32_t shader, uint32_t target, uint32_t input, const float params[4]) {
        r.setRenderTarget(target);
        r.setUniformFloat4(shader, "blurParams", params[0], params[1], params[2], params[3]);
        r.setUniformBlock(0, "blurParams", params, 4 * sizeof(float));
        r.setUniformTexture(0, "texSrc", input, 0, TextureAddressMode::Clamp);
        r.drawFullscreenQuad(shader);
    };
    // The first pass of each level reads the previous level's result (the source for level
    // 1): its texel size is that input's.
    const TextureSize passInputs[3] = {{pass.width, pass.height}, sizes.result[0], sizes.result[1]};
    const TextureSize firstTargets[3] = {sizes.temp[0], sizes.temp[1], sizes.temp[2]};
    // A chain that starts below level 1 ignores the given source and reads the result of the level
    // above.
    if (first > 0) source = targets.blur()[static_cast<std::size_t>(first - 1)];
    for (std::size_t level = static_cast<std::size_t>(first);
         level < static_cast<std::size_t>(last); ++level) {
        if (horizontal[level] == 0 || vertical[level] == 0) continue;
        // The horizontal pass carries the range encoding. The vertical pass takes its texel size
        // from the temporary texture and applies edge darkening on level 1 only, so deeper levels
        // do not darken the edges again.
        const float h[4] = {inverse(passInputs[level].width), inverse(passInputs[level].height),
                            ranges.encodeScale[level], ranges.encodeBias[level]};
        draw(horizontal[level], targets.blurTemp()[level], source, h);
        const float v[4] = {inverse(firstTargets[level].width), inverse(firstTargets[level].height),
                            level == 0 ? edge : 0.0f, 0.0f};
        draw(vertical[level], targets.blur()[level], targets.blurTemp()[level], v);
        static constexpr const char* kDumpNames[3] = {"blur0", "blur1", "blur2"};
        dumpMilkDropTextureIfRequested(&r, pass.frameCount, kDumpNames[level],
                                       targets.blur()[level]);
        source = targets.blur()[level];
    }
}

}  // namespace visualizer
