#include <mutex>
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"
#include "visualizer/shaders/frontend/tree_walkers.h"

namespace visualizer::hlsl {

namespace {

using rules::isSamplerKind;

using rules::collectGlobalVars;

}  // namespace

bool MSLEmitter::isMSLBuiltin(const std::string& name) {
    static const std::unordered_set<std::string>* const kNames = [] {
        return new std::unordered_set<std::string>{
            "abs",        "acos",     "asin",    "atan",  "atan2", "ceil",     "clamp", "cos",
            "cross",      "distance", "dot",     "exp",   "exp2",  "floor",    "fma",   "fmod",
            "fract",      "length",   "log",     "log2",  "max",   "min",      "mix",   "normalize",
            "pow",        "reflect",  "refract", "round", "rsqrt", "saturate", "sign",  "sin",
            "smoothstep", "sqrt",     "step",    "tan",   "trunc", "select"};
    }();
    return kNames->count(name) != 0;
}

std::string MSLEmitter::fp(int width, int rows) const {
    std::string out = halfPrecision ? "half" : "float";
    if (rows >= 1) return out + std::to_string(width) + "x" + std::to_string(rows);
    if (width > 1) out += std::to_string(width);
    return out;
}

std::string MSLEmitter::emitTypeName(const Type& type) const {
    if (type.isMatrix()) return fp(type.width, type.matrixRows);
    if (type.base == BaseType::Float) return fp(type.width, 0);
    return type.toString();
}

std::string MSLEmitter::declaredName(const std::string& name) {
    if (isMSLBuiltin(name) && helperNames.count(name) == 0) {
        std::string written = "_md_" + name;
        renamedIdentifiers[name] = written;
        return written;
    }
    return name;
}

std::string MSLEmitter::emit(const Program& program, bool warp,
                             const std::vector<std::string>& extras, bool half, float scale,
                             bool pointSampled) {
    isWarp = warp;
    pointSampledMain = pointSampled;
    extraTextures = extras;
    halfPrecision = half;
    iterationScale = scale;

    loopDepth = 0;
    helpersCalledInLoops.clear();
    helperNames.clear();
    helperParamTypes.clear();
    helperReturnTypes.clear();
    globalVarNames.clear();
    shadowedBuiltins.clear();
    builtinRefsInInit.clear();
    declaredVars.clear();
    renamedIdentifiers.clear();
    overloadedHelpers.clear();
    globalVarDecls.clear();
    helperLocalNames.clear();
    widenedVars.clear();
    currentReturnType = Type(BaseType::Void, 1, 0);

    auto registerFunction = [&](const Stmt* stmt) {
        if (stmt->kind != StmtKind::FunctionDef) return;
        const auto* fn = static_cast<const FunctionDef*>(stmt);
        if (isMSLBuiltin(fn->name)) renamedIdentifiers[fn->name] = "_md_" + fn->name;
        if (helperNames.count(fn->name) != 0) overloadedHelpers.insert(fn->name);
        helperNames.insert(fn->name);
        std::vector<Type> params;
        for (const FunctionParam& p : fn->params) params.push_back(p.type);
        helperParamTypes[fn->name] = std::move(params);
        helperReturnTypes[fn->name] = fn->returnType;
        std::unordered_set<std::string> locals;
        for (const FunctionParam& p : fn->params) locals.insert(p.name);
        if (fn->body) {
            std::vector<std::pair<std::string, Type>> decls;
            for (const auto& st : fn->body->statements) collectAllVarDecls(st.get(), decls);
            for (const auto& entry : decls) locals.insert(entry.first);
        }
        helperLocalNames[fn->name] = std::move(locals);
    };
    for (const auto& d : program.decls) registerFunction(d.get());
    if (program.body)
        for (const auto& s : program.body->statements) registerFunction(s.get());

    if (!helperNames.empty())
        for (const auto& d : program.decls) collectGlobalVars(d.get(), globalVarDecls);

    rules::collectTopLevelVarNames(program, globalVarNames);

    if (iterationScale < 1.0f && !helperNames.empty() && program.body)
        scanForLoopsCallingHelpers(program.body->statements, scanHelpersWithForLoops(program));

    std::string out = emitPreamble();
    out += uniformDeclarationText();
    if (!helperNames.empty()) out += emitPrecompStruct();
    out += "\n";
    out += emitVertexFunction();
    out += "\n";
    out += emitLumFunction();
    out += emitOnceHelpers();
    out += "\n";
    if (!helperNames.empty()) out += emitHelperFunctions(program);
    out += emitFragmentFunction(program);
    return out;
}

std::string MSLEmitter::emitFragmentFunction(const Program& program) {
    std::string out = isWarp ? "fragment float4 warpFragment(\n    WarpVertexOut in [[stage_in]],\n"
                             : "fragment float4 compositeFragment(\n    CompositeVertexOut in "
                               "[[stage_in]],\n";
    out += "    constant MilkDropUniforms& _md_u [[buffer(0)]],\n";
    static const char* const kTextures[] = {
        "    texture2d<float> texMain [[texture(0)]],\n",
        "    texture2d<float> texBlur1 [[texture(1)]],\n",
        "    texture2d<float> texBlur2 [[texture(2)]],\n",
        "    texture2d<float> texBlur3 [[texture(3)]],\n",
        "    texture2d<float> texNoiseLQ [[texture(4)]],\n",
        "    texture2d<float> texNoiseMQ [[texture(5)]],\n",
        "    texture2d<float> texNoiseHQ [[texture(6)]],\n",
        "    texture3d<float> texNoiseVolLQ [[texture(7)]],\n",
        "    texture3d<float> texNoiseVolHQ [[texture(8)]],\n",
    };
    for (const char* line : kTextures) out += line;
    for (size_t i = 0; i < extraTextures.size(); ++i)
        out += "    texture2d<float> " + extraTextures[i] + " [[texture(" +
               std::to_string(extraTextureBinding(i)) + ")]],\n";
    out +=
        "    sampler samplerMain [[sampler(0)]],\n"
        "    sampler samplerNoise [[sampler(1)]],\n"
        "    sampler samplerMainClamp [[sampler(2)]],\n"
        "    sampler samplerPointWrap [[sampler(3)]],\n"
        "    sampler samplerPointClamp [[sampler(4)]]";
    if (!isWarp) out += ",\n    texture2d<float> texPrevFrame [[texture(20)]]";
    out += ")\n{\n";

    currentReturnType = Type(BaseType::Float, 4);
    declaredVars.clear();
    widenedVars.clear();
    out += emitBuiltinVariables();
    if (!helperNames.empty()) {
        out += "    _MD_Precomp _pc = { ";
        const char* const names[] = {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin",
                                     "hue_shader"};
        for (size_t i = 0; i < std::size(names); ++i) {
            if (i != 0) out += ", ";
            const std::string n = names[i];
            out += shadowedBuiltins.count(n) != 0 ? "_bi_" + n : n;
        }
        out += " };\n";
    }
    out += dispatch::programStatements(*this, program);
    out += "\n";
    out += isWarp ? "    return float4(max(ret, " + fp(3, 0) + "(0)), in.color.a);\n"
                  : std::string("    return float4(ret, 1.0);\n");
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
