/*
 * Resets the emitter for a new shader and writes the preset's helper functions. beginShader must
 * come first: it fills the helper, rename, global and per-draw tables that the later steps read.
 * emitHelperFunctions then writes each helper's declaration followed by each full definition, and
 * every definition rebuilds declaredVars for its own scope before any statement is written. The
 * name functions share the renames table with emitIdentifier, so a declaration and its uses get
 * the same spelling.
 */
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter.h"
#include "visualizer/shaders/emit/emitter_rules.h"

namespace visualizer::hlsl {

// precompArguments passes these by position, so the receiving parameter list must keep the same
// order.
const char* const Emitter::kPrecompNames[5] = {"roam_cos", "roam_sin", "slow_roam_cos",
                                               "slow_roam_sin", "hue_shader"};

// Whatever the previous shader left behind is cleared before anything is collected. Helpers are
// registered before globals and loop calls are gathered, because both of those steps first ask
// whether there are any helpers.
void Emitter::beginShader(const Program& program, bool warp, const std::vector<std::string>& extras,
                          float scale) {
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
    builtinsInInitializer.clear();
    declaredVars.clear();
    renames.clear();
    overloadedHelpers.clear();
    globalVars.clear();
    suppressedDecls.clear();
    widenedDeclWidths.clear();
    currentReturnType = Type(BaseType::Void, 1, 0);

    for (const FunctionDef* fn : rules::functionDefs(program)) {
        if (isReserved(fn->name)) renames[fn->name] = "_md_" + fn->name;
        // Tested before the insert, so the second definition of a name marks it as overloaded. The
        // type tables keep only the last definition, which is why width lookups avoid them for
        // overloaded names.
        if (helperNames.count(fn->name) != 0) overloadedHelpers.insert(fn->name);
        helperNames.insert(fn->name);
        std::vector<Type> params;
        for (const FunctionParam& p : fn->params) params.push_back(p.type);
        helperParamTypes[fn->name] = std::move(params);
        helperReturnTypes[fn->name] = fn->returnType;
        registerHelper(*fn);
    }

    // Covers top-level declarations, the main body and each helper's body.
    hasLoops = false;
    for (const auto& d : program.decls) hasLoops = hasLoops || walkers::containsLoop(d.get());
    if (program.body) hasLoops = hasLoops || walkers::containsLoop(program.body.get());
    for (const FunctionDef* fn : rules::functionDefs(program))
        hasLoops = hasLoops || walkers::containsLoop(fn->body.get());

    if (!helperNames.empty())
        for (const auto& d : program.decls) rules::collectGlobalVars(d.get(), globalVars);

    perDraw = findPerDrawValues(program, perDrawSlotBudget());
    // One empty text per value; perDrawReference takes empty to mean not written yet.
    perDrawTexts.assign(perDraw.values.size(), std::string());
    writingPerDrawValue_ = false;

    rules::collectTopLevelVarNames(program, topLevelVarNames);

    // Calls inside loops are looked up only when iterations are scaled down, and only helpers that
    // contain a for loop themselves are of interest.
    if (iterationScale < 1.0f && !helperNames.empty() && program.body)
        scanForLoopsCallingHelpers(program.body->statements, scanHelpersWithForLoops(program));
}

// Records the rename as a side effect, so it must be called before the variable's uses are
// written. A reserved "foo" becomes "_md_foo"; a name that belongs to a helper is returned
// unchanged and records nothing.
std::string Emitter::declaredName(const std::string& name) {
    if (isReserved(name) && helperNames.count(name) == 0) {
        std::string written = "_md_" + name;
        renames[name] = written;
        return written;
    }
    return name;
}

std::string Emitter::writtenName(const std::string& name) const {
    const auto it = renames.find(name);
    return it != renames.end() ? it->second : name;
}

// When a preset variable takes a builtin's name, the builtin's value is kept under the "_bi_"
// name.
std::string Emitter::builtinValue(const std::string& name) const {
    return shadowedBuiltins.count(name) != 0 ? "_bi_" + name : name;
}

std::string Emitter::precompArguments() const {
    std::string out;
    for (const char* name : kPrecompNames) out += (out.empty() ? "" : ", ") + builtinValue(name);
    return out;
}

std::unordered_set<std::string> Emitter::scanHelpersWithForLoops(const Program& program) {
    return rules::helpersWithForLoops(program);
}

void Emitter::scanForLoopsCallingHelpers(const StmtList& statements,
                                         const std::unordered_set<std::string>& helpers) {
    rules::addHelpersCalledInLoops(statements, helpers, helpersCalledInLoops);
}

void Emitter::collectAllVarDecls(const Stmt* stmt,
                                 std::vector<std::pair<std::string, Type>>& list) {
    rules::collectAllVarDecls(stmt, list);
}

// All declarations come before the first definition, so helpers may call one another in any order.
// The other top-level statements are handed to every definition, which repeats them at its start.
std::string Emitter::emitHelperFunctions(const Program& program) {
    if (helperNames.empty()) return "";
    const std::vector<const FunctionDef*> fns = rules::functionDefs(program);
    std::vector<const Stmt*> topLevel;
    for (const auto& d : program.decls)
        if (d->kind != StmtKind::FunctionDef) topLevel.push_back(d.get());
    std::string out;
    for (const FunctionDef* fn : fns) out += emitHelperForwardDecl(*fn) + "\n";
    out += "\n";
    for (const FunctionDef* fn : fns) out += emitHelperFunctionDef(*fn, topLevel) + "\n";
    return out;
}

std::string Emitter::helperParameter(const FunctionParam& p) const {
    const char* qualifier = p.isOut ? "out " : p.isInOut ? "inout " : "";
    return qualifier + emitTypeName(p.type) + " " + parameterName(p.name);
}

// Stops before the closing parenthesis: the forward declaration adds ");" and the definition adds
// its body, so the two signatures cannot drift apart. The dialect's extra parameters come after
// the preset's own.
std::string Emitter::emitHelperHeader(const FunctionDef& fn) {
    std::string out =
        helperQualifier() + emitTypeName(fn.returnType) + " " + writtenName(fn.name) + "(";
    for (size_t i = 0; i < fn.params.size(); ++i) {
        if (i != 0) out += ", ";
        out += helperParameter(fn.params[i]);
    }
    const std::string extra = helperExtraParameters(fn);
    if (!extra.empty()) out += (fn.params.empty() ? "" : ", ") + extra;
    return out;
}

std::string Emitter::emitHelperForwardDecl(const FunctionDef& fn) {
    return emitHelperHeader(fn) + ");";
}

// A global is invisible inside a helper if a parameter or a local anywhere in its body has the
// same name.
std::unordered_set<std::string> Emitter::helperHiddenNames(
    const FunctionDef&, const std::unordered_set<std::string>& parameters,
    const std::unordered_set<std::string>& locals) const {
    std::unordered_set<std::string> hidden = parameters;
    hidden.insert(locals.begin(), locals.end());
    return hidden;
}

// Writes in a fixed order: header, builtin variables, the repeated top-level statements,
// re-declared locals, hoisted declarations, then the body. Type lookups while writing depend on
// declaredVars, so each scope step updates it before the text that needs it.
std::string Emitter::emitHelperFunctionDef(const FunctionDef& fn,
                                           const std::vector<const Stmt*>& topLevelDecls) {
    std::string out = emitHelperHeader(fn) + ")\n{\n";
    currentReturnType = fn.returnType;
    // Starts empty, so types from the previously written helper cannot decide conversions in this
    // one.
    declaredVars.clear();
    std::unordered_set<std::string> paramNames;
    for (const FunctionParam& p : fn.params) {
        declaredVars[p.name] = p.type;
        paramNames.insert(p.name);
        if (const std::string written = parameterName(p.name); written != p.name)
            renames[p.name] = written;
    }
    std::vector<std::pair<std::string, Type>> bodyDecls;
    if (fn.body) collectAllVarDecls(fn.body.get(), bodyDecls);
    std::unordered_set<std::string> localNames;
    for (const auto& entry : bodyDecls) localNames.insert(entry.first);
    const std::unordered_set<std::string> hidden = helperHiddenNames(fn, paramNames, localNames);
    std::unordered_set<std::string> visibleGlobals;
    for (const auto& [name, type] : globalVars) {
        if (hidden.count(name) != 0) continue;
        declaredVars[name] = type;
        visibleGlobals.insert(name);
    }

    std::unordered_set<std::string> used;
    if (fn.body) collectUsedIdentifiers(*fn.body, used);
    // The top-level statements run inside the helper too, so the builtins they read must be
    // available here even if the body never names them.
    for (const Stmt* d : topLevelDecls) collectUsedIdentifiers(*d, used);
    expandBuiltinDependencies(used);
    out += emitHelperBuiltinVars(used);
    registerHelperBuiltinNames();

    // The top-level statements run at the start of every helper; the globals they
    // declare are declared once, outside, and the helper's own locals later.
    suppressedDecls = localNames;
    // Only declarations can be skipped; assignments and other statements are repeated. A
    // declaration is dropped when its name is a parameter, a local or a visible global.
    const auto skipped = [&](const Stmt* s) {
        if (s->kind != StmtKind::VarDecl) return false;
        const std::string& name = static_cast<const VarDeclStmt*>(s)->name;
        return paramNames.count(name) != 0 || visibleGlobals.count(name) != 0 ||
               hidden.count(name) != 0;
    };
    for (const Stmt* d : topLevelDecls) {
        // A top-level block is opened up one level so that each declaration in it can be tested on
        // its own.
        if (d->kind == StmtKind::Block) {
            for (const auto& member : static_cast<const BlockStmt*>(d)->statements)
                if (!skipped(member.get())) out += emitStmtFlat(member.get(), 1);
        } else if (!skipped(d)) {
            out += emitStmtFlat(d, 1);
        }
    }
    suppressedDecls.clear();

    // A local that reuses an outer name at another width gets its own declaration
    // for the length of this function.
    std::unordered_map<std::string, Type> remembered;
    if (dialect_.redeclaresLocalsAtOwnWidth) {
        std::unordered_set<std::string> handled;
        for (const auto& [name, type] : bodyDecls) {
            // bodyDecls can list a name several times, and only its first declaration with a known
            // type is considered; a second one would declare it twice in the same scope.
            if (type.base == BaseType::Unknown || !handled.insert(name).second) continue;
            const auto known = declaredVars.find(name);
            if (known == declaredVars.end() || known->second.base == BaseType::Unknown ||
                known->second.width == type.width)
                continue;
            // If the outer name is a float4 and the local a float2, declaredVars says float2 while
            // the body is written and gets the float4 back at the end.
            remembered.emplace(name, known->second);
            known->second = type;
            out += "    " + emitTypeName(type) + " " + writtenName(name) + " = " +
                   emitTypeDefault(type) + ";\n";
        }
    }

    if (fn.body) {
        out += hoistVarDecls(fn.body->statements);
        const bool nested = helpersCalledInLoops.count(fn.name) != 0;
        // A helper called from a loop is written as if it were already one level deep, so its own
        // loops count as nested. The depth returns to zero for the next helper.
        if (nested) loopDepth = 1;
        for (const auto& s : fn.body->statements) out += emitStmtFlat(s.get(), 1);
        if (nested) loopDepth = 0;
    }
    for (const auto& [name, type] : remembered) declaredVars[name] = type;
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
