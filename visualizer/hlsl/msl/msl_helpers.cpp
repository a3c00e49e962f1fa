/*
 * Writes a program's helper functions as Metal text: forward declarations first, then definitions
 * that repeat the program-scope statements inside their own bodies. Two scans deal with loops: one
 * returns the helpers that contain a for loop, the other records in helpersCalledInLoops which
 * names of a given set are called from one. emitHelperFunctionDef reads that record, so it has to
 * be filled beforehand. Local variables are gathered and declared at the top of each function,
 * with declaredVars, suppressedDecls, widenedVars and loopDepth holding the state of the function
 * being written.
 */
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "visualizer/hlsl/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

bool isSamplerKind(BaseType base) {
    return base == BaseType::Sampler2D || base == BaseType::Sampler3D ||
           base == BaseType::Texture2D || base == BaseType::Texture3D;
}

// Takes the top-level declarations first, then the direct statements of the program body;
// definitions nested deeper are not found. The pointers are borrowed and stay valid only as long
// as the program does.
std::vector<const FunctionDef*> functionDefs(const Program& program) {
    std::vector<const FunctionDef*> out;
    for (const auto& d : program.decls)
        if (d->kind == StmtKind::FunctionDef)
            out.push_back(static_cast<const FunctionDef*>(d.get()));
    if (program.body)
        for (const auto& s : program.body->statements)
            if (s->kind == StmtKind::FunctionDef)
                out.push_back(static_cast<const FunctionDef*>(s.get()));
    return out;
}

}  // namespace

// One loop is enough to add a helper, so the search of its body stops at the first hit. Entries
// are plain names, so overloads share one.
std::unordered_set<std::string> MSLEmitter::scanHelpersWithForLoops(const Program& program) {
    std::unordered_set<std::string> out;
    for (const FunctionDef* fn : functionDefs(program)) {
        if (!fn->body) continue;
        for (const auto& s : fn->body->statements) {
            if (containsForLoop(s.get())) {
                out.insert(fn->name);
                break;
            }
        }
    }
    return out;
}

void MSLEmitter::scanForLoopsCallingHelpers(const StmtList& statements,
                                            const std::unordered_set<std::string>& helpers) {
    for (const auto& s : statements) {
        const Stmt* stmt = s.get();
        if (stmt->kind == StmtKind::Block) {
            scanForLoopsCallingHelpers(static_cast<const BlockStmt*>(stmt)->statements, helpers);
        } else if (stmt->kind == StmtKind::If) {
            const auto* ifs = static_cast<const IfStmt*>(stmt);
            for (const Stmt* branch : {ifs->thenBranch.get(), ifs->elseBranch.get()}) {
                if (branch != nullptr && branch->kind == StmtKind::Block)
                    scanForLoopsCallingHelpers(static_cast<const BlockStmt*>(branch)->statements,
                                               helpers);
            }
        } else if (stmt->kind == StmtKind::For) {
            const auto* loop = static_cast<const ForStmt*>(stmt);
            // Calls in the body, condition and increment count because they repeat with each
            // iteration; the init runs once and is not looked at.
            std::unordered_set<std::string> called;
            collectCallNamesInStmt(loop->body.get(), called);
            collectCallNames(loop->condition.get(), called);
            collectCallNames(loop->increment.get(), called);
            for (const std::string& name : called)
                if (helpers.count(name) != 0) helpersCalledInLoops.insert(name);
        }
    }
}

// Appends declarations in source order from any depth, for-loop inits included. A name declared in
// two scopes is listed twice, and hoistVarDecls sorts that out.
void MSLEmitter::collectAllVarDecls(const Stmt* stmt,
                                    std::vector<std::pair<std::string, Type>>& list) {
    if (stmt == nullptr) return;
    switch (stmt->kind) {
        case StmtKind::Block:
            for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements)
                collectAllVarDecls(s.get(), list);
            break;
        case StmtKind::VarDecl: {
            const auto* decl = static_cast<const VarDeclStmt*>(stmt);
            // Samplers and textures stay off the list, so hoistVarDecls does not declare them as
            // value-initialised locals.
            if (!isSamplerKind(decl->type.base)) list.emplace_back(decl->name, decl->type);
            break;
        }
        case StmtKind::If: {
            const auto* s = static_cast<const IfStmt*>(stmt);
            collectAllVarDecls(s->thenBranch.get(), list);
            collectAllVarDecls(s->elseBranch.get(), list);
            break;
        }
        case StmtKind::For: {
            const auto* s = static_cast<const ForStmt*>(stmt);
            collectAllVarDecls(s->init.get(), list);
            collectAllVarDecls(s->body.get(), list);
            break;
        }
        case StmtKind::While:
            collectAllVarDecls(static_cast<const WhileStmt*>(stmt)->body.get(), list);
            break;
        case StmtKind::DoWhile:
            collectAllVarDecls(static_cast<const DoWhileStmt*>(stmt)->body.get(), list);
            break;
        default:
            break;
    }
}

// Unwraps nested blocks recursively, so their statements come out side by side at one level
// without braces. Inner scopes vanish from the text, which fits with the locals being declared at
// the top of the function.
std::string MSLEmitter::emitStmtFlat(const Stmt* stmt, int level) {
    if (stmt == nullptr) return "";
    if (stmt->kind != StmtKind::Block) return emitStmt(stmt, level);
    std::string out;
    for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements)
        out += emitStmtFlat(s.get(), level);
    return out;
}

// Returns declarations for the locals not yet in declaredVars and adds them to it. When a name
// occurs twice, the first declaration settles its type and later ones are skipped.
std::string MSLEmitter::hoistVarDecls(const StmtList& statements) {
    widenedVars.clear();
    std::vector<std::pair<std::string, Type>> decls;
    for (const auto& s : statements) collectAllVarDecls(s.get(), decls);
    std::unordered_map<std::string, int> widest;
    // All statements are scanned before the first declaration is written, so a width found late in
    // the body still counts for a variable declared early.
    for (const auto& s : statements) scanStmtWidest(s.get(), widest);
    std::string out;
    for (auto [name, type] : decls) {
        if (declaredVars.count(name) != 0) continue;
        const auto w = widest.find(name);
        // A variable of width 2 whose widest entry is 3 is declared with width 3, and widenedVars
        // keeps the 2 so that its original width stays known. A type of width 0 is left alone.
        if (w != widest.end() && w->second > type.width && type.width > 0) {
            widenedVars[name] = type.width;
            if (type.base == BaseType::Unknown) type.base = BaseType::Float;
            type.width = w->second;
            type.matrixRows = 0;
        }
        // The text gets the name from declaredName, while declaredVars stays keyed by the source
        // name that the statements use.
        const std::string written = declaredName(name);
        declaredVars[name] = type;
        out += "    " + emitTypeName(type) + " " + written + " = " + "{}" + ";\n";
    }
    return out;
}

// Stops short of the closing parenthesis, so that the forward declaration and the definition share
// one signature text and cannot drift apart.
std::string MSLEmitter::emitHelperHeader(const FunctionDef& fn) {
    const auto renamed = renamedIdentifiers.find(fn.name);
    std::string out = "inline " + emitTypeName(fn.returnType) + " " +
                      (renamed != renamedIdentifiers.end() ? renamed->second : fn.name) + "(";
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const FunctionParam& p = fn.params[i];
        if (i != 0) out += ", ";
        // Metal references need an address space; a thread reference lets writes to an out or
        // inout parameter reach the caller's variable.
        if (p.isOut || p.isInOut)
            out += "thread " + emitTypeName(p.type) + "& " + p.name;
        else
            out += emitTypeName(p.type) + " " + p.name;
    }
    // The comma is written before the extra parameters are known, so a helper with parameters of
    // its own relies on emitHelperExtraParamDecls returning at least one.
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
    // Declaring every helper before the first definition lets them call each other whatever their
    // order in the program.
    for (const FunctionDef* fn : fns) out += emitHelperForwardDecl(*fn);
    out += "\n";
    for (const FunctionDef* fn : fns) out += emitHelperFunctionDef(*fn, globalStmts) + "\n";
    return out;
}

// Resets the per-function state, then writes builtins, program-scope statements, hoisted locals
// and body in that order, since later parts can use names set up by earlier ones.
std::string MSLEmitter::emitHelperFunctionDef(const FunctionDef& fn,
                                              const std::vector<const Stmt*>& globalStmts) {
    std::string out = emitHelperHeader(fn) + ")\n{\n";
    currentReturnType = fn.returnType;
    declaredVars.clear();
    // Parameters, and below them the passed globals, are entered first, which keeps hoistVarDecls
    // from declaring those names again.
    for (const FunctionParam& p : fn.params) declaredVars[p.name] = p.type;
    const auto localsEntry = helperLocalNames.find(fn.name);
    const std::unordered_set<std::string> locals = localsEntry != helperLocalNames.end()
                                                       ? localsEntry->second
                                                       : std::unordered_set<std::string>();
    std::unordered_set<std::string> passedGlobals;
    for (const auto& [name, type] : globalVarDecls) {
        // A name in the helper's local set is not registered as a passed global, and skipped()
        // below drops its program-scope declaration as well.
        if (locals.count(name) != 0) continue;
        declaredVars[name] = type;
        passedGlobals.insert(name);
    }

    std::unordered_set<std::string> used;
    if (fn.body) collectUsedIdentifiers(*fn.body, used);
    // Program-scope statements count as uses too: they are written into this body and may need
    // builtins that the helper itself does not mention.
    for (const Stmt* d : globalStmts) collectUsedIdentifiers(*d, used);
    expandBuiltinDependencies(used);
    out += emitHelperBuiltinVars(used);
    registerHelperBuiltinNames();

    // Holds the names the body declares only while the program-scope statements are written; it is
    // emptied again before the body's own turn.
    suppressedDecls.clear();
    if (fn.body) {
        std::vector<std::pair<std::string, Type>> bodyDecls;
        collectAllVarDecls(fn.body.get(), bodyDecls);
        for (const auto& entry : bodyDecls) suppressedDecls.insert(entry.first);
    }
    // Only variable declarations can be skipped; other program-scope statements, such as
    // assignments, are still written.
    auto skipped = [&](const Stmt* s) {
        if (s->kind != StmtKind::VarDecl) return false;
        const std::string& name = static_cast<const VarDeclStmt*>(s)->name;
        return passedGlobals.count(name) != 0 || locals.count(name) != 0;
    };
    for (const Stmt* d : globalStmts) {
        // A program-scope block is opened by hand so that each declaration directly inside it is
        // tested by skipped() on its own.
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
        // A helper called from a for loop is written as though its body already sat one loop deep.
        // The depth goes back to 0 so that the next function does not inherit it.
        if (nested) loopDepth = 1;
        for (const auto& s : fn.body->statements) out += emitStmtFlat(s.get(), 1);
        if (nested) loopDepth = 0;
    }
    out += "}\n";
    return out;
}

}  // namespace visualizer::hlsl
