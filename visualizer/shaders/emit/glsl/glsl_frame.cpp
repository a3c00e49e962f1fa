#include <mutex>
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"
#include "visualizer/shaders/frontend/tree_walkers.h"

namespace visualizer::hlsl {

namespace {

using rules::isSamplerKind;

using rules::collectGlobalVars;

}  // namespace

bool GLSLEmitter::isGLSLBuiltin(const std::string& name) {
    static const std::unordered_set<std::string>* const kNames = [] {
        return new std::unordered_set<std::string>{
            "abs",    "acos",      "asin",        "atan",   "ceil",       "clamp",    "cos",
            "cross",  "distance",  "dot",         "exp",    "exp2",       "floor",    "fract",
            "length", "log",       "log2",        "max",    "min",        "mix",      "normalize",
            "pow",    "reflect",   "refract",     "round",  "sign",       "sin",      "smoothstep",
            "sqrt",   "step",      "tan",         "trunc",  "mod",        "texture",  "dFdx",
            "dFdy",   "fma",       "inversesqrt", "filter", "sample",     "input",    "output",
            "common", "partition", "active",      "patch",  "subroutine", "fragColor"};
    }();
    return kNames->count(name) != 0;
}

std::string GLSLEmitter::fp(int width, int rows) {
    if (rows >= 1) {
        if (width == rows) return "mat" + std::to_string(width);
        return "mat" + std::to_string(width) + "x" + std::to_string(rows);
    }
    if (width <= 1) return "float";
    return "vec" + std::to_string(width);
}

std::string GLSLEmitter::emitTypeName(const Type& type) {
    if (type.isMatrix() || type.base == BaseType::Float) return fp(type.width, type.matrixRows);
    // GLSL spells int and bool vectors ivecN / bvecN.
    if (type.base == BaseType::Int)
        return type.width > 1 ? "ivec" + std::to_string(type.width) : "int";
    if (type.base == BaseType::Bool)
        return type.width > 1 ? "bvec" + std::to_string(type.width) : "bool";
    return type.toString();
}

std::string GLSLEmitter::emitTypeDefault(const Type& type) {
    if (type.isMatrix()) return fp(type.width, type.matrixRows) + "(0.0)";
    if (type.base == BaseType::Float)
        return type.width <= 1 ? "0.0" : "vec" + std::to_string(type.width) + "(0.0)";
    if (type.base == BaseType::Bool)
        return type.width > 1 ? emitTypeName(type) + "(false)" : "false";
    if (type.base == BaseType::Int) return type.width > 1 ? emitTypeName(type) + "(0)" : "0";
    return type.width <= 1 ? "float(0.0)" : "vec" + std::to_string(type.width) + "(0.0)";
}

std::string GLSLEmitter::declaredName(const std::string& name) {
    if (isGLSLBuiltin(name) && helperNames.count(name) == 0) {
        std::string written = "_md_" + name;
        renames[name] = written;
        return written;
    }
    return name;
}

std::string GLSLEmitter::emit(const Program& program, bool warp,
                              const std::vector<std::string>& extras, bool half, float scale,
                              bool gles, bool byName) {
    isWarp = warp;
    extraTextures = extras;
    halfPrecision = half;
    iterationScale = scale;
    linksVaryingsByName = byName;
    usesGLES = gles;

    loopDepth = 0;
    helpersCalledFromLoops.clear();
    helperNames.clear();
    helperParamTypes.clear();
    helperReturnTypes.clear();
    topLevelVarNames.clear();
    shadowedBuiltins.clear();
    builtinsInInitializer.clear();
    varTypes.clear();
    renames.clear();
    overloadedHelpers.clear();
    globalVars.clear();
    helperLocalNames.clear();
    widenedDeclWidths.clear();
    currentReturnType = Type(BaseType::Void, 1, 0);

    auto registerFunction = [&](const Stmt* stmt) {
        if (stmt->kind != StmtKind::FunctionDef) return;
        const auto* fn = static_cast<const FunctionDef*>(stmt);
        if (isGLSLBuiltin(fn->name)) renames[fn->name] = "_md_" + fn->name;
        if (helperNames.count(fn->name) != 0) overloadedHelpers.insert(fn->name);
        helperNames.insert(fn->name);
        std::vector<Type> params;
        for (const FunctionParam& p : fn->params) params.push_back(p.type);
        helperParamTypes[fn->name] = std::move(params);
        helperReturnTypes[fn->name] = fn->returnType;
    };
    for (const auto& d : program.decls) registerFunction(d.get());
    if (program.body)
        for (const auto& s : program.body->statements) registerFunction(s.get());

    if (!helperNames.empty())
        for (const auto& d : program.decls) collectGlobalVars(d.get(), globalVars);

    rules::collectTopLevelVarNames(program, topLevelVarNames);

    if (iterationScale < 1.0f && !helperNames.empty() && program.body)
        scanForLoopsCallingHelpers(program.body->statements, scanHelpersWithForLoops(program));

    std::string out = emitPreamble();
    out += emitUniforms();
    out += emitSamplerDeclarations();
    out += emitVaryingInputs();
    if (!helperNames.empty()) out += precompStructText();
    out += "\n";
    out += helperLibraryText();
    out += "\n";
    if (!globalVars.empty()) {
        for (const auto& [name, type] : globalVars) {
            std::string written = name;
            if (isGLSLBuiltin(name) && helperNames.count(name) == 0) {
                written = "_md_" + name;
                renames[name] = written;
            }
            out += emitTypeName(type) + " " + written + " = " + emitTypeDefault(type) + ";\n";
        }
        out += "\n";
    }
    if (!helperNames.empty()) out += emitHelperFunctions(program);
    out += emitMainFunction(program);

    if (usesGLES) {
        static const std::string kBinding = "layout(binding = ";
        for (size_t at = out.find(kBinding); at != std::string::npos; at = out.find(kBinding)) {
            const size_t close = out.find(") ", at);
            if (close == std::string::npos) break;
            out.erase(at, close + 2 - at);
        }
    }
    return out;
}

std::string GLSLEmitter::emitMainFunction(const Program& program) {
    std::string out = "void main()\n{\n";
    currentReturnType = Type(BaseType::Float, 4);
    varTypes.clear();
    widenedDeclWidths.clear();
    out += emitBuiltinVariables();
    if (!helperNames.empty()) {
        out += "    _MD_Precomp _pc = _MD_Precomp(";
        const char* const names[] = {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin",
                                     "hue_shader"};
        for (size_t i = 0; i < std::size(names); ++i) {
            if (i != 0) out += ", ";
            const std::string n = names[i];
            out += shadowedBuiltins.count(n) != 0 ? "_bi_" + n : n;
        }
        out += ");\n";
    }
    for (const auto& [name, type] : globalVars) varTypes[name] = type;
    out += dispatch::programStatements(*this, program);
    out += "\n";
    out += isWarp ? "    fragColor = vec4(max(ret, vec3(0)), v_color.a);\n"
                  : "    fragColor = vec4(ret, 1.0);\n";
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
