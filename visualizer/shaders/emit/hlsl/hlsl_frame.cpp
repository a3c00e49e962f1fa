#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"
#include "visualizer/shaders/frontend/tree_walkers.h"

namespace visualizer::hlsl {

bool HLSLEmitter::isHLSLBuiltin(const std::string& name) {
    static const std::unordered_set<std::string>* const kNames = [] {
        return new std::unordered_set<std::string>{
            "abs",        "acos",     "asin",    "atan",  "atan2", "ceil",     "clamp", "cos",
            "cross",      "distance", "dot",     "exp",   "exp2",  "floor",    "fma",   "fmod",
            "frac",       "length",   "lerp",    "log",   "log2",  "max",      "min",   "normalize",
            "pow",        "reflect",  "refract", "round", "rsqrt", "saturate", "sign",  "sin",
            "smoothstep", "sqrt",     "step",    "tan",   "trunc", "ddx",      "ddy"};
    }();
    return kNames->count(name) != 0;
}

std::string HLSLEmitter::emitTypeName(const Type& type) {
    if (type.matrixRows >= 1)
        return "float" + std::to_string(type.matrixRows) + "x" + std::to_string(type.width);
    if (type.base == BaseType::Float)
        return type.width == 1 ? "float" : "float" + std::to_string(type.width);
    return type.toString();
}

std::unordered_set<std::string> HLSLEmitter::scanHelpersWithForLoops(const Program& program) {
    return rules::helpersWithForLoops(program);
}

void HLSLEmitter::scanForLoopsCallingHelpers(const StmtList& statements,
                                             const std::unordered_set<std::string>& helpers) {
    rules::addHelpersCalledInLoops(statements, helpers, helpersCalledInLoops);
}

std::string HLSLEmitter::declaredName(const std::string& name) {
    if (isHLSLBuiltin(name) && helperNames.count(name) == 0) {
        std::string written = "_md_" + name;
        emittedNames[name] = written;
        return written;
    }
    return name;
}

std::string HLSLEmitter::writtenName(const std::string& name) const {
    const auto it = emittedNames.find(name);
    return it != emittedNames.end() ? it->second : name;
}

std::string HLSLEmitter::emit(const Program& program, bool warp,
                              const std::vector<std::string>& extras, float scale) {
    isWarp = warp;
    extraTextures = extras;
    iterationScale = scale;
    loopDepth = 0;
    helpersCalledInLoops.clear();
    helperNames.clear();
    helperParamTypes.clear();
    helperReturnTypes.clear();
    topLevelVarNames.clear();
    shadowedBuiltins.clear();
    selfInitNames.clear();
    declaredVars.clear();
    declaredWidths.clear();
    suppressedDecls.clear();
    emittedNames.clear();
    overloadedHelpers.clear();
    globalVars.clear();
    currentReturnType = Type(BaseType::Void, 1);

    for (const FunctionDef* fn : rules::functionDefs(program)) {
        if (isHLSLBuiltin(fn->name)) emittedNames[fn->name] = "_md_" + fn->name;
        if (helperNames.count(fn->name) != 0) overloadedHelpers.insert(fn->name);
        helperNames.insert(fn->name);
        std::vector<Type> params;
        for (const FunctionParam& p : fn->params) params.push_back(p.type);
        helperParamTypes[fn->name] = std::move(params);
        helperReturnTypes[fn->name] = fn->returnType;
    }

    if (!helperNames.empty())
        for (const auto& d : program.decls) rules::collectGlobalVars(d.get(), globalVars);

    rules::collectTopLevelVarNames(program, topLevelVarNames);

    if (iterationScale < 1.0f && !helperNames.empty() && program.body)
        scanForLoopsCallingHelpers(program.body->statements, scanHelpersWithForLoops(program));

    std::string out = preambleText();
    out += uniformBufferText() + "\n";
    out += emitTextureAndSamplerDeclarations() + "\n";
    out += emitVertexStructs() + "\n";
    if (!helperNames.empty()) out += emitStaticGlobals(program);
    out += functionLibraryText() + "\n";
    out += emitHelperFunctions(program);
    out += emitVertexFunction() + "\n";
    out += emitPixelFunction(program);
    return out;
}

std::string HLSLEmitter::emitStaticGlobals(const Program&) {
    std::string out =
        "static float4 _md_roam_cos;\n"
        "static float4 _md_roam_sin;\n"
        "static float4 _md_slow_roam_cos;\n"
        "static float4 _md_slow_roam_sin;\n"
        "static float3 _md_hue_shader;\n";
    for (const auto& [name, type] : globalVars) {
        const std::string t = emitTypeName(type);
        out += "static " + t + " " + writtenName(name) + " = (" + t + ")0;\n";
    }
    out += "\n";
    return out;
}

std::string HLSLEmitter::emitPixelFunction(const Program& program) {
    std::string out = isWarp ? "float4 warpPixel(WarpVertexOut input) : SV_TARGET\n{\n"
                             : "float4 compositePixel(CompositeVertexOut input) : SV_TARGET\n{\n";
    currentReturnType = Type(BaseType::Float, 4);
    declaredVars.clear();
    for (const auto& [name, type] : globalVars) declaredVars[name] = type;
    out += emitBuiltinVariables();
    if (!helperNames.empty()) {
        for (const char* name :
             {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin", "hue_shader"}) {
            const std::string n = name;
            out +=
                "    _md_" + n + " = " + (shadowedBuiltins.count(n) != 0 ? "_bi_" + n : n) + ";\n";
        }
    }
    out += dispatch::programStatements(*this, program);
    out += "\n";
    out += isWarp ? "    return float4(max(ret, float3(0, 0, 0)), input.color.a);\n"
                  : "    return float4(ret, 1.0);\n";
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
