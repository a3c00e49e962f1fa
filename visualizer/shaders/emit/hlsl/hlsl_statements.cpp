/*
 * Turns statement nodes into HLSL text, indented by level; nested statements go back through
 * emitStmt and its dispatcher. The record that ties the methods together is declaredVars: once a
 * name is in it, a later declaration is written as a plain assignment, converted to the recorded
 * type. hoistVarDecls therefore has to run before the statements whose variables it declares.
 * Loops share loopDepth, which decides whether a for bound may be scaled down.
 */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::indent;

}  // namespace

bool HLSLEmitter::isNonZeroLiteral(const Expr* expr) { return rules::isNonZeroLiteral(expr); }

void HLSLEmitter::scanStmtWidest(const Stmt* stmt,
                                 std::unordered_map<std::string, int>& widest) const {
    rules::scanStmtWidest(stmt, widest, shadowedBuiltins);
}

void HLSLEmitter::scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widest) {
    rules::scanExprWidest(expr, widest);
}

std::string HLSLEmitter::emitStmtFlat(const Stmt* stmt, int level) {
    return dispatch::flat(*this, stmt, level);
}

// Declares the variables found anywhere in the statements up front, each set to zero, and widens
// those that scanStmtWidest reports as wider than declared. Names already in declaredVars are left
// out, which also drops repeats: the first declaration of a name decides its type.
std::string HLSLEmitter::hoistVarDecls(const StmtList& statements) {
    declaredWidths.clear();
    std::vector<std::pair<std::string, Type>> decls;
    for (const auto& s : statements) collectAllVarDecls(*s, decls);
    std::unordered_map<std::string, int> widest;
    for (const auto& s : statements) scanStmtWidest(s.get(), widest);
    std::string out;
    // Bound by copy, so widening changes only the type recorded here and not the declaration node.
    for (auto [name, type] : decls) {
        if (declaredVars.count(name) != 0) continue;
        const auto w = widest.find(name);
        if (w != widest.end() && type.width >= 1 && type.width < w->second) {
            // Keeps the width as written beside the wider one. A two-component local that is
            // needed with three is recorded here as 2 and declared with 3.
            declaredWidths[name] = type.width < 2 ? 1 : type.width;
            if (type.base == BaseType::Unknown) type.base = BaseType::Float;
            type.width = w->second;
            // A widened variable is declared as a plain vector.
            type.matrixRows = 0;
        }
        const std::string written = declaredName(name);
        declaredVars[name] = type;
        const std::string t = emitTypeName(type);
        out += "    " + t + " " + written + " = (" + t + ")0;\n";
    }
    return out;
}

std::string HLSLEmitter::emitStmt(const Stmt* stmt, int level) {
    return dispatch::stmt(*this, stmt, level, "discard;");
}

// Reads three arguments without counting them, so the call must have at least that many.
std::string HLSLEmitter::emitSinCos(const FunctionCallExpr& call, int level) {
    return indent(level) + "sincos(" + emitExpr(call.args[0].get()) + ", " +
           emitExpr(call.args[1].get()) + ", " + emitExpr(call.args[2].get()) + ");\n";
}

std::string HLSLEmitter::emitBlock(const BlockStmt& block, int level) {
    return dispatch::block(*this, block, level);
}

namespace {

// A body that is a block lines up with its statement; any other goes one deeper.
int bodyLevel(const Stmt* body, int level) {
    return body != nullptr && body->kind == StmtKind::Block ? level : level + 1;
}

}  // namespace

// A name that shadows a built-in sits in selfInitNames only while its own initialiser is being
// written, so emitExpr can tell that stretch from later uses of the name.
std::string HLSLEmitter::emitDeclInitialiser(const VarDeclStmt& decl, const Type& target) {
    const bool shadows = shadowedBuiltins.count(decl.name) != 0;
    if (shadows) selfInitNames.insert(decl.name);
    std::string value = emitWithConversion(decl.init.get(), target);
    if (shadows) selfInitNames.erase(decl.name);
    return value;
}

std::string HLSLEmitter::emitVarDecl(const VarDeclStmt& decl, int level) {
    // A sampler declaration leaves no text among the statements.
    if (rules::isSamplerKind(decl.type.base)) return "";
    if (suppressedDecls.count(decl.name) != 0) return "";
    if (const auto known = declaredVars.find(decl.name); known != declaredVars.end()) {
        // The variable exists already, so a declaration without a value has nothing left to write.
        if (!decl.init) return "";
        // The recorded type may be wider than the written one after hoisting, and the value has to
        // fit the recorded one.
        const Type target = known->second.base == BaseType::Unknown ? decl.type : known->second;
        const std::string value = emitDeclInitialiser(decl, target);
        return indent(level) + writtenName(decl.name) + " = " + value + ";\n";
    }
    // Recorded before the initialiser is written, so the name counts as declared while emitExpr
    // runs.
    declaredVars[decl.name] = decl.type;
    const std::string written = declaredName(decl.name);
    const std::string t = emitTypeName(decl.type);
    if (!decl.init) return indent(level) + t + " " + written + " = (" + t + ")0;\n";
    const std::string value = emitDeclInitialiser(decl, decl.type);
    return indent(level) + t + " " + written + " = " + value + ";\n";
}

std::string HLSLEmitter::emitAssignment(const AssignmentStmt& a, int level) {
    const Expr* target = a.target.get();
    if (a.op == "=" && target->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(target)->name;
        // Assigning to a name nobody declared declares it on the spot, with the type of the value,
        // or as a single float when that type is unknown. Top-level variables are exempt.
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
        // The number of letters gives the width: a target of v.xy takes a value of width 2.
        u = Type(BaseType::Float,
                 static_cast<int>(static_cast<const MemberAccessExpr*>(target)->member.size()));
    } else if (target->kind == ExprKind::Identifier) {
        const auto known = declaredVars.find(static_cast<const IdentifierExpr*>(target)->name);
        if (known != declaredVars.end() && known->second.base != BaseType::Unknown)
            u = known->second;
    }
    const std::string value = emitWithConversion(a.value.get(), u);
    if (a.op == "=") return indent(level) + x + " = " + value + ";\n";
    // Division by anything but a nonzero literal goes through _md_div: x /= 2.0 stays as it is,
    // while x /= y becomes x = _md_div(x, y). Matrices keep the operator.
    if (a.op == "/=" && u.matrixRows == 0 && !isNonZeroLiteral(a.value.get()))
        return indent(level) + x + " = _md_div(" + x + ", " + value + ");\n";
    return indent(level) + x + " " + a.op + " " + value + ";\n";
}

std::string HLSLEmitter::emitIf(const IfStmt& stmt, int level) {
    std::string out = indent(level) + "if (" + emitCondition(stmt.condition.get()) + ")\n";
    out += emitStmt(stmt.thenBranch.get(), bodyLevel(stmt.thenBranch.get(), level));
    if (stmt.elseBranch) {
        out += indent(level) + "else\n";
        const Stmt* e = stmt.elseBranch.get();
        // An else-if chain stays at one indent level however long it grows.
        out += emitStmt(e, e->kind == StmtKind::If ? level : bodyLevel(e, level));
    }
    return out;
}

std::string HLSLEmitter::emitFor(const ForStmt& stmt, int level) {
    const auto loopDecl = [&](const VarDeclStmt& d) {
        std::string text;
        // A hoisted loop variable is only assigned in the header; declaring it again would make a
        // second variable that hides the first.
        if (declaredVars.count(d.name) != 0) {
            text = writtenName(d.name);
        } else {
            declaredVars[d.name] = d.type;
            text = emitTypeName(d.type) + " " + d.name;
        }
        if (d.init) text += " = " + emitExpr(d.init.get());
        return text;
    };
    // Header parts carry no indent or semicolon, unlike the text of emitAssignment and
    // emitVarDecl. Other statement kinds give an empty part.
    const auto part = [&](const Stmt* s) -> std::string {
        switch (s->kind) {
            case StmtKind::VarDecl:
                return loopDecl(*static_cast<const VarDeclStmt*>(s));
            case StmtKind::ExprStmt:
                return emitExpr(static_cast<const ExprStmtNode*>(s)->expr.get());
            case StmtKind::Assignment: {
                const auto* a = static_cast<const AssignmentStmt*>(s);
                return emitExpr(a->target.get()) + " " + a->op + " " + emitExpr(a->value.get());
            }
            default:
                return "";
        }
    };
    std::string init;
    if (const Stmt* s = stmt.init.get()) {
        if (s->kind == StmtKind::Block) {
            bool first = true;
            for (const auto& member : static_cast<const BlockStmt*>(s)->statements) {
                if (!first) init += ", ";
                init += part(member.get());
                first = false;
            }
        } else {
            init = part(s);
        }
    }
    std::string condition;
    if (stmt.condition) {
        // Only a loop inside another one is scaled. An empty result means the bound could not be
        // scaled, and the condition is then written in full.
        if (iterationScale < 1.0f && loopDepth >= 1)
            condition = tryScaleLoopBound(stmt.condition.get());
        if (condition.empty()) condition = emitCondition(stmt.condition.get());
    }
    const std::string step = stmt.increment ? emitExpr(stmt.increment.get()) : "";
    std::string out = indent(level) + "for (" + init + "; " + condition + "; " + step + ")\n";
    // Raised after the header is written, so a loop's own condition sees just the loops around it.
    ++loopDepth;
    out += emitStmt(stmt.body.get(), bodyLevel(stmt.body.get(), level));
    --loopDepth;
    return out;
}

// Returns the comparison with a smaller bound, or an empty string when it is left alone. The right
// side has to be an integer literal from 4 to INT_MAX. With a scale of 0.5, i < 10 becomes i < 5.
std::string HLSLEmitter::tryScaleLoopBound(const Expr* condition) {
    if (condition == nullptr || condition->kind != ExprKind::Binary) return "";
    const auto* b = static_cast<const BinaryExpr*>(condition);
    if (b->op != "<" && b->op != "<=" && b->op != ">" && b->op != ">=") return "";
    if (b->right->kind != ExprKind::Literal) return "";
    const std::string& text = static_cast<const LiteralExpr*>(b->right.get())->value;
    if (text.find_first_of(".fF") != std::string::npos) return "";
    char* end = nullptr;
    errno = 0;
    const long bound = std::strtol(text.c_str(), &end, 10);
    // Rejects text without leading digits and values that overflow long; the INT_MAX test matters
    // where long is wider than int.
    if (end == text.c_str() || errno != 0 || bound < 4 || bound > INT_MAX) return "";
    long scaled = std::lround(static_cast<float>(bound) * iterationScale);
    // Rounding can give the old bound back: 4 at a scale of 0.9 is 3.6, which rounds to 4.
    if (scaled == bound) return "";
    // Keeps a small bound from collapsing: 4 at a scale of 0.25 would be 1 and is raised to 2.
    if (scaled < 2) scaled = 2;
    return emitExpr(b->left.get()) + " " + b->op + " " + std::to_string(scaled);
}

std::string HLSLEmitter::emitWhile(const WhileStmt& stmt, int level) {
    return indent(level) + "while (" + emitCondition(stmt.condition.get()) + ")\n" +
           emitStmt(stmt.body.get(), bodyLevel(stmt.body.get(), level));
}

std::string HLSLEmitter::emitDoWhile(const DoWhileStmt& stmt, int level) {
    return indent(level) + "do\n" + emitStmt(stmt.body.get(), bodyLevel(stmt.body.get(), level)) +
           indent(level) + "while (" + emitCondition(stmt.condition.get()) + ");\n";
}

std::string HLSLEmitter::emitReturn(const ReturnStmt& stmt, int level) {
    if (!stmt.value) return indent(level) + "return;\n";
    const BaseType k = currentReturnType.base;
    // Without a known return type there is nothing to convert to. emitHelperFunctionDef sets
    // currentReturnType before it writes a body.
    const std::string value = k == BaseType::Void || k == BaseType::Unknown
                                  ? emitExpr(stmt.value.get())
                                  : emitWithConversion(stmt.value.get(), currentReturnType);
    return indent(level) + "return " + value + ";\n";
}

// Makes a scalar truth test out of any expression. The result comes back in parentheses, so a
// leading ! covers all of it: !a with a float a gives !(a != 0.0).
std::string HLSLEmitter::emitCondition(const Expr* e) {
    if (e->kind == ExprKind::Unary && static_cast<const UnaryExpr*>(e)->op == "!")
        return "!" + emitCondition(static_cast<const UnaryExpr*>(e)->operand.get());
    if (e->kind == ExprKind::Binary) {
        const auto* b = static_cast<const BinaryExpr*>(e);
        // Each side is made a test of its own, so a && b on floats becomes ((a != 0.0) && (b !=
        // 0.0)).
        if (b->op == "&&" || b->op == "||")
            return "(" + emitCondition(b->left.get()) + " " + b->op + " " +
                   emitCondition(b->right.get()) + ")";
        if (rules::isComparison(b->op))
            return "(" + emitExpr(b->left.get()) + " " + b->op + " " + emitExpr(b->right.get()) +
                   ")";
    }
    if (e->type.base == BaseType::Bool && e->type.width == 1) return "(" + emitExpr(e) + ")";
    return "(" + emitExpr(e) + " != 0.0)";
}

}  // namespace visualizer::hlsl
