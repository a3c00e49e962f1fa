// Background preset compilation as the engine starts it: the build's settings taken on the
// render thread, one compile thread per switch and the look-ahead of the deck's next and
// previous presets (see PresetBuilder).

#include <cstdlib>

#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/switch_rules.h"

namespace visualizer {

PresetBuilder::Settings MilkDropEngine::buildSettings() {
    PresetBuilder::Settings s;
    s.width = renderWidth;
    s.height = renderHeight;
    s.meshScale = mesh_.scale();
    s.translatorMode = translatorMode;
    s.halfPrecision = halfPrecisionShaders;
    s.iterationScale = iterationScale;
    if (Renderer* r = renderer()) {
        s.language = r->preferredShaderLanguage();
        s.gles = r->usesGLES();
        s.varyingsByName = r->linksVaryingsByName();
    }
    // The build's set-up reads the frame inputs through the published copy.
    builder_.publishInputs(inputs);
    return s;
}

bool MilkDropEngine::startAsyncPresetLoad(Preset&& preset, float blend) {
    if (!builder_.startCompile(std::move(preset), blend, buildSettings())) return false;
    announceLoad();
    return true;
}

void MilkDropEngine::startLookahead() {
    if (lookaheadDisabledBy(std::getenv("KX_DISABLE_LOOKAHEAD"))) return;
    builder_.cancelLookahead();
    const int32_t next = nav_.deck().peekNext();
    const int32_t previous = nav_.deck().peekPrevious();
    if ((next < 0 && previous < 0) || next == nav_.deck().currentIndex()) return;
    builder_.startLookahead(next, previous, buildSettings());
}

}  // namespace visualizer
