/*
 * Turns the statement tree of a shader program into source text of a target language, with the
 * points where languages differ read from dialect_. emitEntryFunction builds the main function and
 * hands the program to emitProgramStatements, which passes statements through emitStmtFlat to
 * emitStmt, the dispatcher that the nested emitters call again for their children. The methods
 * share declaredVars, the types of the names already declared: it decides whether a name is
 * written as a declaration or as an assignment, so emission order matters. For that reason
 * hoistVarDecls must run before the body statements are emitted. Loop conditions pass through
 * emitBudgetedCondition, which caps the passes they can make.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter.h"
#include "visualizer/shaders/emit/emitter_rules.h"

namespace visualizer::hlsl {

namespace {

using rules::indent;

// A name or a literal costs nothing to evaluate, so emitSinCos writes it out twice instead of
// making a temporary.
bool isPlainOperand(const Expr* e) {
    return e->kind == ExprKind::Identifier || e->kind == ExprKind::Literal;
}

// Only the three-argument form as a whole statement counts. A sincos nested in an expression, or
// with another number of arguments, goes through emitExpr like any other call.
bool isSinCosStatement(const Stmt* stmt) {
    if (stmt == nullptr || stmt->kind != StmtKind::ExprStmt) return false;
    const Expr* e = static_cast<const ExprStmtNode*>(stmt)->expr.get();
    return e != nullptr && e->kind == ExprKind::FunctionCall &&
           static_cast<const FunctionCallExpr*>(e)->name == "sincos" &&
           static_cast<const FunctionCallExpr*>(e)->args.size() == 3;
}

}  // namespace

std::string Emitter::emitStmt(const Stmt* stmt, int level) {
    if (stmt == nullptr) return "";
    switch (stmt->kind) {
        case StmtKind::Block:
            return emitBlock(*static_cast<const BlockStmt*>(stmt), level);
        case StmtKind::VarDecl:
            return emitVarDecl(*static_cast<const VarDeclStmt*>(stmt), level);
        case StmtKind::ExprStmt: {
            const Expr* x = static_cast<const ExprStmtNode*>(stmt)->expr.get();
            if (isSinCosStatement(stmt))
                return emitSinCos(*static_cast<const FunctionCallExpr*>(x), level);
            return indent(level) + emitExpr(x) + ";\n";
        }
        case StmtKind::Assignment:
            return emitAssignment(*static_cast<const AssignmentStmt*>(stmt), level);
        case StmtKind::If:
            return emitIf(*static_cast<const IfStmt*>(stmt), level);
        case StmtKind::For:
            return emitFor(*static_cast<const ForStmt*>(stmt), level);
        case StmtKind::While:
            return emitWhile(*static_cast<const WhileStmt*>(stmt), level);
        case StmtKind::DoWhile:
            return emitDoWhile(*static_cast<const DoWhileStmt*>(stmt), level);
        case StmtKind::Return:
            return emitReturn(*static_cast<const ReturnStmt*>(stmt), level);
        case StmtKind::Break:
            return indent(level) + "break;\n";
        case StmtKind::Continue:
            return indent(level) + "continue;\n";
        case StmtKind::Discard:
            // Only a newline is added here, so the dialect's text has to bring its own semicolon.
            return indent(level) + dialect_.discard + "\n";
        // Function definitions also end here and yield no text, as no case above handles them.
        default:
            return "";
    }
}

std::string Emitter::emitBlock(const BlockStmt& block, int level) {
    std::string out = indent(level) + "{\n";
    for (const auto& s : block.statements) out += emitStmt(s.get(), level + 1);
    return out + indent(level) + "}\n";
}

// Dissolves nested blocks at every depth, so their statements land directly in the caller's scope.
// Blocks under an if or a loop keep their braces, because those go through emitBody instead.
std::string Emitter::emitStmtFlat(const Stmt* stmt, int level) {
    if (stmt == nullptr) return "";
    if (stmt->kind != StmtKind::Block) return emitStmt(stmt, level);
    std::string out;
    for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements)
        out += emitStmtFlat(s.get(), level);
    return out;
}

// Expects exactly three arguments, as isSinCosStatement has checked: the angle, then the target of
// the sine, then that of the cosine. sincos(t, s, c) becomes "s = sin(t);" and "c = cos(t);".
std::string Emitter::emitSinCos(const FunctionCallExpr& call, int level) {
    const Expr* angle = call.args[0].get();
    const std::string s = emitExpr(call.args[1].get());
    const std::string c = emitExpr(call.args[2].get());
    if (isPlainOperand(angle)) {
        const std::string a = emitExpr(angle);
        return indent(level) + s + " = sin(" + a + ");\n" + indent(level) + c + " = cos(" + a +
               ");\n";
    }
    // Any other angle is evaluated once, into a temporary of its own block.
    const std::string in = indent(level + 1);
    // The braces keep _md_sincos local, so several such calls in one scope can all use the same
    // name.
    return indent(level) + "{\n" + in + fp(resolveExprWidth(angle), 0) +
           " _md_sincos = " + emitExpr(angle) + ";\n" + in + s + " = sin(_md_sincos);\n" + in + c +
           " = cos(_md_sincos);\n" + indent(level) + "}\n";
}

// A block brings its own braces and stays at the level of its loop or branch; a single statement
// is indented one level deeper.
std::string Emitter::emitBody(const Stmt* body, int level) {
    if (body != nullptr && body->kind == StmtKind::Block) return emitStmt(body, level);
    // The two lines of sincos must both stay under the loop or branch.
    if (!dialect_.sinCosIsOneStatement && isSinCosStatement(body))
        return indent(level) + "{\n" + emitStmt(body, level + 1) + indent(level) + "}\n";
    return emitStmt(body, level + 1);
}

// Writes nothing for samplers and suppressed names, an assignment for a name already in
// declaredVars, and a full declaration otherwise. After hoisting, "float a = b;" in the body
// therefore comes out as "a = b;".
std::string Emitter::emitVarDecl(const VarDeclStmt& decl, int level) {
    if (rules::isSamplerKind(decl.type.base)) return "";
    if (suppressedDecls.count(decl.name) != 0) return "";
    const bool shadows = shadowedBuiltins.count(decl.name) != 0;
    // While the initialiser of a shadowing declaration is emitted, the name still means the
    // built-in. It must be inserted before the conversion and erased straight after, so that later
    // reads mean the variable.
    const auto initialiser = [&](const Type& target) {
        if (shadows) builtinsInInitializer.insert(decl.name);
        std::string value = emitWithConversion(decl.init.get(), target);
        builtinsInInitializer.erase(decl.name);
        return value;
    };
    const auto known = declaredVars.find(decl.name);
    if (known != declaredVars.end()) {
        if (!decl.init) return "";
        // The recorded type can be wider than the one declared here, because hoistVarDecls may
        // have widened it; the value has to fit the variable as it was really written.
        const Type target = known->second.base == BaseType::Unknown ? decl.type : known->second;
        const std::string value = storedValue(initialiser(target), target, decl.init.get());
        return indent(level) + writtenName(decl.name) + " = " + value + ";\n";
    }
    // From here on the name counts as known, so a second declaration of it turns into an
    // assignment.
    declaredVars[decl.name] = decl.type;
    const std::string written = declaredName(decl.name);
    const std::string value = decl.init ? initialiser(decl.type) : emitTypeDefault(decl.type);
    // The const survives only where the dialect keeps it and the initialiser is a literal
    // constant; otherwise the variable is written without it.
    const bool keepConst = dialect_.keepsConstLiterals && decl.type.isConst && decl.init &&
                           isLiteralConstant(decl.init.get());
    return indent(level) + (keepConst ? "const " : "") + emitTypeName(decl.type) + " " + written +
           " = " + value + ";\n";
}

std::string Emitter::emitAssignment(const AssignmentStmt& a, int level) {
    const Expr* target = a.target.get();
    if (a.op == "=" && target->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(target)->name;
        // A plain "=" to a name that is neither declared nor known at top level declares it on the
        // spot, with the type of the value, or a one-component float when that is unknown.
        // Compound operators skip this, since they need an old value to work on.
        if (declaredVars.count(name) == 0 && topLevelVarNames.count(name) == 0) {
            Type type = a.value->type;
            if (type.base == BaseType::Unknown) type = Type(BaseType::Float, 1);
            declaredVars[name] = type;
            const std::string written = declaredName(name);
            return indent(level) + emitTypeName(type) + " " + written + " = " +
                   emitExpr(a.value.get()) + ";\n";
        }
    }
    const std::string x = emitExpr(target);
    Type u = target->type;
    if (target->kind == ExprKind::MemberAccess &&
        rules::isSwizzle(static_cast<const MemberAccessExpr*>(target)->member)) {
        // A swizzle target takes as many components as it has letters, whatever the width of the
        // variable: for "c.xy = v" the value is converted to two.
        u = Type(BaseType::Float,
                 static_cast<int>(static_cast<const MemberAccessExpr*>(target)->member.size()));
    } else if (target->kind == ExprKind::Identifier) {
        // The recorded type wins over the parser's, as hoisting may have widened the variable.
        const auto known = declaredVars.find(static_cast<const IdentifierExpr*>(target)->name);
        if (known != declaredVars.end() && known->second.base != BaseType::Unknown)
            u = known->second;
    }
    const std::string value = emitWithConversion(a.value.get(), u);
    if (a.op == "=")
        return indent(level) + x + " = " + storedValue(value, u, a.value.get()) + ";\n";
    // A guarded division becomes a call, so "x /= v" is written "x = _md_div(x, v)", with the
    // target appearing twice.
    if (a.op == "/=" && guardsDivideAssign(u, a.value.get()))
        return indent(level) + x + " = _md_div(" + x + ", " + value + ");\n";
    return indent(level) + x + " " + a.op + " " + value + ";\n";
}

std::string Emitter::emitIf(const IfStmt& stmt, int level) {
    std::string out = indent(level) + "if (" + emitCondition(stmt.condition.get()) + ")\n";
    out += emitBody(stmt.thenBranch.get(), level);
    if (stmt.elseBranch) {
        out += indent(level) + "else\n";
        // An else-if stays at the level of the first if, so a long chain does not drift to the
        // right.
        out += stmt.elseBranch->kind == StmtKind::If ? emitStmt(stmt.elseBranch.get(), level)
                                                     : emitBody(stmt.elseBranch.get(), level);
    }
    return out;
}

// Yields just the first part of the for header, without indentation or semicolon. A block stands
// for a list, whose members are joined by commas.
std::string Emitter::emitForInit(const Stmt& init) {
    const bool convert = dialect_.convertsLoopParts;
    const auto declaration = [&](const VarDeclStmt& d, bool convertInit) {
        const auto known = declaredVars.find(d.name);
        std::string text;
        Type type = d.type;
        // A counter already declared, for instance by hoisting, is written without its type, so
        // the loop reuses that variable instead of declaring a new one.
        if (known != declaredVars.end()) {
            type = known->second;
            text = dialect_.renamesKnownLoopCounters ? writtenName(d.name) : d.name;
        } else {
            declaredVars[d.name] = d.type;
            text = emitTypeName(d.type) + " " + d.name;
        }
        if (d.init)
            text += " = " +
                    (convertInit ? emitWithConversion(d.init.get(), type) : emitExpr(d.init.get()));
        return text;
    };
    const auto assignment = [&](const AssignmentStmt& a) {
        if (!convert) return emitExpr(a.target.get()) + " " + a.op + " " + emitExpr(a.value.get());
        Type type = a.target->type;
        if (a.target->kind == ExprKind::Identifier) {
            const auto known =
                declaredVars.find(static_cast<const IdentifierExpr*>(a.target.get())->name);
            if (known != declaredVars.end() && known->second.base != BaseType::Unknown)
                type = known->second;
        }
        return emitExpr(a.target.get()) + " " + a.op + " " +
               emitWithConversion(a.value.get(), type);
    };
    // Only a lone declaration has its initialiser converted; a list is written as is.
    const auto part = [&](const Stmt& s, bool lone) -> std::string {
        switch (s.kind) {
            case StmtKind::VarDecl:
                return declaration(static_cast<const VarDeclStmt&>(s), convert && lone);
            case StmtKind::ExprStmt:
                return emitExpr(static_cast<const ExprStmtNode&>(s).expr.get());
            case StmtKind::Assignment:
                return assignment(static_cast<const AssignmentStmt&>(s));
            default:
                return "";
        }
    };
    if (init.kind != StmtKind::Block) return part(init, true);
    std::string out;
    bool first = true;
    for (const auto& member : static_cast<const BlockStmt&>(init).statements) {
        if (!first) out += ", ";
        out += part(*member, false);
        first = false;
    }
    return out;
}

std::string Emitter::emitFor(const ForStmt& stmt, int level) {
    // The initialiser goes first because it may enter the counter in declaredVars, which the
    // condition, step and body then look up.
    const std::string init = stmt.init ? emitForInit(*stmt.init) : "";
    std::string condition;
    if (stmt.condition) {
        // loopDepth rises only around the body, so an outermost for sees 0 here and keeps its
        // bound. Only for loops raise it: a for directly inside a while is not scaled. An empty
        // result means the condition is not one that can be scaled, and it is written as usual.
        if (iterationScale < 1.0f && loopDepth >= 1) condition = tryScaleLoopBound(*stmt.condition);
        if (condition.empty()) condition = emitCondition(stmt.condition.get());
    }
    condition = emitBudgetedCondition(condition);
    const std::string step = stmt.increment ? emitExpr(stmt.increment.get()) : "";
    std::string out = indent(level) + "for (" + init + "; " + condition + "; " + step + ")\n";
    ++loopDepth;
    out += emitBody(stmt.body.get(), level);
    --loopDepth;
    return out;
}

// Rewrites a comparison with a whole-number literal on its right, or returns "" to leave it alone.
// With iterationScale 0.5, "i < 16" becomes "i < 8".
std::string Emitter::tryScaleLoopBound(const Expr& condition) {
    if (condition.kind != ExprKind::Binary) return "";
    const auto& b = static_cast<const BinaryExpr&>(condition);
    if (b.op != "<" && b.op != "<=" && b.op != ">" && b.op != ">=") return "";
    if (b.right->kind != ExprKind::Literal) return "";
    const std::string& text = static_cast<const LiteralExpr*>(b.right.get())->value;
    // A point or an f suffix marks a float bound, which is left as it is.
    if (text.find_first_of(".fF") != std::string::npos) return "";
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || n < 4 || n > dialect_.maxScaledLoopBound) return "";
    long m = std::lround(static_cast<float>(n) * iterationScale);
    // Rounding can give the same number back: 4 at a scale of 0.9 is 3.6, which rounds to 4.
    if (m == n) return "";
    // A scaled bound never drops below 2: 4 at a scale of 0.25 would give 1.
    if (m < 2) m = 2;
    return emitExpr(b.left.get()) + " " + b.op + " " + std::to_string(m);
}

std::string Emitter::emitWhile(const WhileStmt& stmt, int level) {
    return indent(level) + "while (" + emitBudgetedCondition(emitCondition(stmt.condition.get())) +
           ")\n" + emitBody(stmt.body.get(), level);
}

// The budget is tested after the body, so one pass runs even when nothing is left of it.
std::string Emitter::emitDoWhile(const DoWhileStmt& stmt, int level) {
    std::string out = indent(level) + "do\n";
    out += emitBody(stmt.body.get(), level);
    return out + indent(level) + "while (" +
           emitBudgetedCondition(emitCondition(stmt.condition.get())) + ");\n";
}

// Adds a spending test to a loop condition; a loop without a condition gets the test alone. The
// loops all name the same counter, so nested loops in one function draw on one budget. The
// parentheses matter because && binds tighter than ||: "a || b" without them would escape the cap
// whenever a holds.
std::string Emitter::emitBudgetedCondition(const std::string& condition) {
    const std::string spend =
        "(" + std::string(kLoopCounter) + "++ < " + std::to_string(kLoopBudget) + ")";
    if (condition.empty()) return spend;
    // The loop's own condition first: a loop that ends by itself spends nothing more.
    return (rules::isParenthesized(condition) ? condition : "(" + condition + ")") + " && " + spend;
}

std::string Emitter::emitReturn(const ReturnStmt& stmt, int level) {
    if (!stmt.value) return indent(level) + "return;\n";
    // Without a usable return type there is nothing to convert to, so the value is written as it
    // stands.
    const BaseType k = currentReturnType.base;
    if (k == BaseType::Void || k == BaseType::Unknown)
        return indent(level) + "return " + emitExpr(stmt.value.get()) + ";\n";
    const std::string value = emitWithConversion(stmt.value.get(), currentReturnType);
    return indent(level) + "return " + returnedValue(value, stmt.value.get()) + ";\n";
}

std::string Emitter::emitCondition(const Expr* expr) { return emitExpr(expr); }

// Moves the declarations of the body, at any depth, to the top of the function, each with a
// default value, and records them so that emitVarDecl later writes only assignments. When a name
// is declared twice, the first declaration found sets the type and the later ones are skipped.
std::string Emitter::hoistVarDecls(const StmtList& statements) {
    widenedDeclWidths.clear();
    std::vector<std::pair<std::string, Type>> decls;
    for (const auto& s : statements) collectAllVarDecls(s.get(), decls);
    std::unordered_map<std::string, int> widest;
    for (const auto& s : statements) scanStmtWidest(s.get(), widest);
    std::string out;
    for (auto [name, type] : decls) {
        if (declaredVars.count(name) != 0) continue;
        const auto w = widest.find(name);
        // Widens a variable whose swizzles reach past its declared size: a two-component v read as
        // v.xyz becomes three components, and widenedDeclWidths keeps the 2. The result is a plain
        // vector, hence the cleared matrixRows.
        if (w != widest.end() && w->second > type.width && type.width > 0) {
            widenedDeclWidths[name] = type.width;
            if (type.base == BaseType::Unknown) type.base = BaseType::Float;
            type.width = w->second;
            type.matrixRows = 0;
        }
        const std::string written = declaredName(name);
        declaredVars[name] = type;
        out += "    " + emitTypeName(type) + " " + written + " = " + emitTypeDefault(type) + ";\n";
    }
    return out;
}

// The opening text must contain the function's opening brace, since only the closing one is
// written here. The result text comes last, after all statements.
std::string Emitter::emitEntryFunction(const Program& program, const std::string& opening,
                                       const std::string& result) {
    std::string out = opening;
    if (hasLoops) out += emitLoopCounter();
    currentReturnType = Type(BaseType::Float, 4);
    // Names recorded earlier must not count as declared in this function, or their declarations
    // would shrink to assignments.
    declaredVars.clear();
    // Widths kept from helpers serve the built-ins and the top-level declarations; hoistVarDecls
    // clears them when it starts on the body.
    if (!dialect_.keepsHelperWidthsInMain) widenedDeclWidths.clear();
    // Recording the globals makes emitVarDecl write them as assignments in main. Under a dialect
    // setting that matches neither test below, they stay unrecorded and are declared in full
    // there.
    const auto declareGlobals = [&] {
        for (const auto& [name, type] : globalVars) declaredVars[name] = type;
    };
    if (dialect_.globalsInMain == Dialect::GlobalsInMain::BeforeBuiltins) declareGlobals();
    out += emitBuiltinVariables();
    if (!helperNames.empty()) out += emitPrecompHandOff();
    if (dialect_.globalsInMain == Dialect::GlobalsInMain::AfterBuiltins) declareGlobals();
    out += emitProgramStatements(program);
    return out + "\n" + result + "}\n";
}

// Top-level declarations go first, so their names are recorded by the time hoistVarDecls runs and
// it does not declare them again. Function definitions are skipped in both lists.
std::string Emitter::emitProgramStatements(const Program& program) {
    std::string out;
    for (const auto& d : program.decls)
        if (d->kind != StmtKind::FunctionDef) out += emitStmtFlat(d.get(), 1);
    if (program.body) {
        out += hoistVarDecls(program.body->statements);
        out += "\n    // Shader body\n";
        for (const auto& s : program.body->statements)
            if (s->kind != StmtKind::FunctionDef) out += emitStmtFlat(s.get(), 1);
    }
    return out;
}

}  // namespace visualizer::hlsl
