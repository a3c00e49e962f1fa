#include <string>
#include <unordered_map>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::isSwizzle;

using rules::isComparison;

const char* vectorCompare(const std::string& op) {
    if (op == "<") return "lessThan";
    if (op == "<=") return "lessThanEqual";
    if (op == ">") return "greaterThan";
    if (op == ">=") return "greaterThanEqual";
    if (op == "==") return "equal";
    return "notEqual";
}

}  // namespace

Type GLSLEmitter::knownTypeOf(const Expr* expr) const { return rules::knownTypeOf(expr, varTypes); }

std::string GLSLEmitter::emitExpr(const Expr* expr) { return dispatch::expr(*this, expr); }

std::string GLSLEmitter::emitLiteral(const LiteralExpr& literal) const {
    if (literal.type.base == BaseType::Float &&
        literal.value.find_first_of(".eE") == std::string::npos)
        return literal.value + ".0";
    return literal.value;
}

std::string GLSLEmitter::emitIdentifier(const IdentifierExpr& identifier) const {
    const std::string& name = identifier.name;
    if (std::string mapped = mapSamplerToUniform(name); mapped != name) return mapped;
    if (builtinsInInitializer.count(name) != 0) return "_bi_" + name;
    if (const auto it = renames.find(name); it != renames.end()) return it->second;
    if (isGLSLBuiltin(name) && varTypes.count(name) == 0 && topLevelVarNames.count(name) == 0 &&
        helperNames.count(name) == 0)
        return "0.0";
    return name;
}

std::string GLSLEmitter::emitBinary(const BinaryExpr& b) {
    const std::string& op = b.op;
    const Expr* a = b.left.get();
    const Expr* c = b.right.get();
    if (op == "&&" || op == "||")
        return "(" + emitCondition(a) + " " + op + " " + emitCondition(c) + ")";
    if (op == "%" && (a->type.base == BaseType::Float || c->type.base == BaseType::Float)) {
        std::string l = emitExpr(a);
        std::string r = emitExpr(c);
        if (usesGLES && a->type.base == BaseType::Int) l = "float(" + l + ")";
        if (usesGLES && c->type.base == BaseType::Int) r = "float(" + r + ")";
        return "_md_fmod(" + l + ", " + r + ")";
    }
    const bool comparison = isComparison(op);
    const int n = std::max(a->type.width, c->type.width);
    if (comparison && a->type.base != BaseType::Unknown && c->type.base != BaseType::Unknown &&
        n >= 2) {
        // Decided before the operands are written: each is written once, so nested
        // comparisons stay linear in the size of the tree.
        const Type fn(BaseType::Float, n);
        return "vec" + std::to_string(n) + "(" + vectorCompare(op) + "(" +
               emitWithConversion(a, fn) + ", " + emitWithConversion(c, fn) + "))";
    }
    std::string l;
    std::string r;
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        l = emitWithConversion(a, b.type);
        r = emitWithConversion(c, b.type);
        const auto intOrUnknown = [](const Expr* e) {
            return e->type.base == BaseType::Int || e->type.base == BaseType::Unknown;
        };
        if (a->type.isMatrix() && intOrUnknown(c))
            r = "float(" + emitExpr(c) + ")";
        else if (c->type.isMatrix() && intOrUnknown(a))
            l = "float(" + emitExpr(a) + ")";
    } else if (op == "=" || op == "+=" || op == "-=" || op == "*=") {
        l = emitExpr(a);
        r = emitWithConversion(c, knownTypeOf(a));
    } else {
        l = emitExpr(a);
        r = emitExpr(c);
    }
    if (usesGLES && comparison) {
        const Type ta = knownTypeOf(a);
        const Type tc = knownTypeOf(c);
        if (ta.isScalar() && tc.isScalar()) {
            if (ta.base == BaseType::Int && tc.base == BaseType::Float)
                l = "float(" + l + ")";
            else if (tc.base == BaseType::Int && ta.base == BaseType::Float)
                r = "float(" + r + ")";
        }
    }
    if (op == "/" && !a->type.isMatrix() && !c->type.isMatrix() && !isNonZeroLiteral(c))
        return "_md_div(" + l + ", " + r + ")";
    const std::string p = "(" + l + " " + op + " " + r + ")";
    return comparison ? "float" + p : p;
}

std::string GLSLEmitter::emitUnary(const UnaryExpr& u) {
    if (u.op == "!") {
        const int w = resolveExprWidth(u.operand.get());
        if (w > 1) {
            const std::string vec = "vec" + std::to_string(w);
            return vec + "(equal(" + emitWithConversion(u.operand.get(), Type(BaseType::Float, w)) +
                   ", " + vec + "(0.0)))";
        }
        return "!" + emitCondition(u.operand.get());
    }
    return u.op + emitExpr(u.operand.get());
}

std::string GLSLEmitter::emitTernary(const TernaryExpr& t) {
    return "(" + emitCondition(t.condition.get()) + " ? " +
           emitWithConversion(t.thenExpr.get(), t.type) + " : " +
           emitWithConversion(t.elseExpr.get(), t.type) + ")";
}

std::string GLSLEmitter::emitWithConversion(const Expr* expr, const Type& type) {
    const std::string text = emitExpr(expr);
    Type source = knownTypeOf(expr);
    if (source.base == BaseType::Unknown) source = Type(BaseType::Float, resolveExprWidth(expr));
    const auto numeric = [](BaseType k) {
        return k == BaseType::Bool || k == BaseType::Int || k == BaseType::Float;
    };
    if (type.base == BaseType::Void || type.base == BaseType::Unknown) return text;
    if (source.base == type.base && source.width == type.width &&
        source.matrixRows == type.matrixRows)
        return text;
    if (!numeric(source.base) || !numeric(type.base) || source.isMatrix() || type.isMatrix())
        return text;
    return emitTypeConversion(text, source, type);
}

std::string GLSLEmitter::emitTypeConversion(const std::string& x, const Type& from,
                                            const Type& to) const {
    if (from.base == to.base && from.width == to.width && from.matrixRows == to.matrixRows)
        return x;
    const bool fromScalar = from.isScalar();
    const bool toScalar = to.isScalar();
    if (fromScalar && to.isVector()) return emitTypeName(to) + "(" + x + ")";
    if (from.isVector() && toScalar) return "(" + x + ").x";
    if (from.isVector() && to.isVector() && from.width != to.width) {
        if (from.width == 2 && to.width == 3) return "vec3((" + x + "), 0.0)";
        if (from.width == 2 && to.width == 4) return "vec4((" + x + "), 0.0, 0.0)";
        if (from.width == 3 && to.width == 4) return "vec4((" + x + "), 1.0)";
        if (from.width == 4 && to.width == 3) return "(" + x + ").xyz";
        return "(" + x + ").xy";
    }
    if (from.base == BaseType::Int && to.base == BaseType::Float)
        return emitTypeName(to) + "(" + x + ")";
    if (from.base == BaseType::Float && to.base == BaseType::Int)
        return emitTypeName(to) + "(" + x + ")";
    if (from.base == BaseType::Bool) return emitTypeName(to) + "(" + x + ")";
    if ((from.base == BaseType::Int || from.base == BaseType::Float) && to.base == BaseType::Bool) {
        if (to.width > 1) {
            // GLSL has no vector != vector truth value; compare component-wise.
            return "notEqual(" + x + ", " + emitTypeName(from) + "(0))";
        }
        return from.base == BaseType::Int ? "(" + x + " != 0)" : "(" + x + " != 0.0)";
    }
    return x;
}

int GLSLEmitter::resolveExprWidth(const Expr* expr) const {
    return rules::resolveExprWidth(expr, varTypes, overloadedHelpers, helperReturnTypes);
}

bool GLSLEmitter::isLiteralConstant(const Expr* expr) {
    if (expr == nullptr) return false;
    if (expr->kind == ExprKind::Literal) return true;
    if (expr->kind == ExprKind::Unary) {
        const auto* u = static_cast<const UnaryExpr*>(expr);
        return (u->op == "-" || u->op == "+") && isLiteralConstant(u->operand.get());
    }
    if (expr->kind == ExprKind::Cast)
        return isLiteralConstant(static_cast<const CastExpr*>(expr)->operand.get());
    return false;
}

void GLSLEmitter::scanExprWidest(const Expr* expr,
                                 std::unordered_map<std::string, int>& widthMap) const {
    rules::scanExprWidest(expr, widthMap);
}

void GLSLEmitter::scanStmtWidest(const Stmt* stmt,
                                 std::unordered_map<std::string, int>& widthMap) const {
    rules::scanStmtWidest(stmt, widthMap, shadowedBuiltins);
}

}  // namespace visualizer::hlsl
