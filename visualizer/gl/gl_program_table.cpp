#include "visualizer/gl/gl_program_table.h"

#include <GL/glcorearb.h>

#include "engine/foundation/logger.h"
#include "visualizer/gl/builtin_shaders.h"
#include "visualizer/gl/gl_device.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_rules.h"
#include "visualizer/gl/legacy_metal_port.h"

namespace visualizer::gl {

namespace {

constexpr const char* kTag = "GL";

}  // namespace

void ProgramTable::attach(std::shared_ptr<GlDevice> device, bool gridForms) {
    device_ = std::move(device);
    gridForms_ = gridForms;
}

uint32_t ProgramTable::store(std::shared_ptr<GlProgram> program) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = next_++;
    programs_.emplace(id, std::move(program));
    return id;
}

uint32_t ProgramTable::compile(const std::string& vertexSource, const std::string& fragmentSource,
                               ShaderLanguage language) {
    if (language == ShaderLanguage::MSL) {
        // Metal comes only from the legacy translator (translator mode 1): carried over to
        // a GLSL fragment stage, or nothing to compile.
        const std::string ported =
            portLegacyMetalSource(vertexSource.empty() ? fragmentSource : vertexSource);
        return ported.empty() ? 0 : compile("", ported, ShaderLanguage::GLSL);
    }
    if (language != ShaderLanguage::GLSL || !device_) return 0;
    const std::string text = vertexSource + "\n" + fragmentSource;
    if (std::shared_ptr<GlProgram> cached = shader_cache::find(device_.get(), text)) {
        return store(std::move(cached));
    }
    // One text alone holds both stages when it selects them by macro; otherwise it is a
    // fragment stage, linked with the vertex stage its inputs name.
    std::string vertexText = vertexSource;
    std::string fragmentText = fragmentSource;
    bool ownVertexStage = true;
    if (vertexSource.empty() || fragmentSource.empty()) {
        const std::string& only = vertexSource.empty() ? fragmentSource : vertexSource;
        CombinedStages stages = splitCombinedStages(only);
        if (stages.combined) {
            vertexText = std::move(stages.vertex);
            fragmentText = std::move(stages.fragment);
        } else {
            fragmentText = only;
            vertexText = vertexStageText(vertexStageFor(fragmentText));
            ownVertexStage = false;
        }
    }
    // A translated stage's values shared by every pixel of a draw are worked out in the
    // vertex stage, whichever it is linked with (the grid form's too).
    PerDrawStage perDraw = splitPerDrawStage(fragmentText);
    fragmentText = std::move(perDraw.fragment);
    // The software rasteriser loads a storage buffer per fragment and a uniform buffer once
    // per draw; the renderer binds the engine's block as both.
    for (std::string* stage : {&fragmentText, &perDraw.vertexPart}) {
        if (std::string words =
                storageBlockAsUniformWords(*stage, "MilkDropUniformsBlock", "_md_u");
            !words.empty()) {
            *stage = std::move(words);
        }
    }
    vertexText = withPerDrawStage(vertexText, perDraw.vertexPart);
    GLuint name = 0;
    GLuint gridName = 0;
    uint32_t units = 0;
    std::string log;
    // A warp stage gets its grid form too, unless it samples the unit of the grid's planes.
    const GridForm gridForm = gridForms_ && vertexStageFor(fragmentText) == VertexStage::Warp
                                  ? gridVariantText(fragmentText)
                                  : GridForm{};
    const std::string& gridText = gridForm.text;
    std::string gridLog;
    bool texCoordOnly = false;
    device_->run([&] {
        name = buildProgram(vertexText, fragmentText, log);
        if (name != 0) units = sampledUnitsOf(name);
        // The linker drops the vertex inputs that feed no fragment input it kept.
        texCoordOnly = name != 0 && glGetAttribLocation(name, "a_color") < 0 &&
                       glGetAttribLocation(name, "a_radAng") < 0;
        if (name != 0 && !gridText.empty() && (units >> kGridPlanesUnit & 1u) == 0) {
            gridName = buildProgram(withPerDrawStage(fullTargetVertexText(), perDraw.vertexPart),
                                    gridText, gridLog);
        }
    });
    if (name == 0) {
        logError(kTag, "Shader compile error: %s", log.c_str());
        return 0;
    }
    // The stage still draws, as triangles.
    if (!gridText.empty() && gridName == 0 && !gridLog.empty()) {
        logWarn(kTag, "Warp stage drawn as triangles, its grid form did not build: %s",
                gridLog.c_str());
    }
    if (!log.empty()) logWarn(kTag, "Shader compile warning: %s", log.c_str());
    GlProgram::Traits traits;
    traits.sampledUnits = units;
    traits.mayDiscard = fragmentText.find("discard") != std::string::npos;
    traits.placesVertices = !ownVertexStage;
    traits.gridAlphaOnly = gridForm.alphaOnly;
    traits.texCoordOnly = texCoordOnly && !ownVertexStage;
    // The grid form also samples the planes its draw binds, and the driver's code for it
    // depends on their texture as on any other.
    GlProgram::Traits gridTraits = traits;
    gridTraits.sampledUnits |= 1u << kGridPlanesUnit;
    auto program = std::make_shared<GlProgram>(
        device_, name, traits,
        gridName != 0 ? std::make_unique<GlProgram>(device_, gridName, gridTraits) : nullptr);
    const uint32_t id = store(program);
    shader_cache::store(device_.get(), text, program);
    return id;
}

void ProgramTable::destroy(uint32_t id) {
    std::shared_ptr<GlProgram> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = programs_.find(id);
        if (it == programs_.end()) return;
        dropped = std::move(it->second);
        programs_.erase(it);
    }
    // The program itself goes (on the worker) outside the table's lock.
}

std::shared_ptr<GlProgram> ProgramTable::find(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = programs_.find(id);
    return it == programs_.end() ? nullptr : it->second;
}

std::size_t ProgramTable::liveCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return programs_.size();
}

void ProgramTable::clear() {
    std::unordered_map<uint32_t, std::shared_ptr<GlProgram>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(programs_);
    }
}

std::shared_ptr<GlProgram> ProgramTable::buildInternal(const std::string& vertex,
                                                       const std::string& fragment,
                                                       GlProgram::Traits traits) {
    GLuint program = 0;
    std::string log;
    device_->run([&] { program = buildProgram(vertex, fragment, log); });
    if (program == 0) {
        logError(kTag, "Shader compile error: %s", log.c_str());
        return nullptr;
    }
    return std::make_shared<GlProgram>(device_, program, traits);
}

}  // namespace visualizer::gl
