/*
 * Writes the shader's helper functions as GLSL text. emitHelperFunctions puts out a prototype for
 * each helper and then each definition. A definition rebuilds varTypes from parameters and
 * globals, adds the built-ins in use, repeats the other top-level declarations inside the
 * function, hoists the body's variables to its top and last emits the statements. varTypes,
 * renames, helperLocalNames and loopDepth are shared with the statement emitters, so the order of
 * these steps decides what comes out as a declaration and what as an assignment.
 */
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::isSamplerKind;

using rules::functionDefs;

}  // namespace

std::unordered_set<std::string> GLSLEmitter::scanHelpersWithForLoops(const Program& program) {
    return rules::helpersWithForLoops(program);
}

// Adds to helpersCalledFromLoops, which emitHelperFunctionDef reads, so this scan has to be
// finished before the helpers are emitted.
void GLSLEmitter::scanForLoopsCallingHelpers(const StmtList& statements,
                                             const std::unordered_set<std::string>& helpers) {
    rules::addHelpersCalledInLoops(statements, helpers, helpersCalledFromLoops);
}

void GLSLEmitter::collectAllVarDecls(const Stmt* stmt,
                                     std::vector<std::pair<std::string, Type>>& list) {
    rules::collectAllVarDecls(stmt, list);
}

std::string GLSLEmitter::emitStmtFlat(const Stmt* stmt, int level) {
    return dispatch::flat(*this, stmt, level);
}

std::string GLSLEmitter::hoistVarDecls(const StmtList& statements) {
    widenedDeclWidths.clear();
    std::vector<std::pair<std::string, Type>> decls;
    for (const auto& s : statements) collectAllVarDecls(s.get(), decls);
    std::unordered_map<std::string, int> widest;
    for (const auto& s : statements) scanStmtWidest(s.get(), widest);
    std::string out;
    for (auto [name, type] : decls) {
        // A name in varTypes already has its declaration. Each hoisted name is entered there
        // below, so one declared twice in the body is hoisted once.
        if (varTypes.count(name) != 0) continue;
        const auto w = widest.find(name);
        // A variable declared with width 2 but reported by scanStmtWidest at width 3 is declared
        // with width 3, and widenedDeclWidths keeps the 2. Rows are cleared because the widened
        // variable is a plain vector.
        if (w != widest.end() && w->second > type.width && type.width > 0) {
            widenedDeclWidths[name] = type.width;
            if (type.base == BaseType::Unknown) type.base = BaseType::Float;
            type.width = w->second;
            type.matrixRows = 0;
        }
        const std::string written = declaredName(name);
        varTypes[name] = type;
        out += "    " + emitTypeName(type) + " " + written + " = " + emitTypeDefault(type) + ";\n";
    }
    return out;
}

// Gives the signature without a semicolon, because it serves both as prototype and as head of the
// definition. A helper f with one vec2 parameter p reads "float f(vec2 p, _MD_Precomp _pc)"; the
// last parameter is added to every helper.
std::string GLSLEmitter::emitHelperForwardDecl(const FunctionDef& fn) {
    const auto renamed = renames.find(fn.name);
    std::string out = emitTypeName(fn.returnType) + " " +
                      (renamed != renames.end() ? renamed->second : fn.name) + "(";
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const FunctionParam& p = fn.params[i];
        if (i != 0) out += ", ";
        if (p.isOut)
            out += "out ";
        else if (p.isInOut)
            out += "inout ";
        // The spelling must match the entry emitHelperFunctionDef puts into renames, or the body
        // would name a parameter that does not exist.
        out += emitTypeName(p.type) + " " + (isGLSLBuiltin(p.name) ? "_md_" + p.name : p.name);
    }
    if (!fn.params.empty()) out += ", ";
    out += "_MD_Precomp _pc)";
    return out;
}

std::string GLSLEmitter::emitHelperFunctions(const Program& program) {
    if (helperNames.empty()) return "";
    const std::vector<const FunctionDef*> fns = functionDefs(program);
    std::vector<const Stmt*> topLevel;
    for (const auto& d : program.decls)
        if (d->kind != StmtKind::FunctionDef) topLevel.push_back(d.get());
    std::string out;
    // All prototypes precede the definitions, so helpers may call each other whatever their order
    // in the source.
    for (const FunctionDef* fn : fns) out += emitHelperForwardDecl(*fn) + ";\n";
    out += "\n";
    for (const FunctionDef* fn : fns) out += emitHelperFunctionDef(*fn, topLevel) + "\n";
    return out;
}

std::string GLSLEmitter::emitHelperFunctionDef(const FunctionDef& fn,
                                               const std::vector<const Stmt*>& topLevelDecls) {
    std::string out = emitHelperForwardDecl(fn) + "\n{\n";
    currentReturnType = fn.returnType;
    varTypes.clear();
    std::unordered_set<std::string> paramNames;
    for (const FunctionParam& p : fn.params) {
        varTypes[p.name] = p.type;
        paramNames.insert(p.name);
        if (isGLSLBuiltin(p.name)) renames[p.name] = "_md_" + p.name;
    }
    std::unordered_set<std::string> visibleGlobals;
    for (const auto& [name, type] : globalVars) {
        // A parameter hides a global of the same name, so its type must not be overwritten here.
        if (paramNames.count(name) != 0) continue;
        varTypes[name] = type;
        visibleGlobals.insert(name);
    }

    std::unordered_set<std::string> used;
    if (fn.body) collectUsedIdentifiers(*fn.body, used);
    // The top-level declarations are repeated inside the function, so the built-ins they read are
    // needed as well as those of the body.
    for (const Stmt* d : topLevelDecls) collectUsedIdentifiers(*d, used);
    expandBuiltinDependencies(used);
    out += emitHelperBuiltinVars(used);
    registerHelperBuiltinNames();

    std::vector<std::pair<std::string, Type>> bodyDecls;
    if (fn.body) collectAllVarDecls(fn.body.get(), bodyDecls);
    helperLocalNames.clear();
    // emitVarDecl returns nothing for these names, which drops a top-level declaration that the
    // body redeclares. The set must be empty again before the body is emitted, or the body's own
    // declarations would vanish too.
    for (const auto& entry : bodyDecls) helperLocalNames.insert(entry.first);
    auto skipped = [&](const Stmt* s) {
        if (s->kind != StmtKind::VarDecl) return false;
        const std::string& name = static_cast<const VarDeclStmt*>(s)->name;
        return paramNames.count(name) != 0 || visibleGlobals.count(name) != 0;
    };
    for (const Stmt* d : topLevelDecls) {
        if (d->kind == StmtKind::Block) {
            for (const auto& member : static_cast<const BlockStmt*>(d)->statements)
                if (!skipped(member.get())) out += emitStmtFlat(member.get(), 1);
        } else if (!skipped(d)) {
            out += emitStmtFlat(d, 1);
        }
    }
    helperLocalNames.clear();

    // A local that reuses an outer name at another width gets its own declaration
    // for the length of this function.
    std::unordered_map<std::string, Type> remembered;
    std::unordered_set<std::string> handled;
    for (const auto& [name, type] : bodyDecls) {
        if (type.base == BaseType::Unknown || !handled.insert(name).second) continue;
        const auto known = varTypes.find(name);
        if (known == varTypes.end() || known->second.base == BaseType::Unknown ||
            known->second.width == type.width)
            continue;
        // This has to come before hoistVarDecls, which passes over names it finds in varTypes and
        // would leave the local at the outer width.
        remembered.emplace(name, known->second);
        known->second = type;
        const auto renamed = renames.find(name);
        out += "    " + emitTypeName(type) + " " +
               (renamed != renames.end() ? renamed->second : name) + " = " + emitTypeDefault(type) +
               ";\n";
    }

    if (fn.body) {
        out += hoistVarDecls(fn.body->statements);
        const bool nested = helpersCalledFromLoops.count(fn.name) != 0;
        // Starting at depth 1 makes emitFor treat the helper's outermost loop as nested, since the
        // call itself sits in a loop.
        if (nested) loopDepth = 1;
        for (const auto& s : fn.body->statements) out += emitStmtFlat(s.get(), 1);
        if (nested) loopDepth = 0;
    }
    for (const auto& [name, type] : remembered) varTypes[name] = type;
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
