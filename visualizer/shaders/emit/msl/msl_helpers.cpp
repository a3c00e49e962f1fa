#include <string>
#include <unordered_map>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::isSamplerKind;

using rules::functionDefs;

}  // namespace

std::unordered_set<std::string> MSLEmitter::scanHelpersWithForLoops(const Program& program) {
    return rules::helpersWithForLoops(program);
}

void MSLEmitter::scanForLoopsCallingHelpers(const StmtList& statements,
                                            const std::unordered_set<std::string>& helpers) {
    rules::addHelpersCalledInLoops(statements, helpers, helpersCalledInLoops);
}

void MSLEmitter::collectAllVarDecls(const Stmt* stmt,
                                    std::vector<std::pair<std::string, Type>>& list) {
    rules::collectAllVarDecls(stmt, list);
}

std::string MSLEmitter::emitStmtFlat(const Stmt* stmt, int level) {
    return dispatch::flat(*this, stmt, level);
}

std::string MSLEmitter::hoistVarDecls(const StmtList& statements) {
    widenedVars.clear();
    std::vector<std::pair<std::string, Type>> decls;
    for (const auto& s : statements) collectAllVarDecls(s.get(), decls);
    std::unordered_map<std::string, int> widest;
    for (const auto& s : statements) scanStmtWidest(s.get(), widest);
    std::string out;
    for (auto [name, type] : decls) {
        if (declaredVars.count(name) != 0) continue;
        const auto w = widest.find(name);
        if (w != widest.end() && w->second > type.width && type.width > 0) {
            widenedVars[name] = type.width;
            if (type.base == BaseType::Unknown) type.base = BaseType::Float;
            type.width = w->second;
            type.matrixRows = 0;
        }
        const std::string written = declaredName(name);
        declaredVars[name] = type;
        out += "    " + emitTypeName(type) + " " + written + " = " + "{}" + ";\n";
    }
    return out;
}

std::string MSLEmitter::emitHelperHeader(const FunctionDef& fn) {
    const auto renamed = renamedIdentifiers.find(fn.name);
    std::string out = "inline " + emitTypeName(fn.returnType) + " " +
                      (renamed != renamedIdentifiers.end() ? renamed->second : fn.name) + "(";
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const FunctionParam& p = fn.params[i];
        if (i != 0) out += ", ";
        if (p.isOut || p.isInOut)
            out += "thread " + emitTypeName(p.type) + "& " + p.name;
        else
            out += emitTypeName(p.type) + " " + p.name;
    }
    if (!fn.params.empty()) out += ", ";
    const auto locals = helperLocalNames.find(fn.name);
    out += emitHelperExtraParamDecls(
        locals != helperLocalNames.end() ? locals->second : std::unordered_set<std::string>());
    return out;
}

std::string MSLEmitter::emitHelperForwardDecl(const FunctionDef& fn) {
    return emitHelperHeader(fn) + ");\n";
}

std::string MSLEmitter::emitHelperFunctions(const Program& program) {
    if (helperNames.empty()) return "";
    const std::vector<const FunctionDef*> fns = functionDefs(program);
    std::vector<const Stmt*> globalStmts;
    for (const auto& d : program.decls)
        if (d->kind != StmtKind::FunctionDef) globalStmts.push_back(d.get());
    std::string out;
    for (const FunctionDef* fn : fns) out += emitHelperForwardDecl(*fn);
    out += "\n";
    for (const FunctionDef* fn : fns) out += emitHelperFunctionDef(*fn, globalStmts) + "\n";
    return out;
}

std::string MSLEmitter::emitHelperFunctionDef(const FunctionDef& fn,
                                              const std::vector<const Stmt*>& globalStmts) {
    std::string out = emitHelperHeader(fn) + ")\n{\n";
    currentReturnType = fn.returnType;
    declaredVars.clear();
    for (const FunctionParam& p : fn.params) declaredVars[p.name] = p.type;
    const auto localsEntry = helperLocalNames.find(fn.name);
    const std::unordered_set<std::string> locals = localsEntry != helperLocalNames.end()
                                                       ? localsEntry->second
                                                       : std::unordered_set<std::string>();
    std::unordered_set<std::string> passedGlobals;
    for (const auto& [name, type] : globalVarDecls) {
        if (locals.count(name) != 0) continue;
        declaredVars[name] = type;
        passedGlobals.insert(name);
    }

    std::unordered_set<std::string> used;
    if (fn.body) collectUsedIdentifiers(*fn.body, used);
    for (const Stmt* d : globalStmts) collectUsedIdentifiers(*d, used);
    expandBuiltinDependencies(used);
    out += emitHelperBuiltinVars(used);
    registerHelperBuiltinNames();

    suppressedDecls.clear();
    if (fn.body) {
        std::vector<std::pair<std::string, Type>> bodyDecls;
        collectAllVarDecls(fn.body.get(), bodyDecls);
        for (const auto& entry : bodyDecls) suppressedDecls.insert(entry.first);
    }
    auto skipped = [&](const Stmt* s) {
        if (s->kind != StmtKind::VarDecl) return false;
        const std::string& name = static_cast<const VarDeclStmt*>(s)->name;
        return passedGlobals.count(name) != 0 || locals.count(name) != 0;
    };
    for (const Stmt* d : globalStmts) {
        if (d->kind == StmtKind::Block) {
            for (const auto& member : static_cast<const BlockStmt*>(d)->statements)
                if (!skipped(member.get())) out += emitStmtFlat(member.get(), 1);
        } else if (!skipped(d)) {
            out += emitStmtFlat(d, 1);
        }
    }
    suppressedDecls.clear();

    if (fn.body) {
        out += hoistVarDecls(fn.body->statements);
        const bool nested = helpersCalledInLoops.count(fn.name) != 0;
        if (nested) loopDepth = 1;
        for (const auto& s : fn.body->statements) out += emitStmtFlat(s.get(), 1);
        if (nested) loopDepth = 0;
    }
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
