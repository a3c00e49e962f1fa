/*
 * Writes a program's own functions as HLSL text, with every prototype ahead of the first body so
 * that helpers can call each other in any order. A body is put together in a fixed order: built-in
 * locals, the top-level statements, hoisted locals, then its own statements. The steps talk
 * through emitter members such as declaredVars and suppressedDecls, which are set up again for
 * each helper.
 */
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

void HLSLEmitter::collectAllVarDecls(const Stmt& stmt,
                                     std::vector<std::pair<std::string, Type>>& list) {
    rules::collectAllVarDecls(&stmt, list);
}

std::string HLSLEmitter::emitHelperFunctions(const Program& program) {
    if (helperNames.empty()) return "";
    const std::vector<const FunctionDef*> fns = rules::functionDefs(program);
    std::vector<const Stmt*> topLevel;
    // These pointers borrow from program.decls, so they hold only while the program lives.
    for (const auto& d : program.decls)
        if (d->kind != StmtKind::FunctionDef) topLevel.push_back(d.get());
    std::string out;
    for (const FunctionDef* fn : fns) out += emitHelperForwardDecl(*fn) + "\n";
    out += "\n";
    for (const FunctionDef* fn : fns) out += emitHelperFunctionDef(*fn, topLevel) + "\n";
    return out;
}

// The definition reuses this text as its header, so prototype and definition cannot differ.
std::string HLSLEmitter::emitHelperForwardDecl(const FunctionDef& fn) {
    std::string out = emitTypeName(fn.returnType) + " " + writtenName(fn.name) + "(";
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const FunctionParam& p = fn.params[i];
        if (i != 0) out += ", ";
        if (p.isOut)
            out += "out ";
        else if (p.isInOut)
            out += "inout ";
        out += emitTypeName(p.type) + " " + p.name;
    }
    return out + ");";
}

std::string HLSLEmitter::emitHelperFunctionDef(const FunctionDef& fn,
                                               const std::vector<const Stmt*>& topLevel) {
    std::string header = emitHelperForwardDecl(fn);
    header.pop_back();  // the prototype's ";"
    std::string out = header + "\n{\n";
    currentReturnType = fn.returnType;
    // A name left from the previous helper would count as declared, and its declaration here would
    // be skipped.
    declaredVars.clear();
    std::unordered_set<std::string> paramNames;
    for (const FunctionParam& p : fn.params) {
        declaredVars[p.name] = p.type;
        paramNames.insert(p.name);
    }
    std::vector<std::pair<std::string, Type>> locals;
    if (fn.body)
        for (const auto& s : fn.body->statements) collectAllVarDecls(*s, locals);
    std::unordered_set<std::string> localNames;
    for (const auto& entry : locals) localNames.insert(entry.first);
    std::unordered_set<std::string> visibleGlobals;
    for (const auto& [name, type] : globalVars) {
        // A parameter or a local declared in the body hides a global of the same name.
        if (paramNames.count(name) != 0 || localNames.count(name) != 0) continue;
        declaredVars[name] = type;
        visibleGlobals.insert(name);
    }

    std::unordered_set<std::string> used;
    if (fn.body)
        for (const auto& s : fn.body->statements) collectUsedIdentifiers(*s, used);
    // The top-level statements are written into this body too, so the names they read count as
    // used.
    for (const Stmt* d : topLevel) collectUsedIdentifiers(*d, used);
    expandBuiltinDependencies(used);
    out += emitHelperBuiltinVars(used);
    registerHelperBuiltinNames();

    // Statements of the top level run at the start of every helper; the globals
    // they declare stay static globals and are never declared again here.
    suppressedDecls = localNames;
    const auto skipped = [&](const Stmt* s) {
        if (s->kind != StmtKind::VarDecl) return false;
        const std::string& name = static_cast<const VarDeclStmt*>(s)->name;
        // A parameter is already in declaredVars, so a top-level initialiser of that name would
        // come out as an assignment over the caller's argument.
        return visibleGlobals.count(name) != 0 || paramNames.count(name) != 0;
    };
    for (const Stmt* d : topLevel) {
        if (d->kind == StmtKind::Block) {
            for (const auto& member : static_cast<const BlockStmt*>(d)->statements)
                if (!skipped(member.get())) out += emitStmtFlat(member.get(), 1);
        } else if (!skipped(d)) {
            out += emitStmtFlat(d, 1);
        }
    }
    // Must be empty before the body is written, or emitVarDecl would drop the initialisers of the
    // helper's own locals.
    suppressedDecls.clear();

    if (fn.body) {
        out += hoistVarDecls(fn.body->statements);
        const bool nested = helpersCalledInLoops.count(fn.name) != 0;
        // Makes the helper's outermost for loop count as an inner one, so emitFor may scale its
        // bound.
        if (nested) loopDepth = 1;
        for (const auto& s : fn.body->statements) out += emitStmtFlat(s.get(), 1);
        if (nested) loopDepth = 0;
    }
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
