/*
 * Turns statements into GLSL lines, each indented to its level. emitStmt goes through the shared
 * dispatcher, and loops and branches send their bodies back to it by way of emitBody. varTypes
 * links the methods: a name found there is assigned to, while an unknown one is declared and
 * entered, so statements must be emitted in source order. The types stored there also steer the
 * conversion of each assigned value, and loopDepth tells emitFor when a loop bound may be scaled.
 */
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::indent;

using rules::isSamplerKind;

using rules::isSwizzle;

// Comparisons come out as numbers; a value stored into a bool compares with zero.
// A bool vector takes a float vector component-wise; a value that already is
// one (a bool vector read, a conversion's notEqual form) stays as it is.
std::string boolRule(const std::string& value, const Type& target, const Type& source) {
    if (target.width > 1) {
        // Text that starts with "vec" builds a float vector whatever the source type says, so it
        // still goes through notEqual. For a target of width 3, v becomes "notEqual(v,
        // vec3(0.0))".
        if (source.base == BaseType::Bool && source.width == target.width &&
            value.rfind("vec", 0) != 0)
            return value;
        if (value.rfind("notEqual(", 0) == 0 || value.rfind("bvec", 0) == 0) return value;
        return "notEqual(" + value + ", vec" + std::to_string(target.width) + "(0.0))";
    }
    // The scalar test looks at the emitted text, not at a type: text that contains "!=" or "bool",
    // starts with "!" or is a bool literal passes unchanged, and x becomes "(x != 0.0)".
    if (value.find("!=") != std::string::npos || value == "true" || value == "false" ||
        value.find("bool") != std::string::npos || (!value.empty() && value[0] == '!'))
        return value;
    return "(" + value + " != 0.0)";
}

// An identifier or literal can be written out twice without repeating any work.
bool isPlainOperand(const Expr* e) {
    return e->kind == ExprKind::Identifier || e->kind == ExprKind::Literal;
}

// The count of three matters because emitSinCos reads arguments 0 to 2 without checking.
bool isSinCosStatement(const Stmt* stmt) {
    if (stmt == nullptr || stmt->kind != StmtKind::ExprStmt) return false;
    const Expr* e = static_cast<const ExprStmtNode*>(stmt)->expr.get();
    return e != nullptr && e->kind == ExprKind::FunctionCall &&
           static_cast<const FunctionCallExpr*>(e)->name == "sincos" &&
           static_cast<const FunctionCallExpr*>(e)->args.size() == 3;
}

}  // namespace

// The arguments are angle, sine target and cosine target, in that order, and there must be three
// of them.
std::string GLSLEmitter::emitSinCos(const FunctionCallExpr& call, int level) {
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
    // The braces give the temporary its own scope, so several sincos calls in one function can all
    // use the same name.
    return indent(level) + "{\n" + in + fp(resolveExprWidth(angle), 0) +
           " _md_sincos = " + emitExpr(angle) + ";\n" + in + s + " = sin(_md_sincos);\n" + in + c +
           " = cos(_md_sincos);\n" + indent(level) + "}\n";
}

// A block keeps the level of its loop or branch because it brings its own braces; a single
// statement goes one level deeper.
std::string GLSLEmitter::emitBody(const Stmt* body, int level) {
    if (body != nullptr && body->kind == StmtKind::Block) return emitStmt(body, level);
    // The two lines of sincos must both stay under the loop or branch.
    if (isSinCosStatement(body))
        return indent(level) + "{\n" + emitStmt(body, level + 1) + indent(level) + "}\n";
    return emitStmt(body, level + 1);
}

std::string GLSLEmitter::emitStmt(const Stmt* stmt, int level) {
    return dispatch::stmt(*this, stmt, level, "discard;");
}

std::string GLSLEmitter::emitBlock(const BlockStmt& block, int level) {
    return dispatch::block(*this, block, level);
}

std::string GLSLEmitter::emitVarDecl(const VarDeclStmt& decl, int level) {
    if (isSamplerKind(decl.type.base)) return "";
    // Filled only while emitHelperFunctionDef repeats the top-level declarations; the body will
    // declare this name itself.
    if (helperLocalNames.count(decl.name) != 0) return "";
    const bool shadows = shadowedBuiltins.count(decl.name) != 0;
    const auto known = varTypes.find(decl.name);
    // The variable was hoisted or declared earlier, so only an assignment is left to write, and
    // without an initializer nothing at all. The stored type wins over the written one because
    // hoisting may have widened it.
    if (known != varTypes.end()) {
        if (!decl.init) return "";
        const Type target = known->second.base == BaseType::Unknown ? decl.type : known->second;
        // The name is listed just while its own initializer is emitted, as in a declaration such
        // as "float time = time * 2.0", and must be taken out again before later statements.
        if (shadows) builtinsInInitializer.insert(decl.name);
        std::string value = emitWithConversion(decl.init.get(), target);
        builtinsInInitializer.erase(decl.name);
        if (target.base == BaseType::Bool)
            value = boolRule(value, target, knownTypeOf(decl.init.get()));
        const auto renamed = renames.find(decl.name);
        return indent(level) + (renamed != renames.end() ? renamed->second : decl.name) + " = " +
               value + ";\n";
    }
    varTypes[decl.name] = decl.type;
    const std::string written = declaredName(decl.name);
    std::string value;
    if (decl.init) {
        if (shadows) builtinsInInitializer.insert(decl.name);
        value = emitWithConversion(decl.init.get(), decl.type);
        builtinsInInitializer.erase(decl.name);
    } else {
        // A declaration without initializer still gets a value, so the variable is never read
        // undefined.
        value = emitTypeDefault(decl.type);
    }
    // const survives only with a literal initializer, because GLSL versions such as ES 3.00 demand
    // a constant expression there. In other cases the variable is declared without it.
    const bool keepConst = decl.type.isConst && decl.init && isLiteralConstant(decl.init.get());
    return indent(level) + (keepConst ? "const " : "") + emitTypeName(decl.type) + " " + written +
           " = " + value + ";\n";
}

std::string GLSLEmitter::emitAssignment(const AssignmentStmt& a, int level) {
    const Expr* target = a.target.get();
    if (a.op == "=" && target->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(target)->name;
        // The first plain assignment to a name that is neither known nor declared at top level
        // becomes its declaration, with the type of the value, or float if that is unknown.
        // Compound operators never take this path, as they read the old value.
        if (varTypes.count(name) == 0 && topLevelVarNames.count(name) == 0) {
            Type type = a.value->type;
            if (type.base == BaseType::Unknown) type = Type(BaseType::Float, 1);
            varTypes[name] = type;
            const std::string written = declaredName(name);
            return indent(level) + emitTypeName(type) + " " + written + " = " +
                   emitExpr(a.value.get()) + ";\n";
        }
    }
    const std::string x = emitExpr(target);
    Type u = target->type;
    if (target->kind == ExprKind::MemberAccess &&
        isSwizzle(static_cast<const MemberAccessExpr*>(target)->member)) {
        // The letters written set the width: a target ending in ".xy" takes a value converted to
        // two floats.
        u = Type(BaseType::Float,
                 static_cast<int>(static_cast<const MemberAccessExpr*>(target)->member.size()));
    } else if (target->kind == ExprKind::Identifier) {
        const auto known = varTypes.find(static_cast<const IdentifierExpr*>(target)->name);
        // The recorded type replaces the parsed one, which does not know of widening by
        // hoistVarDecls.
        if (known != varTypes.end() && known->second.base != BaseType::Unknown) u = known->second;
    }
    const std::string value = emitWithConversion(a.value.get(), u);
    if (a.op == "=")
        return indent(level) + x + " = " +
               (u.base == BaseType::Bool ? boolRule(value, u, knownTypeOf(a.value.get())) : value) +
               ";\n";
    // Division goes through _md_div as in an emitted "/" helper call, so "a /= b" comes out as "a
    // = _md_div(a, b)" and the target text appears twice.
    if (a.op == "/=") return indent(level) + x + " = _md_div(" + x + ", " + value + ");\n";
    return indent(level) + x + " " + a.op + " " + value + ";\n";
}

std::string GLSLEmitter::emitIf(const IfStmt& stmt, int level) {
    std::string out = indent(level) + "if (" + emitCondition(stmt.condition.get()) + ")\n";
    out += emitBody(stmt.thenBranch.get(), level);
    if (stmt.elseBranch) {
        out += indent(level) + "else\n";
        // An else-if stays at the same level, so a long chain does not drift to the right.
        out += stmt.elseBranch->kind == StmtKind::If ? emitStmt(stmt.elseBranch.get(), level)
                                                     : emitBody(stmt.elseBranch.get(), level);
    }
    return out;
}

std::string GLSLEmitter::emitFor(const ForStmt& stmt, int level) {
    // Writes a declaration for the loop header without semicolon. A known name comes without its
    // type, since a type there would declare a second variable that hides the first.
    auto loopDecl = [&](const VarDeclStmt& d, bool convert) {
        const auto known = varTypes.find(d.name);
        std::string text;
        Type type = d.type;
        if (known != varTypes.end()) {
            type = known->second;
            text = d.name;
        } else {
            varTypes[d.name] = d.type;
            text = emitTypeName(d.type) + " " + d.name;
        }
        if (d.init)
            text +=
                " = " + (convert ? emitWithConversion(d.init.get(), type) : emitExpr(d.init.get()));
        return text;
    };
    auto loopAssign = [&](const AssignmentStmt& a) {
        Type type = a.target->type;
        if (a.target->kind == ExprKind::Identifier) {
            const auto known =
                varTypes.find(static_cast<const IdentifierExpr*>(a.target.get())->name);
            if (known != varTypes.end() && known->second.base != BaseType::Unknown)
                type = known->second;
        }
        // The value is converted to the recorded type of the target, so a header assignment
        // follows the same type as one in the body.
        return emitExpr(a.target.get()) + " " + a.op + " " +
               emitWithConversion(a.value.get(), type);
    };
    std::string init;
    if (const Stmt* s = stmt.init.get()) {
        if (s->kind == StmtKind::VarDecl) {
            init = loopDecl(*static_cast<const VarDeclStmt*>(s), true);
        } else if (s->kind == StmtKind::Block) {
            // Several initializers share one header clause, joined by commas: two known names give
            // "i = 0, j = 5".
            bool first = true;
            for (const auto& member : static_cast<const BlockStmt*>(s)->statements) {
                std::string piece;
                if (member->kind == StmtKind::VarDecl)
                    piece = loopDecl(*static_cast<const VarDeclStmt*>(member.get()), false);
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
        // Only a loop inside another for, or in a helper called from a loop, has its bound scaled;
        // an outermost loop keeps its count. An empty result means the bound was declined and the
        // condition is emitted as written.
        if (iterationScale < 1.0f && loopDepth >= 1) condition = tryScaleLoopBound(*stmt.condition);
        if (condition.empty()) condition = emitCondition(stmt.condition.get());
    }
    const std::string step = stmt.increment ? emitExpr(stmt.increment.get()) : "";
    std::string out = indent(level) + "for (" + init + "; " + condition + "; " + step + ")\n";
    // Raised after the header is built, so the header is judged by the depth around the loop and
    // the body by one more.
    ++loopDepth;
    out += emitBody(stmt.body.get(), level);
    --loopDepth;
    return out;
}

// Returns the condition with a scaled bound, or an empty string if it does not fit the pattern: a
// comparison with an integer literal on the right. With a scale of 0.5, "i < 20" becomes "i < 10".
std::string GLSLEmitter::tryScaleLoopBound(const Expr& condition) {
    if (condition.kind != ExprKind::Binary) return "";
    const auto& b = static_cast<const BinaryExpr&>(condition);
    if (b.op != "<" && b.op != "<=" && b.op != ">" && b.op != ">=") return "";
    if (b.right->kind != ExprKind::Literal) return "";
    const std::string& text = static_cast<const LiteralExpr*>(b.right.get())->value;
    if (text.find('.') != std::string::npos || text.find('f') != std::string::npos) return "";
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // Bounds below 4 are left alone. Up to 2^24 a float holds each integer exactly, so the product
    // below starts from the true count.
    if (end == text.c_str() || errno != 0 || n < 4 || n > (1L << 24)) return "";
    long m = std::lround(static_cast<float>(n) * iterationScale);
    if (m == n) return "";
    // The scaled bound does not fall below 2: 4 at a scale of 0.25 rounds to 1 and is written as
    // 2.
    if (m < 3) m = 2;
    return emitExpr(b.left.get()) + " " + b.op + " " + std::to_string(m);
}

// loopDepth stays as it is here and in emitDoWhile, so a for inside an outermost while still
// counts as outermost.
std::string GLSLEmitter::emitWhile(const WhileStmt& stmt, int level) {
    std::string out = indent(level) + "while (" + emitCondition(stmt.condition.get()) + ")\n";
    out += emitBody(stmt.body.get(), level);
    return out;
}

std::string GLSLEmitter::emitDoWhile(const DoWhileStmt& stmt, int level) {
    std::string out = indent(level) + "do\n";
    out += emitBody(stmt.body.get(), level);
    out += indent(level) + "while (" + emitCondition(stmt.condition.get()) + ");\n";
    return out;
}

std::string GLSLEmitter::emitReturn(const ReturnStmt& stmt, int level) {
    if (!stmt.value) return indent(level) + "return;\n";
    const BaseType k = currentReturnType.base;
    if (k == BaseType::Void || k == BaseType::Unknown)
        return indent(level) + "return " + emitExpr(stmt.value.get()) + ";\n";
    std::string value = emitWithConversion(stmt.value.get(), currentReturnType);
    // If the conversion left the text unchanged and it is not visibly a bool, it is taken as a
    // number: returning x gives "return (x != 0.0);". Changed text is taken as converted already.
    if (k == BaseType::Bool && value == emitExpr(stmt.value.get()) &&
        value.find("!=") == std::string::npos && value != "true" && value != "false")
        value = "(" + value + " != 0.0)";
    return indent(level) + "return " + value + ";\n";
}

}  // namespace visualizer::hlsl
