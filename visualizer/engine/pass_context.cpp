/*
 * Binds the textures that preset shaders sample: a fixed set in consecutive units, and the images
 * a shader names in the units recorded with its bindings.
 */
#include "visualizer/engine/pass_context.h"

namespace visualizer {

// blur must point to at least three texture ids.
void bindPresetTextures(const PassContext& pass, uint32_t main, const uint32_t* blur) {
    Renderer& r = pass.renderer;
    const auto& noise = pass.targets.noise();
    const struct {
        const char* name;
        uint32_t texture;
    } units[] = {
        {"texMain", main},
        {"texBlur1", blur[0]},
        {"texBlur2", blur[1]},
        {"texBlur3", blur[2]},
        {"texNoiseLQ", noise[RenderTargets::kNoiseLQ]},
        {"texNoiseMQ", noise[RenderTargets::kNoiseMQ]},
        {"texNoiseHQ", noise[RenderTargets::kNoiseHQ]},
        {"texNoiseVolLQ", noise[RenderTargets::kNoiseVolLQ]},
        {"texNoiseVolHQ", noise[RenderTargets::kNoiseVolHQ]},
    };
    // The unit is the position in the table, so texMain gets 0 and texNoiseVolHQ 8; reordering the
    // rows renumbers the units.
    int32_t slot = 0;
    for (const auto& unit : units) {
        r.setUniformTexture(0, unit.name, unit.texture, slot++, TextureAddressMode::Default);
    }
}

void bindExternalTextures(const PassContext& pass, const std::vector<ExternalTexBinding>& names) {
    for (const ExternalTexBinding& binding : names) {
        const uint32_t texture = pass.images.cached(binding.name);
        // An image that is not cached is skipped, and its unit keeps whatever was bound before.
        if (texture == 0) continue;
        pass.renderer.setUniformTexture(0, binding.name, texture, binding.slot,
                                        TextureAddressMode::Default);
    }
}

}  // namespace visualizer
