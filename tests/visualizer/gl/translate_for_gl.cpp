/*
 * Turns preset shader text into GLSL without a live renderer, by handing the translation entry a
 * small target that answers only which language it prefers.
 */
#include "tests/visualizer/gl/translate_for_gl.h"

#include "visualizer/shaders/shader_translation.h"

namespace vtest {

namespace {

class GlTarget : public visualizer::ShaderTarget {
public:
    visualizer::ShaderLanguage preferredShaderLanguage() const override {
        return visualizer::ShaderLanguage::GLSL;
    }
};

}  // namespace

std::string translateForGl(const std::string& text, bool isWarp,
                           std::vector<std::string>* extraTextures) {
    // Both objects are locals of the call, so nothing carries over between translations.
    const GlTarget target;
    const visualizer::TranslationSettings settings;
    return visualizer::translateShader(text, isWarp, extraTextures, target, settings);
}

}  // namespace vtest
