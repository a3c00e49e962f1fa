/*
 * Extends helper definitions and calls with the shader's resources and globals. registerHelper
 * records the names a helper declares, and that one record then decides both the extra parameters
 * of the definition and the extra arguments of each call. The two lists come from separate methods
 * and must agree item by item, so a change to one needs the same change in the other.
 */
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

// A Metal helper sees only what it is passed: each helper takes the shader's
// resources and the globals it does not hide after its own parameters.
void MSLEmitter::registerHelper(const FunctionDef& fn) {
    std::unordered_set<std::string> locals;
    for (const FunctionParam& p : fn.params) locals.insert(p.name);
    if (fn.body) {
        std::vector<std::pair<std::string, Type>> decls;
        // Locals count as well as parameters: a global passed under the name of a local in the
        // helper's outermost block would be a redeclaration in Metal.
        for (const auto& st : fn.body->statements) collectAllVarDecls(st.get(), decls);
        for (const auto& entry : decls) locals.insert(entry.first);
    }
    helperLocalNames[fn.name] = std::move(locals);
}

const std::unordered_set<std::string>& MSLEmitter::localNamesOf(const std::string& helper) const {
    // Static because a reference is returned. A helper with no record hides nothing and is passed
    // every global.
    static const std::unordered_set<std::string> kNone;
    const auto it = helperLocalNames.find(helper);
    return it != helperLocalNames.end() ? it->second : kNone;
}

std::unordered_set<std::string> MSLEmitter::helperHiddenNames(
    const FunctionDef& fn, const std::unordered_set<std::string>&,
    const std::unordered_set<std::string>&) const {
    return localNamesOf(fn.name);
}

// Both out and inout become a thread reference, so the helper writes straight into the caller's
// variable.
std::string MSLEmitter::helperParameter(const FunctionParam& p) const {
    if (p.isOut || p.isInOut) return "thread " + emitTypeName(p.type) + "& " + p.name;
    return emitTypeName(p.type) + " " + p.name;
}

std::string MSLEmitter::helperExtraParameters(const FunctionDef& fn) const {
    return emitHelperExtraParamDecls(localNamesOf(fn.name));
}

std::string MSLEmitter::helperExtraArguments(const std::string& helper) const {
    return emitHelperExtraArgs(localNamesOf(helper));
}

std::string MSLEmitter::emitHelperExtraParamDecls(
    const std::unordered_set<std::string>& localNames) const {
    std::string out =
        "constant MilkDropUniforms& _md_u, texture2d<float> texMain, texture2d<float> texBlur1, "
        "texture2d<float> texBlur2, texture2d<float> texBlur3, texture2d<float> texNoiseLQ, "
        "texture2d<float> texNoiseMQ, texture2d<float> texNoiseHQ, texture3d<float> "
        "texNoiseVolLQ, texture3d<float> texNoiseVolHQ";
    for (const std::string& name : extraTextures) out += ", texture2d<float> " + name;
    out +=
        ", sampler samplerMain, sampler samplerMainClamp, sampler samplerNoise, sampler "
        "samplerPointWrap, sampler samplerPointClamp";
    if (!isWarp) out += ", texture2d<float> texPrevFrame";
    out += ", thread const _MD_Precomp& _pc";
    // By reference, so iterations inside helpers add to the caller's count.
    if (hasLoops) out += ", thread int& " + std::string(kLoopCounter);
    // Globals are references too, so a helper's writes reach the caller. With globals a and b and
    // a local b, only a is added.
    for (const auto& [name, type] : globalVars)
        if (localNames.count(name) == 0) out += ", thread " + emitTypeName(type) + "& " + name;
    return out;
}

std::string MSLEmitter::emitHelperExtraArgs(
    const std::unordered_set<std::string>& localNames) const {
    std::string out =
        "_md_u, texMain, texBlur1, texBlur2, texBlur3, texNoiseLQ, texNoiseMQ, texNoiseHQ, "
        "texNoiseVolLQ, texNoiseVolHQ";
    for (const std::string& name : extraTextures) out += ", " + name;
    // The samplers share one type, so an order different from that in emitHelperExtraParamDecls
    // would still compile but sample with the wrong settings.
    out += ", samplerMain, samplerMainClamp, samplerNoise, samplerPointWrap, samplerPointClamp";
    if (!isWarp) out += ", texPrevFrame";
    out += ", _pc";
    if (hasLoops) out += ", " + std::string(kLoopCounter);
    for (const auto& [name, type] : globalVars) {
        if (localNames.count(name) != 0) continue;
        // The parameter keeps the global's own name, while the argument needs the name it is
        // written under at the call.
        out += ", " + writtenName(name);
    }
    return out;
}

}  // namespace visualizer::hlsl
