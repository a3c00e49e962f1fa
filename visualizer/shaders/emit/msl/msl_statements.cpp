/*
 * Writes HLSL statements as Metal text at a given indent level. emitStmt goes through the shared
 * dispatcher to the method for the statement's kind, and compound statements recurse through
 * emitBody and emitStmt. State builds up as text is written: declaredVars holds the names met so
 * far with their types, and loopDepth tells emitFor whether it is nested, so statements have to be
 * emitted in source order. Values bound for a typed target mostly pass through emitWithConversion,
 * because Metal lacks HLSL's implicit vector truncation.
 */
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::indent;

using rules::isSamplerKind;

using rules::isSwizzle;

// True for operands whose text can be repeated without repeating work or side effects.
bool isPlainOperand(const Expr* e) {
    return e->kind == ExprKind::Identifier || e->kind == ExprKind::Literal;
}

// The count of three matches the arguments that emitSinCos reads by index.
bool isSinCosStatement(const Stmt* stmt) {
    if (stmt == nullptr || stmt->kind != StmtKind::ExprStmt) return false;
    const Expr* e = static_cast<const ExprStmtNode*>(stmt)->expr.get();
    return e != nullptr && e->kind == ExprKind::FunctionCall &&
           static_cast<const FunctionCallExpr*>(e)->name == "sincos" &&
           static_cast<const FunctionCallExpr*>(e)->args.size() == 3;
}

}  // namespace

// Metal's own sincos returns the sine and takes only the cosine by reference, so the
// three-argument HLSL form is split into two assignments. For example, sincos(a * 2, s, c) stores
// a * 2 in _md_sincos, then sets s and c from it. The braces around the temporary let several such
// calls stand in one block without declaring it twice.
std::string MSLEmitter::emitSinCos(const FunctionCallExpr& call, int level) {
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
    return indent(level) + "{\n" + in + fp(resolveExprWidth(angle), 0) +
           " _md_sincos = " + emitExpr(angle) + ";\n" + in + s + " = sin(_md_sincos);\n" + in + c +
           " = cos(_md_sincos);\n" + indent(level) + "}\n";
}

std::string MSLEmitter::emitBody(const Stmt* body, int level) {
    // A block writes its own braces at the level of the loop or branch; a single statement is
    // indented one step deeper instead.
    if (body != nullptr && body->kind == StmtKind::Block) return emitStmt(body, level);
    // The two lines of sincos must both stay under the loop or branch.
    if (isSinCosStatement(body))
        return indent(level) + "{\n" + emitStmt(body, level + 1) + indent(level) + "}\n";
    return emitStmt(body, level + 1);
}

// Discarding is a function call in Metal, so its text is handed to the shared dispatcher.
std::string MSLEmitter::emitStmt(const Stmt* stmt, int level) {
    return dispatch::stmt(*this, stmt, level, "discard_fragment();");
}

std::string MSLEmitter::emitBlock(const BlockStmt& block, int level) {
    return dispatch::block(*this, block, level);
}

std::string MSLEmitter::emitVarDecl(const VarDeclStmt& decl, int level) {
    // Sampler declarations leave no text, since the samplers arrive as function arguments.
    if (isSamplerKind(decl.type.base)) return "";
    if (suppressedDecls.count(decl.name) != 0) return "";
    const bool shadows = shadowedBuiltins.count(decl.name) != 0;
    const auto known = declaredVars.find(decl.name);
    // A second declaration of a name becomes an assignment to the existing variable, converted to
    // the type recorded first unless that is Unknown. Without an initializer it writes nothing,
    // and the variable keeps its value.
    if (known != declaredVars.end()) {
        if (!decl.init) return "";
        const Type target = known->second.base == BaseType::Unknown ? decl.type : known->second;
        // The name stays in builtinRefsInInit only while its initializer is emitted, so the entry
        // cannot affect later expressions.
        if (shadows) builtinRefsInInit.insert(decl.name);
        std::string value = emitWithConversion(decl.init.get(), target);
        builtinRefsInInit.erase(decl.name);
        const auto renamed = renamedIdentifiers.find(decl.name);
        return indent(level) + (renamed != renamedIdentifiers.end() ? renamed->second : decl.name) +
               " = " + value + ";\n";
    }
    // Recorded before the initializer is written; a later declaration of the same name then takes
    // the branch above.
    declaredVars[decl.name] = decl.type;
    const std::string written = declaredName(decl.name);
    std::string value;
    if (decl.init) {
        if (shadows) builtinRefsInInit.insert(decl.name);
        value = emitWithConversion(decl.init.get(), decl.type);
        builtinRefsInInit.erase(decl.name);
    } else {
        // Empty braces zero the variable, which would otherwise start with an undefined value in
        // Metal.
        value = "{}";
    }
    return indent(level) + emitTypeName(decl.type) + " " + written + " = " + value + ";\n";
}

std::string MSLEmitter::emitAssignment(const AssignmentStmt& a, int level) {
    const Expr* target = a.target.get();
    // A plain assignment to a name that is neither declared nor global serves as its declaration:
    // x = 0.5 becomes float x = 0.5. An Unknown value type falls back to a single float. Compound
    // operators skip this path, as they need an earlier value to work on.
    if (a.op == "=" && target->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(target)->name;
        if (declaredVars.count(name) == 0 && globalVarNames.count(name) == 0) {
            Type type = a.value->type;
            if (type.base == BaseType::Unknown) type = Type(BaseType::Float, 1);
            declaredVars[name] = type;
            const std::string written = declaredName(name);
            return indent(level) + emitTypeName(type) + " " + written + " = " +
                   emitExpr(a.value.get()) + ";\n";
        }
    }
    const std::string x = emitExpr(target);
    // u is the type the value is converted to. A swizzle counts its letters, so col.xy takes a
    // float2 whatever the width of col, and for a declared variable the recorded type goes before
    // the type on the expression node.
    Type u = target->type;
    if (target->kind == ExprKind::MemberAccess &&
        isSwizzle(static_cast<const MemberAccessExpr*>(target)->member)) {
        u = Type(BaseType::Float,
                 static_cast<int>(static_cast<const MemberAccessExpr*>(target)->member.size()));
    } else if (target->kind == ExprKind::Identifier) {
        const auto known = declaredVars.find(static_cast<const IdentifierExpr*>(target)->name);
        if (known != declaredVars.end() && known->second.base != BaseType::Unknown)
            u = known->second;
    }
    const std::string value = emitWithConversion(a.value.get(), u);
    if (a.op == "=") return indent(level) + x + " = " + value + ";\n";
    // Division goes through _md_div so that /= treats a zero divisor like the library does; the
    // target's text therefore appears on both sides.
    if (a.op == "/=") return indent(level) + x + " = _md_div(" + x + ", " + value + ");\n";
    return indent(level) + x + " " + a.op + " " + value + ";\n";
}

std::string MSLEmitter::emitIf(const IfStmt& stmt, int level) {
    std::string out = indent(level) + "if (" + emitExpr(stmt.condition.get()) + ")\n";
    out += emitBody(stmt.thenBranch.get(), level);
    if (stmt.elseBranch) {
        out += indent(level) + "else\n";
        // An else-if stays at the same level, so a long chain does not drift to the right.
        out += stmt.elseBranch->kind == StmtKind::If ? emitStmt(stmt.elseBranch.get(), level)
                                                     : emitBody(stmt.elseBranch.get(), level);
    }
    return out;
}

std::string MSLEmitter::emitFor(const ForStmt& stmt, int level) {
    // Parts of the loop header carry no indent, semicolon or line end, so emitVarDecl and
    // emitAssignment cannot supply them; these two lambdas return the bare text.
    auto loopDecl = [&](const VarDeclStmt& d) {
        const auto known = declaredVars.find(d.name);
        std::string text;
        if (known != declaredVars.end()) {
            const auto renamed = renamedIdentifiers.find(d.name);
            text = renamed != renamedIdentifiers.end() ? renamed->second : d.name;
        } else {
            declaredVars[d.name] = d.type;
            text = emitTypeName(d.type) + " " + d.name;
        }
        if (d.init) text += " = " + emitExpr(d.init.get());
        return text;
    };
    auto loopAssign = [&](const AssignmentStmt& a) {
        return emitExpr(a.target.get()) + " " + a.op + " " + emitExpr(a.value.get());
    };
    std::string init;
    if (const Stmt* s = stmt.init.get()) {
        if (s->kind == StmtKind::VarDecl) {
            init = loopDecl(*static_cast<const VarDeclStmt*>(s));
        } else if (s->kind == StmtKind::Block) {
            bool first = true;
            for (const auto& member : static_cast<const BlockStmt*>(s)->statements) {
                std::string piece;
                if (member->kind == StmtKind::VarDecl)
                    piece = loopDecl(*static_cast<const VarDeclStmt*>(member.get()));
                else if (member->kind == StmtKind::ExprStmt)
                    piece = emitExpr(static_cast<const ExprStmtNode*>(member.get())->expr.get());
                else if (member->kind == StmtKind::Assignment)
                    piece = loopAssign(*static_cast<const AssignmentStmt*>(member.get()));
                if (!first) init += ", ";
                init += piece;
                first = false;
            }
        } else if (s->kind == StmtKind::ExprStmt) {
            init = emitExpr(static_cast<const ExprStmtNode*>(s)->expr.get());
        } else if (s->kind == StmtKind::Assignment) {
            init = loopAssign(*static_cast<const AssignmentStmt*>(s));
        }
    }
    std::string condition;
    if (stmt.condition) {
        // Only a loop inside another for loop is shortened, and only with a scale below 1. An
        // empty result means the bound cannot be scaled, and the condition is then written
        // unchanged.
        if (iterationScale < 1.0f && loopDepth >= 1) condition = tryScaleLoopBound(*stmt.condition);
        if (condition.empty()) condition = emitExpr(stmt.condition.get());
    }
    const std::string step = stmt.increment ? emitExpr(stmt.increment.get()) : "";
    std::string out = indent(level) + "for (" + init + "; " + condition + "; " + step + ")\n";
    // Raised for the body alone, after the header is built, so a loop's own condition sees just
    // the loops around it.
    ++loopDepth;
    out += emitBody(stmt.body.get(), level);
    --loopDepth;
    return out;
}

// Returns the condition with a scaled bound, or an empty string to leave it alone. The bound must
// be a literal on the right of an ordering comparison; == and != are left out because a changed
// bound might never be met exactly.
std::string MSLEmitter::tryScaleLoopBound(const Expr& condition) {
    if (condition.kind != ExprKind::Binary) return "";
    const auto& b = static_cast<const BinaryExpr&>(condition);
    if (b.op != "<" && b.op != "<=" && b.op != ">" && b.op != ">=") return "";
    if (b.right->kind != ExprKind::Literal) return "";
    const std::string& text = static_cast<const LiteralExpr*>(b.right.get())->value;
    // Float literals are turned away first, as strtol would read 8.5 as 8.
    if (text.find('.') != std::string::npos || text.find('f') != std::string::npos ||
        text.find('F') != std::string::npos)
        return "";
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // Bounds below 4 are too small to shorten. Up to 2^24 a float holds every integer exactly, so
    // the cast below loses nothing.
    if (end == text.c_str() || errno != 0 || n < 4 || n > (1L << 24)) return "";
    // At a scale of 0.5, a bound of 32 becomes 16. At 0.25, 10 gives 2.5, which lround takes to 3,
    // while 4 gives 1 and is raised to the floor of 2.
    long m = std::lround(static_cast<float>(n) * iterationScale);
    if (m == n) return "";
    if (m < 3) m = 2;
    return emitExpr(b.left.get()) + " " + b.op + " " + std::to_string(m);
}

// Does not raise loopDepth itself, so a for loop directly inside an outermost while still counts
// as outermost.
std::string MSLEmitter::emitWhile(const WhileStmt& stmt, int level) {
    std::string out = indent(level) + "while (" + emitExpr(stmt.condition.get()) + ")\n";
    out += emitBody(stmt.body.get(), level);
    return out;
}

std::string MSLEmitter::emitDoWhile(const DoWhileStmt& stmt, int level) {
    std::string out = indent(level) + "do\n";
    // The body is emitted before the condition, in source order, because writing it can add to
    // declaredVars.
    out += emitBody(stmt.body.get(), level);
    out += indent(level) + "while (" + emitExpr(stmt.condition.get()) + ");\n";
    return out;
}

std::string MSLEmitter::emitReturn(const ReturnStmt& stmt, int level) {
    if (!stmt.value) return indent(level) + "return;\n";
    const BaseType k = currentReturnType.base;
    // With no known return type there is nothing to convert to. Otherwise the value is fitted to
    // the declared type, since Metal will not shorten a float4 to a float3 by itself.
    if (k == BaseType::Void || k == BaseType::Unknown)
        return indent(level) + "return " + emitExpr(stmt.value.get()) + ";\n";
    return indent(level) + "return " + emitWithConversion(stmt.value.get(), currentReturnType) +
           ";\n";
}

}  // namespace visualizer::hlsl
