// The rehearsals of the presets to come (see PresetRehearsal), drawn with the engine's own
// passes and resources.

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

// Lets the rehearsal of the pending and look-ahead presets draw with the engine's own textures,
// blur chain, warp and composite passes. A local adapter turns each step the rehearsal asks for
// into a call on the engine, so a preset is drawn by the same objects and into the same set of
// targets as the one on screen. The second call hands over both builder slots, the current preset
// and the switching flags together with the renderer, the targets and the clock.
void MilkDropEngine::rehearseUpcoming() {
    // Being local to a member function, this struct can reach the engine's private members. It
    // holds a plain reference and lives on the stack, so it is valid for the length of the call
    // below.
    struct Draws final : PresetRehearsal::Draws {
        MilkDropEngine& e;
        explicit Draws(MilkDropEngine& engine) : e(engine) {}
        void loadTextures(const PresetState& state) override {
            for (const ExternalTexBinding& binding : state.warpTextures)
                e.loadExternalTexture(binding.name);
            for (const ExternalTexBinding& binding : state.compTextures)
                e.loadExternalTexture(binding.name);
        }
        int blurLevelsRead(uint32_t shader) override {
            return BlurChain::levelsRead(*e.renderer(), shader);
        }
        void drawBlurLevels(int last) override {
            e.blur_.redraw(e.passContext(), e.targets_.feedback(), 0, last);
        }
        void drawPasses(const PresetState& state) override {
            e.warp_.draw(e.passContext(), state, e.targets_.feedback(), e.targets_.blur().data(),
                         nullptr, nullptr);
            e.composite_.render(e.passContext(), 0, 0, state, e.targets_.frame(),
                                e.targets_.feedback(), e.targets_.blur().data(), nullptr, nullptr);
        }
        bool spriteTexture(const SpriteData& data, uint32_t& texture) override {
            uint32_t width = 0;
            uint32_t height = 0;
            return e.images_.loadSprite(data, texture, width, height);
        }
        bool makeSpareTransitionTexture() override { return e.makeSpareTransitionTexture(); }
    } draws{*this};
    rehearsal_.rehearseUpcoming({builder_.pending(), builder_.lookahead(), current, hasActivePreset,
                                 transitionActive, switching_.transitionsEnabled()},
                                renderer(), targets_, draws, *config_.clock);
}

}  // namespace visualizer
