#pragma once

#include <optional>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/emitter.h"
#include "visualizer/shaders/emit/glsl/per_draw_stage.h"

namespace visualizer::hlsl {

// Writes one preset shader (warp or composite) as a GLSL fragment stage, in the
// desktop flavour (#version 430 core, the uniform block as a std430 storage buffer
// with explicit offsets) or the GLES flavour (#version 300 es, no bindings).
class GLSLEmitter : public Emitter {
public:
    GLSLEmitter();

    // Units 0 to 31 exist, so at most this many extra textures fit.
    static constexpr size_t kMaxExtraTextures = 22;

    std::string emit(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, bool halfPrecision,
                     float iterationScale, bool usesGLES, bool linksVaryingsByName);

    // Fixed head of the shader.
    std::string emitPreamble() const;
    std::string emitUniforms() const;
    std::string emitSamplerDeclarations() const;
    std::string emitVaryingInputs() const;
    static const std::string& precompStructText();
    static const std::string& helperLibraryText();

    std::string emitMainFunction(const Program& program);
    // The fragment stage's inputs of the per-draw slots, and the vertex stage's part.
    std::string emitPerDrawInputs() const;
    std::string emitPerDrawStage() const;
    std::string emitPrecompHandOff() const override;

    // Names and types.
    bool isReserved(const std::string& name) const override;
    std::string fp(int width, int rows) const override;
    std::string emitTypeName(const Type& type) const override;
    std::string emitTypeDefault(const Type& type) const override;

    // Expressions and conditions.
    std::string emitBinary(const BinaryExpr& binary) override;
    std::string emitUnary(const UnaryExpr& unary) override;
    std::string emitCondition(const Expr* expr) override;

    // Texture sampling.
    std::string emitTextureSample2D(const FunctionCallExpr& call) override;
    std::string emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) override;
    std::string sampleText(const std::string& texture, const std::string&,
                           const std::string& coordinate) const override {
        return "texture(" + texture + ", " + coordinate + ")";
    }
    static bool isPointSampler(const std::string& name);
    static std::string emitPointSample2D(const std::string& texture, const std::string& coordinate,
                                         bool clamped);
    static std::string applyMainSampleTexelOffset(const std::string& coordinate);

    // Per-run state, read by tests.
    bool halfPrecision = false;
    bool usesGLES = false;
    bool linksVaryingsByName = false;

protected:
    // The GLES flavour's hosts link it with vertex stages of their own.
    int perDrawSlotBudget() const override { return usesGLES ? 0 : per_draw_stage::kSlots; }
    std::string zeroScalar() const override { return "0.0"; }
    std::string storedValue(const std::string& value, const Type& target,
                            const Expr* source) override;
    std::string returnedValue(const std::string& value, const Expr* expr) override;
    std::string convertToBool(const std::string& text, const Type& from,
                              const Type& to) const override;
    std::optional<std::string> emitLanguageCall(const FunctionCallExpr& call) override;
    std::string saturateOf(const std::string& operand) const override {
        return "clamp(" + operand + ", 0.0, 1.0)";
    }
    const char* normalizeModeVariable() const override { return "MILKDROP_GLSL_NORMALIZE_MODE"; }
    std::string helperExtraArguments(const std::string&) const override { return "_pc"; }
    std::string helperExtraParameters(const FunctionDef&) const override {
        return "_MD_Precomp _pc";
    }
    std::string parameterName(const std::string& name) const override {
        return isReserved(name) ? "_md_" + name : name;
    }
    std::unordered_set<std::string> helperHiddenNames(
        const FunctionDef&, const std::unordered_set<std::string>& parameters,
        const std::unordered_set<std::string>&) const override {
        return parameters;
    }
    std::string stageInput(const std::string& field) const override { return "v_" + field; }
    std::string rotationPrelude() const override;
    std::string rotationRow(int k) const override;
    std::string rotationColumn3(int k) const override;
    std::string colourVector(int k) const override;
    // The block's four-component values are four floats each.
    std::string uniformComponent(const std::string& field, char component) const override {
        return uniform(field) + "_" + component;
    }
};

}  // namespace visualizer::hlsl
