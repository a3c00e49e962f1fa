/*
 * Turns one preset shader text into Metal source by running a long, fixed chain of text rewrites
 * and then gluing the result between generated sections. The input is first cut into a helpers
 * part and a body part, which travel through the chain side by side. Most passes run on both;
 * those that need declarations let the body read the helpers, while the helpers get an empty
 * second text. The order of the chain matters, since later passes match the exact spelling that
 * earlier ones leave behind. At the end the finished texts are searched for extra textures, whose
 * list shapes the fragment head and is handed to the caller.
 */
#include "visualizer/shaders/legacy/legacy_translator.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "visualizer/shaders/legacy/legacy_preamble.h"
#include "visualizer/shaders/legacy/legacy_scan.h"

namespace visualizer {

using namespace legacy;

namespace {

// Both markers are matched byte for byte, inner spaces included. A text without both of them is
// treated as body alone.
constexpr std::string_view kHelpersMarker = "/* helpers */";
constexpr std::string_view kBodyMarker = "/* body */";

// The nine textures every fragment function binds; they are never extra textures.
constexpr std::array<std::string_view, 9> kBuiltinTextures = {
    "texMain",    "texBlur1",   "texBlur2",      "texBlur3",     "texNoiseLQ",
    "texNoiseMQ", "texNoiseHQ", "texNoiseVolLQ", "texNoiseVolHQ"};

// Keeps the list free of built-ins and duplicates while preserving first-seen order. That order
// must stay stable, because the position in the list decides the fragment texture index: the first
// entry gets 9, the second 10.
void addTexture(std::vector<std::string>& list, std::string name) {
    if (std::find(kBuiltinTextures.begin(), kBuiltinTextures.end(), name) !=
        kBuiltinTextures.end()) {
        return;
    }
    if (std::find(list.begin(), list.end(), name) != list.end()) return;
    list.push_back(std::move(name));
}

using Pass = std::string (*)(const std::string&);
using TwoTextPass = std::string (*)(const std::string&, const std::string&);

// Runs a one-text pass on the body, then on the helpers.
void onBoth(std::string& body, std::string& helpers, Pass pass) {
    body = pass(body);
    helpers = pass(helpers);
}

// Runs a two-text pass on (body, helpers), then on (helpers, empty).
void onBothWithOther(std::string& body, std::string& helpers, TwoTextPass pass) {
    // The body goes first, so it reads the helpers as they stood before this pass touched them.
    // The helpers are emitted ahead of the body and cannot see its declarations, hence the empty
    // second text.
    body = pass(body, helpers);
    helpers = pass(helpers, std::string());
}

void replaceOnBoth(std::string& body, std::string& helpers, const std::string& from,
                   const std::string& to) {
    body = ShaderTranslatorOld::replaceAll(body, from, to);
    helpers = ShaderTranslatorOld::replaceAll(helpers, from, to);
}

}  // namespace

std::vector<std::string> ShaderTranslatorOld::findExtraTextures(const std::string& body,
                                                                const std::string& helpers) {
    // The newline keeps an identifier at the end of the body from running into one at the start of
    // the helpers.
    const std::string joined = body + "\n" + helpers;
    std::vector<std::string> list;
    // The opening parenthesis is part of each prefix, so the first one does not match inside
    // "sampleTexture3D(". All plain samples are listed before the 3D ones, whatever their order in
    // the text.
    for (std::string_view prefix :
         {std::string_view("sampleTexture("), std::string_view("sampleTexture3D(")}) {
        size_t pos = 0;
        while ((pos = joined.find(prefix, pos)) != npos) {
            size_t b = skipBlanks(joined, pos + prefix.size());
            size_t e = identEnd(joined, b);
            // An empty identifier means the first argument does not start with a name, and nothing
            // is recorded. For "sampleTexture(texFoo, uv)" the name is "texFoo";
            // "sampleTexture(texMain, uv)" adds nothing, as addTexture drops built-ins.
            if (e > b) addTexture(list, joined.substr(b, e - b));
            pos = e;
        }
    }
    size_t pos = 0;
    while ((pos = joined.find("sampler_", pos)) != npos) {
        // "sampler_" in the middle of a longer identifier is no sampler name; the scan steps over
        // its 8 characters and goes on.
        if (identBefore(joined, pos)) {
            pos += 8;
            continue;
        }
        size_t e = identEnd(joined, pos);
        // The recorded name keeps its "sampler_" prefix, so "sampler_foo" is listed under that
        // full spelling.
        addTexture(list, joined.substr(pos, e - pos));
        pos = e;
    }
    return list;
}

std::string ShaderTranslatorOld::translateToMSL(const std::string& text, bool isWarp,
                                                std::vector<std::string>* extraTextures) {
    if (text.empty()) return {};

    std::string helpers;
    std::string body;
    size_t helpersAt = text.find(kHelpersMarker);
    size_t bodyAt = text.find(kBodyMarker);
    // Any text in front of the first marker is dropped.
    if (helpersAt != npos && bodyAt != npos) {
        size_t helpersBegin = helpersAt + kHelpersMarker.size();
        // A body marker in front of the helpers marker's end leaves the helpers running to the
        // end of the text.
        size_t helpersLen = bodyAt >= helpersBegin ? bodyAt - helpersBegin : npos;
        helpers = text.substr(helpersBegin, helpersLen);
        body = text.substr(bodyAt + kBodyMarker.size());
    } else {
        body = text;
    }

    body = expandSamplerDefines(body);
    if (!helpers.empty()) helpers = expandSamplerDefines(helpers);
    body = applyHlslReplacements(body);
    // Only the helpers have their functions turned into lambdas: they are emitted after the
    // fragment head and the built-in locals, and Metal, like C++, allows no function definition
    // inside another function.
    if (!helpers.empty()) {
        helpers = applyHlslReplacements(helpers);
        helpers = stripSamplerDeclarations(helpers);
        helpers = convertFunctionsToLambdas(helpers);
    }
    onBoth(body, helpers, zeroInitDeclarations);
    // Has to come before the wrapping passes below, which look for "=" straight after the first
    // name that follows a type and so would miss the second variable in "float3 a, b = ret;".
    onBoth(body, helpers, splitCommaDeclarations);
    // Matches this one spelling only, spacing included, and cuts the three-component swizzle down
    // to a single component.
    replaceOnBoth(body, helpers, "sampleTexture(texNoiseLQ, dither_uv).xyz",
                  "sampleTexture(texNoiseLQ, dither_uv).x");
    onBoth(body, helpers, fixScalarizedFloat3Decls);
    body = wrapRetAssignments(body);
    body = wrapRetComponentAssignments(body);
    onBoth(body, helpers, wrapFloat3Inits);
    for (const auto& [type, wrapper] : {std::pair<const char*, const char*>{"float2", "_f2"},
                                        {"float", "_f1"},
                                        {"float1", "_f1"}}) {
        body = wrapFloatNInits(body, type, wrapper);
        helpers = wrapFloatNInits(helpers, type, wrapper);
    }
    // For each type the body is handled before the helpers. It also picks up variables that the
    // helpers declare at their top level, so an assignment in the body to such a variable is
    // wrapped too.
    for (const auto& [type, wrapper] : {std::pair<const char*, const char*>{"float3", "_f3"},
                                        {"float2", "_f2"},
                                        {"float", "_f1"}}) {
        body = wrapFloatNVarAssignments(body, type, wrapper, helpers);
        helpers = wrapFloatNVarAssignments(helpers, type, wrapper, std::string());
    }
    onBoth(body, helpers, wrapScalarComponentAssignments);
    onBoth(body, helpers, wrapLambdaReturns);
    onBothWithOther(body, helpers, wrapLambdaCallArgs);
    // The first six characters are the type name, so "float2 (" becomes "float2(". Later
    // replacements and passes that look for the type with its parenthesis attached depend on this.
    for (const char* spaced : {"float2 (", "float3 (", "float4 ("}) {
        std::string tight = std::string(spaced, 6) + "(";
        replaceOnBoth(body, helpers, spaced, tight);
    }
    for (std::string* t : {&body, &helpers}) {
        *t = replaceAll(*t, "static float", "float");
        *t = replaceAll(*t, "static int", "int");
        *t = replaceAll(*t, "static half", "half");
        *t = replaceAll(*t, "static const ", "const ");
    }
    // The modulo operator takes integers only in Metal, so "frame%4" becomes "int(frame)%4". This
    // is done before replaceModuloOp so that it meets the operand already converted.
    replaceOnBoth(body, helpers, "frame%", "int(frame)%");
    onBoth(body, helpers, replaceModuloOp);
    onBoth(body, helpers, fixForLoopDeclarations);
    // Helpers and body end up one after the other in the same function, where a second declaration
    // of the same name would not compile.
    body = stripDuplicateDeclarations(body, helpers);
    onBoth(body, helpers, replaceAspectRefs);
    for (const char* name : {"rand_frame", "rand_preset"}) {
        body = addSwizzleToFloat4Builtin(body, name, ".xy");
        helpers = addSwizzleToFloat4Builtin(helpers, name, ".xy");
    }
    onBoth(body, helpers, fixAvgColMinusRet);
    onBothWithOther(body, helpers, fixFloat3VarFromRet);
    onBoth(body, helpers, fixUvTimesTexsize);
    onBoth(body, helpers, extractCommaDeclarations);
    onBothWithOther(body, helpers, fixFloat4InsideF4Wrapper);
    for (const char* name : {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"}) {
        body = addSwizzleToFloat4Builtin(body, name, ".xyz");
        helpers = addSwizzleToFloat4Builtin(helpers, name, ".xyz");
    }
    onBoth(body, helpers, fixRedundantSwizzleOnScalar);
    onBoth(body, helpers, fixSincos);
    onBoth(body, helpers, fixFloat2x2Precedence);
    onBoth(body, helpers, fixFloat2x2Constructor);
    onBoth(body, helpers, fixGetPixelToFloat3);
    onBoth(body, helpers, fixTextureSampleTimesFloat2);
    onBoth(body, helpers, fixCrossToScalar);
    // The first two characters of the swizzle are kept, so "v.xxx" becomes "v.x".
    for (const char* swizzle : {".xxx", ".yyy", ".zzz", ".www"}) {
        replaceOnBoth(body, helpers, swizzle, std::string(swizzle, 2));
    }
    onBoth(body, helpers, fixFloat2x3Multiply);
    onBothWithOther(body, helpers, fixFloat3InFloat2Arithmetic);
    onBothWithOther(body, helpers, fixFloat3ConstructorInFloat2Context);
    onBothWithOther(body, helpers, fixFloat4TimesFloat3Constructor);
    onBoth(body, helpers, fixAmbiguousTrigCalls);
    onBoth(body, helpers, fixSincosVectorElement);
    onBoth(body, helpers, fixLumShadowing);
    onBoth(body, helpers, fixLumSwizzle);
    onBoth(body, helpers, fixFloat4InsideF3Wrapper);
    onBoth(body, helpers, fixFloat2x2SingleArg);
    onBoth(body, helpers, fixRetTimesFloat3InF4);
    onBoth(body, helpers, fixFloat3InitFromFloat4Func);
    onBoth(body, helpers, fixFloatModulo);
    onBothWithOther(body, helpers, fixScalarSwizzle);
    onBothWithOther(body, helpers, fixFloat3TimesFloat2InCoords);
    onBothWithOther(body, helpers, fixTypesInTexCoords);
    onBothWithOther(body, helpers, fixBoolVectorArithmetic);
    onBothWithOther(body, helpers, fixFloat3VarToFloatAssignment);
    onBothWithOther(body, helpers, fixFloat3ConstructorInFloatAssign);
    onBoth(body, helpers, fixSampleTextureInXYAssign);
    onBoth(body, helpers, fixLambdaRedefinitions);
    // Removes swizzles that have ended up on a type name instead of a value: "float2.xy(a, b)"
    // turns back into "float2(a, b)". It must stay behind the passes that append swizzles.
    for (std::string* t : {&body, &helpers}) {
        *t = replaceAll(*t, "float2.xy(", "float2(");
        *t = replaceAll(*t, "float3.xyz(", "float3(");
        *t = replaceAll(*t, "float3.x(", "float3(");
        *t = replaceAll(*t, "float2.xy ", "float2 ");
        *t = replaceAll(*t, "float3.xyz ", "float3 ");
        *t = replaceAll(*t, "float3.x ", "float3 ");
    }

    std::string out = preambleText(isWarp);
    // Searched only now, after the last rewrite, so the list matches the names that are really
    // emitted. It must exist before fragmentHead is called, and may be moved out to the caller
    // only after that.
    std::vector<std::string> extras = findExtraTextures(body, helpers);
    out += fragmentHead(isWarp, extras);
    // The flag turns false as soon as the body contains the text "float aspect", which a longer
    // name such as "float aspect2" does as well. The helpers are not looked at.
    out += builtinLocals(isWarp, !contains(body, "float aspect"));
    out += textureMacros();
    out += helpersSection(helpers);
    out += bodySection(body);
    out += fragmentTail(isWarp);
    if (extraTextures != nullptr) *extraTextures = std::move(extras);
    return out;
}

}  // namespace visualizer
