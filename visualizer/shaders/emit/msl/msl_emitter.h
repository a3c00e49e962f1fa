#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "visualizer/shaders/emit/emitter.h"

namespace visualizer::hlsl {

// Writes one preset shader (warp or composite) as a complete Metal Shading
// Language source: fixed declarations, the pass's vertex function, the Direct3D 9
// parity library, the preset's helper functions and one fragment function.
class MSLEmitter : public Emitter {
public:
    MSLEmitter();

    // Metal fragment functions have texture indices 0 to 30, so at most this many
    // extra textures fit.
    static constexpr size_t kMaxExtraTextures = 21;

    std::string emit(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, bool halfPrecision,
                     float iterationScale, bool pointSampledMain);

    // Fixed head of the shader.
    std::string emitPreamble() const;
    static const std::string& uniformDeclarationText();
    std::string emitVertexFunction() const;
    std::string emitPrecompStruct() const;
    std::string emitLumFunction() const;
    // Single-evaluation forms of the guarded normalize and the signed square root,
    // for operands too costly (or too effectful) to write twice.
    std::string emitOnceHelpers() const;

    std::string emitFragmentFunction(const Program& program);
    std::string emitPrecompHandOff() const override;
    // Metal has no per-invocation globals: the fragment function keeps the counter and
    // passes it to every helper.
    std::string emitLoopCounter() const override {
        return "    int " + std::string(kLoopCounter) + " = 0;\n";
    }

    // What a helper declares and is passed beyond its own parameters: the
    // resources and the globals it does not hide with a local of its own.
    std::string emitHelperExtraParamDecls(const std::unordered_set<std::string>& localNames) const;
    std::string emitHelperExtraArgs(const std::unordered_set<std::string>& localNames) const;

    // Names and types.
    bool isReserved(const std::string& name) const override;
    std::string fp(int width, int rows) const override;
    std::string emitTypeName(const Type& type) const override;
    std::string emitTypeDefault(const Type&) const override { return "{}"; }

    // Expressions and calls.
    std::string emitBinary(const BinaryExpr& binary) override;
    std::string emitUnary(const UnaryExpr& unary) override;
    std::string emitSqrtCall(const FunctionCallExpr& call) override;

    // Texture sampling.
    std::string emitTextureSample2D(const FunctionCallExpr& call) override;
    std::string emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) override;
    std::string emitGetPixel(const FunctionCallExpr& call) override;
    std::string sampleText(const std::string& texture, const std::string& sampler,
                           const std::string& coordinate) const override {
        return texture + ".sample(" + sampler + ", " + coordinate + ")";
    }
    std::string sampledValue(const std::string& lookup) const override {
        return castTexSample(lookup);
    }
    std::string castTexSample(const std::string& text) const;
    std::string applyMainSampleTexelOffset(const std::string& coordinate) const;
    // Whether main-texture lookups take the texel offset in this shader.
    bool mainTexelOffsetOn() const;
    // A lookup coordinate of `width` components; always single precision.
    std::string emitSampleCoordinate(const Expr* expr, int width) override;

    // Per-run state, read by tests.
    bool halfPrecision = false;
    bool pointSampledMain = false;
    // Each helper's parameters and locals: the globals of those names are not passed.
    std::unordered_map<std::string, std::unordered_set<std::string>> helperLocalNames;

protected:
    void registerHelper(const FunctionDef& function) override;
    std::string zeroScalar() const override { return fp(1, 0) + "(0)"; }
    std::string floatLiteralSuffix() const override { return halfPrecision ? "h" : ""; }
    bool takesMatrixElementsAsGiven() const override;
    std::optional<std::string> emitLanguageCall(const FunctionCallExpr& call) override;
    std::string emitVectorMatrixProduct(const FunctionCallExpr& call) override;
    std::string powMagnitude(const std::string& base) const override;
    const char* normalizeModeVariable() const override { return "MILKDROP_MSL_NORMALIZE_MODE"; }
    std::string helperExtraArguments(const std::string& helper) const override;
    std::string helperExtraParameters(const FunctionDef& function) const override;
    std::string helperQualifier() const override { return "inline "; }
    std::string helperParameter(const FunctionParam& parameter) const override;
    std::unordered_set<std::string> helperHiddenNames(
        const FunctionDef& function, const std::unordered_set<std::string>&,
        const std::unordered_set<std::string>&) const override;
    std::string stageInput(const std::string& field) const override { return "in." + field; }
    std::string stageCoordinate(const std::string& field) const override {
        return fp(2, 0) + "(" + stageInput(field) + ")";
    }
    std::string blurValue(const std::string& value) const override {
        return (halfPrecision ? fp(3, 0) : std::string()) + "(" + value + ")";
    }
    std::string rotationColumn3(int k) const override {
        return fp(3, 0) + "(" + Emitter::rotationColumn3(k) + ")";
    }

private:
    const std::unordered_set<std::string>& localNamesOf(const std::string& helper) const;
};

}  // namespace visualizer::hlsl
