#include <algorithm>
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::isComparison;

const char* vectorCompare(const std::string& op) {
    if (op == "<") return "lessThan";
    if (op == "<=") return "lessThanEqual";
    if (op == ">") return "greaterThan";
    if (op == ">=") return "greaterThanEqual";
    if (op == "==") return "equal";
    return "notEqual";
}

// Comparisons come out as numbers; a value stored into a bool compares with zero.
// A bool vector takes a float vector component-wise; a value that already is
// one (a bool vector read, a conversion's notEqual form) stays as it is.
std::string boolRule(const std::string& value, const Type& target, const Type& source) {
    if (target.width > 1) {
        if (source.base == BaseType::Bool && source.width == target.width &&
            value.rfind("vec", 0) != 0)
            return value;
        if (value.rfind("notEqual(", 0) == 0 || value.rfind("bvec", 0) == 0) return value;
        return "notEqual(" + value + ", vec" + std::to_string(target.width) + "(0.0))";
    }
    if (value.find("!=") != std::string::npos || value == "true" || value == "false" ||
        value.find("bool") != std::string::npos || (!value.empty() && value[0] == '!'))
        return value;
    return "(" + value + " != 0.0)";
}

}  // namespace

std::string GLSLEmitter::emitBinary(const BinaryExpr& b) {
    const std::string& op = b.op;
    const Expr* a = b.left.get();
    const Expr* c = b.right.get();
    if (op == "&&" || op == "||") return emitLogical(b);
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
        emitArithmeticOperands(b, l, r, true);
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
    const std::string p = emitOperation(b, l, r);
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

std::string GLSLEmitter::emitCondition(const Expr* expr) {
    const std::string s = emitExpr(expr);
    // Only a scalar comparison's own number form turns back into a truth value;
    // any other text starting with "float(" stays a number and is compared below.
    if (expr->kind == ExprKind::Binary && isComparison(static_cast<const BinaryExpr*>(expr)->op) &&
        s.size() >= 8 && s.compare(0, 6, "float(") == 0 && s.back() == ')')
        return s.substr(5);
    const Type t = knownTypeOf(expr);
    if (t.base == BaseType::Bool && t.width <= 1) return s;
    if (expr->kind == ExprKind::Unary && static_cast<const UnaryExpr*>(expr)->op == "!" &&
        resolveExprWidth(expr) <= 1)
        return s;
    if (expr->kind == ExprKind::Binary) {
        const std::string& op = static_cast<const BinaryExpr*>(expr)->op;
        if (op == "&&" || op == "||") return s;
    }
    const int w = resolveExprWidth(expr);
    if (w > 1 && !t.isMatrix()) {
        // A vector tested for truth: true when any component is non-zero. The
        // text already written is converted, not written again.
        Type source = t.base == BaseType::Unknown ? floatN(w) : t;
        const bool numeric = source.base == BaseType::Bool || source.base == BaseType::Int ||
                             source.base == BaseType::Float;
        const std::string value =
            numeric && !(source == floatN(w)) ? emitTypeConversion(s, source, floatN(w)) : s;
        const std::string vec = "vec" + std::to_string(w);
        return "any(notEqual(" + value + ", " + vec + "(0.0)))";
    }
    if (t.base == BaseType::Int) return "(" + s + " != 0)";
    if (t.base == BaseType::Bool) return s;
    return "(" + s + " != 0.0)";
}

std::string GLSLEmitter::storedValue(const std::string& value, const Type& target,
                                     const Expr* source) {
    return target.base == BaseType::Bool ? boolRule(value, target, knownTypeOf(source)) : value;
}

std::string GLSLEmitter::returnedValue(const std::string& value, const Expr* expr) {
    if (currentReturnType.base == BaseType::Bool && value == emitExpr(expr) &&
        value.find("!=") == std::string::npos && value != "true" && value != "false")
        return "(" + value + " != 0.0)";
    return value;
}

std::string GLSLEmitter::convertToBool(const std::string& x, const Type& from,
                                       const Type& to) const {
    // GLSL has no vector != vector truth value; compare component-wise.
    if (to.width > 1) return "notEqual(" + x + ", " + emitTypeName(from) + "(0))";
    return from.base == BaseType::Int ? "(" + x + " != 0)" : "(" + x + " != 0.0)";
}

}  // namespace visualizer::hlsl
