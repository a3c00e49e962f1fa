/*
 * These string-to-string steps of ShaderTranslatorOld are identity functions: the shader text
 * passed in comes back as an equal copy, and the second string parameter, left unnamed where there
 * is one, has no effect on the result. They read and write no members, so calling them in a
 * different order, or more than once, gives the same text.
 */
#include "visualizer/hlsl/legacy/legacy_translator.h"

// Late passes not written yet: each returns its text unchanged.
namespace visualizer {

std::string ShaderTranslatorOld::fixSampleTextureInXYAssign(const std::string& text) {
    return text;
}
std::string ShaderTranslatorOld::fixScalarSwizzle(const std::string& text, const std::string&) {
    return text;
}
std::string ShaderTranslatorOld::fixFloat3TimesFloat2InCoords(const std::string& text,
                                                              const std::string&) {
    return text;
}
std::string ShaderTranslatorOld::fixTypesInTexCoords(const std::string& text, const std::string&) {
    return text;
}
std::string ShaderTranslatorOld::fixBoolVectorArithmetic(const std::string& text,
                                                         const std::string&) {
    return text;
}
std::string ShaderTranslatorOld::fixFloat3VarToFloatAssignment(const std::string& text,
                                                               const std::string&) {
    return text;
}
std::string ShaderTranslatorOld::fixFloat3ConstructorInFloatAssign(const std::string& text,
                                                                   const std::string&) {
    return text;
}

}  // namespace visualizer
