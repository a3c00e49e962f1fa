#include <string>
#include <unordered_map>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::isSwizzle;

using rules::isComparison;

}  // namespace

Type MSLEmitter::knownTypeOf(const Expr* expr) const {
    return rules::knownTypeOf(expr, declaredVars);
}

std::string MSLEmitter::emitExpr(const Expr* expr) { return dispatch::expr(*this, expr); }

std::string MSLEmitter::emitLiteral(const LiteralExpr& literal) const {
    if (literal.type.base != BaseType::Float) return literal.value;
    std::string out = literal.value;
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    if (halfPrecision) out += "h";
    return out;
}

std::string MSLEmitter::emitIdentifier(const IdentifierExpr& identifier) const {
    const std::string& name = identifier.name;
    if (std::string texture = mapSamplerToTexture(name); texture != name) return texture;
    if (builtinRefsInInit.count(name) != 0) return "_bi_" + name;
    if (const auto it = renamedIdentifiers.find(name); it != renamedIdentifiers.end())
        return it->second;
    if (isMSLBuiltin(name) && declaredVars.count(name) == 0 && globalVarNames.count(name) == 0 &&
        helperNames.count(name) == 0)
        return fp(1, 0) + "(0)";
    return name;
}

std::string MSLEmitter::emitBinary(const BinaryExpr& b) {
    const std::string& op = b.op;
    const Expr* l = b.left.get();
    const Expr* r = b.right.get();
    if (op == "%" && (l->type.base == BaseType::Float || r->type.base == BaseType::Float))
        return "fmod(" + emitExpr(l) + ", " + emitExpr(r) + ")";
    std::string x;
    std::string y;
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        x = emitWithConversion(l, b.type);
        y = emitWithConversion(r, b.type);
        const auto loose = [](const Expr* e) {
            return e->type.base == BaseType::Unknown || e->type.base == BaseType::Int;
        };
        if (r->type.isMatrix() && loose(l))
            x = fp(1, 0) + "(" + emitExpr(l) + ")";
        else if (l->type.isMatrix() && loose(r))
            y = fp(1, 0) + "(" + emitExpr(r) + ")";
    } else {
        x = emitExpr(l);
        y = emitExpr(r);
    }
    if (op == "/" && !l->type.isMatrix() && !r->type.isMatrix() && !isNonZeroLiteral(r))
        return "_md_div(" + x + ", " + y + ")";
    const std::string out = "(" + x + " " + op + " " + y + ")";
    const int width = std::max(l->type.width, r->type.width);
    if (isComparison(op) && l->type.base != BaseType::Unknown &&
        r->type.base != BaseType::Unknown && width >= 2)
        return fp(width, 0) + "(" + out + ")";
    return out;
}

std::string MSLEmitter::emitUnary(const UnaryExpr& u) {
    const std::string operand = emitExpr(u.operand.get());
    // A sign before an operand that starts with the same sign would read as the
    // decrement or increment operator.
    if ((u.op == "-" || u.op == "+") && !operand.empty() && operand[0] == u.op[0])
        return u.op + "(" + operand + ")";
    return u.op + operand;
}

std::string MSLEmitter::emitTernary(const TernaryExpr& t) {
    return "(" + emitExpr(t.condition.get()) + " ? " +
           emitWithConversion(t.thenExpr.get(), t.type) + " : " +
           emitWithConversion(t.elseExpr.get(), t.type) + ")";
}

namespace {

bool isNumeric(BaseType base) {
    return base == BaseType::Bool || base == BaseType::Int || base == BaseType::Float;
}

}  // namespace

std::string MSLEmitter::emitWithConversion(const Expr* expr, const Type& type) {
    const std::string x = emitExpr(expr);
    Type source = expr->type;
    if (expr->kind == ExprKind::Identifier) {
        const auto it = declaredVars.find(static_cast<const IdentifierExpr*>(expr)->name);
        if (it != declaredVars.end() && it->second.base != BaseType::Unknown) source = it->second;
    }
    if (source.base == BaseType::Unknown) {
        const int w = resolveExprWidth(expr);
        if (w >= 1) source = Type(BaseType::Float, w);
    }
    if (type.base == BaseType::Unknown || type.base == BaseType::Void ||
        source.base == BaseType::Unknown)
        return x;
    if (source.base == type.base && source.width == type.width &&
        source.matrixRows == type.matrixRows)
        return x;
    if (source.isMatrix() || type.isMatrix() || !isNumeric(source.base) || !isNumeric(type.base))
        return x;
    return emitTypeConversion(x, source, type);
}

std::string MSLEmitter::emitTypeConversion(const std::string& x, const Type& from,
                                           const Type& to) const {
    if (from.base == to.base && from.width == to.width && from.matrixRows == to.matrixRows)
        return x;
    if (from.isScalar() && to.isVector()) return emitTypeName(to) + "(" + x + ")";
    if (from.isVector() && to.isScalar()) return "(" + x + ").x";
    if (from.width == 2 && to.width == 3) return fp(3, 0) + "((" + x + "), 0.0)";
    if (from.width == 2 && to.width == 4) return fp(4, 0) + "((" + x + "), 0.0, 0.0)";
    if (from.width == 3 && to.width == 4) return fp(4, 0) + "((" + x + "), 1.0)";
    if (from.isVector() && to.isVector() && to.width < from.width) {
        if (to.width == 3) return "(" + x + ").xyz";
        if (to.width == 2) return "(" + x + ").xy";
    }
    if (from.width == to.width) {
        if (from.base == BaseType::Int && to.base == BaseType::Float)
            return emitTypeName(to) + "(" + x + ")";
        if (from.base == BaseType::Float && to.base == BaseType::Int) return "int(" + x + ")";
        if (from.base == BaseType::Bool && (to.base == BaseType::Int || to.base == BaseType::Float))
            return emitTypeName(to) + "(" + x + ")";
    }
    return x;
}

int MSLEmitter::resolveExprWidth(const Expr* expr) const {
    return rules::resolveExprWidth(expr, declaredVars, overloadedHelpers, helperReturnTypes);
}

bool MSLEmitter::isLiteralConstant(const Expr* expr) {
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

void MSLEmitter::scanExprWidest(const Expr* expr,
                                std::unordered_map<std::string, int>& widthMap) const {
    rules::scanExprWidest(expr, widthMap);
}

void MSLEmitter::scanStmtWidest(const Stmt* stmt,
                                std::unordered_map<std::string, int>& widthMap) const {
    rules::scanStmtWidest(stmt, widthMap, shadowedBuiltins);
}

}  // namespace visualizer::hlsl
