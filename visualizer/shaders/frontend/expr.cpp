/*
 * Constructs the expression nodes. A node takes ownership of its children and works out its depth
 * from theirs on the spot, so children are built first, and a later change below a node does not
 * update the depth above it. Literals, constructor calls and casts also set their type here; the
 * other kinds leave it at its default.
 */
#include "visualizer/shaders/frontend/expr.h"

#include <algorithm>

namespace visualizer::hlsl {

namespace {

// A missing child counts 0 and so adds no level.
int32_t depthOf(const ExprPtr& e) { return e ? e->depth : 0; }

// An empty list gives 0, so a call without arguments has depth 1, like a leaf.
int32_t depthOf(const ExprList& list) {
    int32_t d = 0;
    for (const auto& e : list) d = std::max(d, depthOf(e));
    return d;
}

}  // namespace

LiteralExpr::LiteralExpr(std::string v, const Type& t)
    : Expr(ExprKind::Literal), value(std::move(v)) {
    type = t;
}

IdentifierExpr::IdentifierExpr(std::string n) : Expr(ExprKind::Identifier), name(std::move(n)) {}

BinaryExpr::BinaryExpr(std::string o, ExprPtr l, ExprPtr r)
    : Expr(ExprKind::Binary), op(std::move(o)), left(std::move(l)), right(std::move(r)) {
    // Reads the members, because l and r were moved from and are null by now. For a + b * c the
    // product has depth 2 and the sum 3.
    depth = 1 + std::max(depthOf(left), depthOf(right));
}

UnaryExpr::UnaryExpr(std::string o, ExprPtr e)
    : Expr(ExprKind::Unary), op(std::move(o)), operand(std::move(e)) {
    depth = 1 + depthOf(operand);
}

TernaryExpr::TernaryExpr(ExprPtr c, ExprPtr t, ExprPtr e)
    : Expr(ExprKind::Ternary),
      condition(std::move(c)),
      thenExpr(std::move(t)),
      elseExpr(std::move(e)) {
    depth = 1 + std::max({depthOf(condition), depthOf(thenExpr), depthOf(elseExpr)});
}

FunctionCallExpr::FunctionCallExpr(std::string n, ExprList a)
    : Expr(ExprKind::FunctionCall), name(std::move(n)), args(std::move(a)) {
    depth = 1 + depthOf(args);
}

ConstructorCallExpr::ConstructorCallExpr(const Type& t, ExprList a)
    : Expr(ExprKind::ConstructorCall), constructedType(t), args(std::move(a)) {
    // A constructor's result type is the type it names.
    type = t;
    depth = 1 + depthOf(args);
}

MemberAccessExpr::MemberAccessExpr(ExprPtr o, std::string m)
    : Expr(ExprKind::MemberAccess), object(std::move(o)), member(std::move(m)) {
    depth = 1 + depthOf(object);
}

ArrayAccessExpr::ArrayAccessExpr(ExprPtr a, ExprPtr i)
    : Expr(ExprKind::ArrayAccess), array(std::move(a)), index(std::move(i)) {
    depth = 1 + std::max(depthOf(array), depthOf(index));
}

CastExpr::CastExpr(const Type& t, ExprPtr e)
    : Expr(ExprKind::Cast), targetType(t), operand(std::move(e)) {
    type = t;
    depth = 1 + depthOf(operand);
}

PostfixUnaryExpr::PostfixUnaryExpr(std::string o, ExprPtr e)
    : Expr(ExprKind::PostfixUnary), op(std::move(o)), operand(std::move(e)) {
    depth = 1 + depthOf(operand);
}

}  // namespace visualizer::hlsl
