#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visualizer/shaders/frontend/type.h"

namespace visualizer::hlsl {

enum class ExprKind : int32_t {
    Literal = 0,
    Identifier = 1,
    Binary = 2,
    Unary = 3,
    Ternary = 4,
    FunctionCall = 5,
    ConstructorCall = 6,
    MemberAccess = 7,
    ArrayAccess = 8,
    Cast = 9,
    PostfixUnary = 10,
};

// Consumers switch on `kind` and cast to the class it names; the tree is
// built by one parser on one thread and read-only afterwards.
struct Expr {
    explicit Expr(ExprKind k) : kind(k) {}
    virtual ~Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    ExprKind kind;
    Type type;
    // Nodes on the longest path from here down to a leaf (a leaf is 1). The parser
    // bounds it, so that recursive consumers of the tree cannot run out of stack.
    int32_t depth = 1;
};

using ExprPtr = std::unique_ptr<Expr>;
using ExprList = std::vector<ExprPtr>;

struct LiteralExpr : Expr {
    LiteralExpr(std::string value, const Type& type);
    std::string value;
};

struct IdentifierExpr : Expr {
    explicit IdentifierExpr(std::string name);
    std::string name;
};

struct BinaryExpr : Expr {
    BinaryExpr(std::string op, ExprPtr left, ExprPtr right);
    std::string op;
    ExprPtr left;
    ExprPtr right;
};

struct UnaryExpr : Expr {
    UnaryExpr(std::string op, ExprPtr operand);
    std::string op;
    ExprPtr operand;
};

struct TernaryExpr : Expr {
    TernaryExpr(ExprPtr condition, ExprPtr thenExpr, ExprPtr elseExpr);
    ExprPtr condition;
    ExprPtr thenExpr;
    ExprPtr elseExpr;
};

struct FunctionCallExpr : Expr {
    FunctionCallExpr(std::string name, ExprList args);
    std::string name;
    ExprList args;
};

struct ConstructorCallExpr : Expr {
    ConstructorCallExpr(const Type& constructedType, ExprList args);
    Type constructedType;
    ExprList args;
};

struct MemberAccessExpr : Expr {
    MemberAccessExpr(ExprPtr object, std::string member);
    ExprPtr object;
    std::string member;
};

struct ArrayAccessExpr : Expr {
    ArrayAccessExpr(ExprPtr array, ExprPtr index);
    ExprPtr array;
    ExprPtr index;
};

struct CastExpr : Expr {
    CastExpr(const Type& targetType, ExprPtr operand);
    Type targetType;
    ExprPtr operand;
};

struct PostfixUnaryExpr : Expr {
    PostfixUnaryExpr(std::string op, ExprPtr operand);
    std::string op;
    ExprPtr operand;
};

}  // namespace visualizer::hlsl
