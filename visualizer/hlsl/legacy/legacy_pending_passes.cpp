#include "visualizer/hlsl/legacy/legacy_translator.h"

// Late passes not written yet: each returns its text unchanged.
namespace visualizer {

std::string ShaderTranslatorOld::wrapRetAssignments(const std::string& text) { return text; }
std::string ShaderTranslatorOld::wrapRetComponentAssignments(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat4InsideF3Wrapper(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixRedundantSwizzleOnScalar(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixSincos(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat2x2Precedence(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat2x2Constructor(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixCrossToScalar(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat2x3Multiply(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixAmbiguousTrigCalls(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixSincosVectorElement(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixGetPixelToFloat3(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixTextureSampleTimesFloat2(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixLumShadowing(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixLumSwizzle(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat2x2SingleArg(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixRetTimesFloat3InF4(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat3InitFromFloat4Func(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloatModulo(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixSampleTextureInXYAssign(const std::string& text) { return text; }
std::string ShaderTranslatorOld::fixFloat4InsideF4Wrapper(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixFloat3InFloat2Arithmetic(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixFloat3ConstructorInFloat2Context(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixFloat4TimesFloat3Constructor(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixScalarSwizzle(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixFloat3TimesFloat2InCoords(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixTypesInTexCoords(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixBoolVectorArithmetic(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixFloat3VarToFloatAssignment(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::fixFloat3ConstructorInFloatAssign(const std::string& text, const std::string&) { return text; }
std::string ShaderTranslatorOld::addSwizzleToFloat4Builtin(const std::string& text, const std::string&, const std::string&) { return text; }

}  // namespace visualizer
