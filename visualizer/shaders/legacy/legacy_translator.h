#pragma once

#include <string>
#include <vector>

namespace visualizer {

// The earlier preset-shader translator: HLSL-subset text in, Metal Shading Language text out,
// by text rewriting alone (no lexer, no parser). Every operation is a static function of its
// inputs; no state is kept and every table is constant, so any number of compile threads may
// call it at the same time.
//
// Each pass takes a text (some also a second text, which is only read for declarations, or
// literal arguments) and returns the rewritten text; text that fits no rule comes back
// unchanged, and no pass reports an error.
class ShaderTranslatorOld {
public:
    // The whole translation of one preset shader (warp or composite). An empty text gives an
    // empty result and leaves *extraTextures alone; otherwise, when extraTextures is not null,
    // its list is replaced by the textures the output samples besides the nine built-ins, in
    // the order of their fragment texture indices (9, 10, ...).
    static std::string translateToMSL(const std::string& text, bool isWarp,
                                      std::vector<std::string>* extraTextures);

    static std::vector<std::string> findExtraTextures(const std::string& body,
                                                      const std::string& helpers);

    // Text-matching toolkit shared by the passes.
    static std::string replaceAll(const std::string& text, const std::string& search,
                                  const std::string& replacement);
    static std::string replaceWordBoundary(const std::string& text, const std::string& search,
                                           const std::string& replacement);
    static std::string replaceFuncCall(const std::string& text, const std::string& name,
                                       const std::string& newName);
    static bool containsKnownFloat4(const std::string& expr);
    static bool containsKnownVector(const std::string& expr);
    static bool exprContainsDeclaredVector(const std::string& text, const std::string& expr);

    // Sampler and intrinsic normalisation.
    static std::string expandSamplerDefines(const std::string& text);
    static std::string applyHlslReplacements(const std::string& text);
    static std::string replaceMul(const std::string& text);
    static std::string replaceGetBlur(const std::string& text, const std::string& name,
                                      const std::string& texture);
    static std::string stripSamplerDeclarations(const std::string& text);

    // Helper functions as lambdas.
    static std::string convertFunctionsToLambdas(const std::string& text);
    static std::string wrapLambdaReturns(const std::string& text);
    static std::string wrapLambdaCallArgs(const std::string& text, const std::string& definitions);
    static std::string fixLambdaRedefinitions(const std::string& text);

    // Declaration rewriting.
    static std::string zeroInitDeclarations(const std::string& text);
    static std::string splitCommaDeclarations(const std::string& text);
    static std::string fixScalarizedFloat3Decls(const std::string& text);
    static std::string fixForLoopDeclarations(const std::string& text);
    static std::string extractCommaDeclarations(const std::string& text);

    // Body redeclarations of names the helpers text declares at its top level.
    static std::string stripDuplicateDeclarations(const std::string& text,
                                                  const std::string& helpers);

    // Vector-width wrapping of declarations and assignments.
    static std::string wrapFloat3Inits(const std::string& text);
    static std::string wrapFloatNInits(const std::string& text, const std::string& typeName,
                                       const std::string& wrapper);
    static std::string wrapFloatNVarAssignments(const std::string& text,
                                                const std::string& typeName,
                                                const std::string& wrapper,
                                                const std::string& other);
    static std::string wrapScalarComponentAssignments(const std::string& text);

    // Early expression fixes.
    static std::string replaceModuloOp(const std::string& text);
    static std::string replaceAspectRefs(const std::string& text);
    static std::string fixAvgColMinusRet(const std::string& text);
    static std::string fixFloat3VarFromRet(const std::string& text, const std::string& other);
    static std::string fixUvTimesTexsize(const std::string& text);

    // Assignments to ret.
    static std::string wrapRetAssignments(const std::string& text);
    static std::string wrapRetComponentAssignments(const std::string& text);

    // Built-in swizzles and wrapper contents.
    static std::string addSwizzleToFloat4Builtin(const std::string& text, const std::string& name,
                                                 const std::string& swizzle);
    static std::string fixFloat4InsideF4Wrapper(const std::string& text, const std::string& other);
    static std::string fixFloat4InsideF3Wrapper(const std::string& text);

    // Matrix and trigonometry fixes.
    static std::string fixRedundantSwizzleOnScalar(const std::string& text);
    static std::string fixSincos(const std::string& text);
    static std::string fixFloat2x2Precedence(const std::string& text);
    static std::string fixFloat2x2Constructor(const std::string& text);
    static std::string fixCrossToScalar(const std::string& text);
    static std::string fixFloat2x3Multiply(const std::string& text);
    static std::string fixAmbiguousTrigCalls(const std::string& text);
    static std::string fixSincosVectorElement(const std::string& text);

    // float3 values in float2 contexts.
    static std::string fixFloat3InFloat2Arithmetic(const std::string& text,
                                                   const std::string& context);
    static std::string fixFloat3ConstructorInFloat2Context(const std::string& text,
                                                           const std::string& context);

    // Texture sample and float4 width fixes.
    static std::string fixGetPixelToFloat3(const std::string& text);
    static std::string fixTextureSampleTimesFloat2(const std::string& text);
    static std::string fixFloat4TimesFloat3Constructor(const std::string& text,
                                                       const std::string& context);

    // lum, matrix, ret and modulo fixes.
    static std::string fixLumShadowing(const std::string& text);
    static std::string fixLumSwizzle(const std::string& text);
    static std::string fixFloat2x2SingleArg(const std::string& text);
    static std::string fixRetTimesFloat3InF4(const std::string& text);
    static std::string fixFloat3InitFromFloat4Func(const std::string& text);
    static std::string fixFloatModulo(const std::string& text);

    // Swizzle and texture-coordinate fixes.
    static std::string fixScalarSwizzle(const std::string& text, const std::string& other);
    static std::string fixFloat3TimesFloat2InCoords(const std::string& text,
                                                    const std::string& other);
    static std::string fixTypesInTexCoords(const std::string& text, const std::string& other);
    static std::string fixSampleTextureInXYAssign(const std::string& text);

    // Boolean and float-assignment fixes.
    static std::string fixBoolVectorArithmetic(const std::string& text, const std::string& other);
    static std::string fixFloat3VarToFloatAssignment(const std::string& text,
                                                     const std::string& other);
    static std::string fixFloat3ConstructorInFloatAssign(const std::string& text,
                                                         const std::string& other);
};

}  // namespace visualizer
