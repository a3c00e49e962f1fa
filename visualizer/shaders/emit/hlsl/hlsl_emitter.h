#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "visualizer/shaders/emit/emitter.h"

namespace visualizer::hlsl {

// Writes one preset shader (warp or composite) as one Direct3D HLSL text with
// both stages: the constant buffer at b0, textures from t0, samplers from s0,
// the vertex structs, the Direct3D 9 parity library, the preset's helper
// functions, the vertex function and the pixel function.
class HLSLEmitter : public Emitter {
public:
    HLSLEmitter();

    std::string emit(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, float iterationScale);

    // Fixed sections and the frame.
    static const std::string& preambleText();
    static const std::string& uniformBufferText();
    std::string emitTextureAndSamplerDeclarations() const;
    std::string emitVertexStructs() const;
    std::string emitVertexFunction() const;
    static const std::string& functionLibraryText();
    std::string emitStaticGlobals(const Program& program);
    std::string emitPixelFunction(const Program& program);
    std::string emitPrecompHandOff() const override;

    // Names and types.
    bool isReserved(const std::string& name) const override;
    std::string fp(int width, int rows) const override;
    std::string emitTypeName(const Type& type) const override;
    std::string emitTypeDefault(const Type& type) const override {
        return "(" + emitTypeName(type) + ")0";
    }

    // Statements, expressions and calls.
    // sincos(a, s, c) as a statement: HLSL's own, its arguments as written.
    std::string emitSinCos(const FunctionCallExpr& call, int indent) override;
    std::string emitCondition(const Expr* expr) override;
    std::string emitBinary(const BinaryExpr& binary) override;
    std::string emitUnary(const UnaryExpr& unary) override;
    // typeName(x, x, ...) for a text that is cheap to repeat; a cast, which
    // evaluates it once, for anything else.
    std::string emitVectorSplat(const std::string& typeName, int count,
                                const std::string& scalar) const override;
    std::string emitMatrixConstructor(const ConstructorCallExpr& constructor) override;
    std::string emitMulCall(const FunctionCallExpr& call) override;
    std::string emitNormalizeCall(const FunctionCallExpr& call) override;

    // Texture sampling.
    std::string emitTextureSample2D(const FunctionCallExpr& call) override;
    std::string emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) override;
    std::string sampleText(const std::string& texture, const std::string& sampler,
                           const std::string& coordinate) const override {
        return texture + ".Sample(" + sampler + ", " + coordinate + ")";
    }

protected:
    // TEXCOORD2 to TEXCOORD9, past the stage's own two: within the ten a shader-model 3 pixel
    // shader takes in.
    static constexpr int kPerDrawSlots = 8;
    static constexpr int kPerDrawFirstTexCoord = 2;
    int perDrawSlotBudget() const override { return kPerDrawSlots; }
    std::string perDrawSlotRead(int slot) const override {
        return "input." + perDrawSlotName(slot);
    }
    std::string zeroScalar() const override { return "float(0)"; }
    bool guardsDivideAssign(const Type& target, const Expr* value) const override {
        return target.matrixRows == 0 && !isNonZeroLiteral(value);
    }
    std::optional<std::string> emitLanguageCall(const FunctionCallExpr& call) override;
    std::string uniform(const std::string& field) const override { return "_md_u_" + field; }
    std::string uniformQ(int n) const override { return "_md_u_q" + std::to_string(n); }
    std::string uniformRand(const std::string& name, int component) const override {
        return "_md_u_" + name + "_" + "xyzw"[component];
    }
    std::string stageInput(const std::string& field) const override { return "input." + field; }
    std::string precompValue(const std::string& name) const override { return "_md_" + name; }
    std::string retInitialValue() const override { return "(float3)0"; }
};

}  // namespace visualizer::hlsl
