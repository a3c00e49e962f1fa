#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/shaders/shader_language.h"
#include "visualizer/shaders/shader_translator.h"

namespace visualizer {

enum class TranslatorMode : int32_t { SyntaxTree = 0, Legacy = 1 };

// What the translation asks of the renderer; answers are constant for one
// renderer and may be asked from any compile thread.
class ShaderTarget {
public:
    virtual ~ShaderTarget() = default;
    virtual ShaderLanguage preferredShaderLanguage() const = 0;
    virtual bool usesGLES() const { return false; }
    virtual bool linksVaryingsByName() const { return false; }
};

struct TranslationSettings {
    TranslatorMode translatorMode = TranslatorMode::SyntaxTree;
    bool halfPrecision = false;
    float iterationScale = 1.0f;
    ShaderBackends backends;
};

// Translates one preset shader for the target's preferred language with the
// chosen translator. Empty when no shader could be produced. Runs on the
// preset compile and look-ahead threads, possibly at the same time.
std::string translateShader(const std::string& text, bool isWarp,
                            std::vector<std::string>* extraTextures, const ShaderTarget& target,
                            const TranslationSettings& settings);

// Whether a translated shader answers the engine's loop trial: drawn with the block's
// loop_trial at 1, each pixel is red where its loops ran out of their bound, black elsewhere.
// Only the GLSL writer's shaders with loops do.
bool answersLoopTrial(const std::string& translated);

// The texture unit from which a shader translated in `mode` reads its index-th extra
// texture (0-based), which is where the engine binds it: the syntax-tree emitters step
// over unit 20, the composite shader's previous frame; the legacy translator's text
// counts on from 9.
int extraTextureUnit(TranslatorMode mode, size_t index);

// Diagnostic copies of translated shaders. Both are off unless their
// environment variable asks for them, and both write only into a folder the
// user owns, never through a symbolic link:
// - DUMP_GLSL (any value): dump_warp.glsl / dump_comp.glsl in the user's cache
//   folder, $XDG_CACHE_HOME/vorlind/shader-dumps (else ~/.cache/vorlind/shader-dumps);
// - MILKDROP_DUMP_TRANSLATED_SHADER_DIR: warp.<ext> / comp.<ext> in that folder.
// Failures are skipped silently.
void dumpGLSLIfRequested(const std::string& text, bool isWarp);
void dumpTranslatedShaderIfRequested(const std::string& text, bool isWarp, int language);

// Writes `text` to `name` inside `folder`, creating the folder (and its
// parents) private to the user when missing. Refuses a folder that is a link,
// not a folder or owned by someone else, and a file that is a link.
bool writePrivateFile(const std::string& folder, const std::string& name, const std::string& text);

}  // namespace visualizer
