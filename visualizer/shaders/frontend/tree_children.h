#pragma once

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/stmt.h"

// The direct children of a syntax tree's nodes, in source order, so that a pass over the tree
// writes only what it does at the kinds it cares about and hands the rest on. Children that
// may be absent (an if without else, a bare return, a for without a step) are handed on as
// null; a visitor that does not want them returns early. Pure functions of the read-only tree.
namespace visualizer::hlsl::tree {

// Calls `visit(child)` for the direct child expressions of `expr` while it returns true;
// whether every call did (true for a leaf or a null `expr`).
template <class Visit>
bool everyChild(const Expr* expr, Visit&& visit) {
    if (expr == nullptr) return true;
    switch (expr->kind) {
        case ExprKind::Literal:
        case ExprKind::Identifier:
            return true;
        case ExprKind::Binary: {
            const auto* b = static_cast<const BinaryExpr*>(expr);
            return visit(b->left.get()) && visit(b->right.get());
        }
        case ExprKind::Unary:
            return visit(static_cast<const UnaryExpr*>(expr)->operand.get());
        case ExprKind::PostfixUnary:
            return visit(static_cast<const PostfixUnaryExpr*>(expr)->operand.get());
        case ExprKind::Ternary: {
            const auto* t = static_cast<const TernaryExpr*>(expr);
            return visit(t->condition.get()) && visit(t->thenExpr.get()) &&
                   visit(t->elseExpr.get());
        }
        case ExprKind::FunctionCall:
            for (const auto& a : static_cast<const FunctionCallExpr*>(expr)->args)
                if (!visit(a.get())) return false;
            return true;
        case ExprKind::ConstructorCall:
            for (const auto& a : static_cast<const ConstructorCallExpr*>(expr)->args)
                if (!visit(a.get())) return false;
            return true;
        case ExprKind::MemberAccess:
            return visit(static_cast<const MemberAccessExpr*>(expr)->object.get());
        case ExprKind::ArrayAccess: {
            const auto* a = static_cast<const ArrayAccessExpr*>(expr);
            return visit(a->array.get()) && visit(a->index.get());
        }
        case ExprKind::Cast:
            return visit(static_cast<const CastExpr*>(expr)->operand.get());
    }
    return true;
}

// Calls `visit(child)` for every direct child expression of `expr`.
template <class Visit>
void forEachChild(const Expr* expr, Visit&& visit) {
    everyChild(expr, [&visit](const Expr* child) {
        visit(child);
        return true;
    });
}

// Calls `onExpr` for the direct child expressions of `stmt` and `onStmt` for its direct child
// statements, in source order: a block's statements, a declaration's initialiser, an
// assignment's target then value, a condition then the branches or the body, a for loop's
// initialiser, condition, step and body, a returned value. A function definition's body and
// a structure's fields are declarations of their own and are not entered.
template <class OnExpr, class OnStmt>
void forEachChild(const Stmt* stmt, OnExpr&& onExpr, OnStmt&& onStmt) {
    if (stmt == nullptr) return;
    switch (stmt->kind) {
        case StmtKind::Block:
            for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements) onStmt(s.get());
            return;
        case StmtKind::VarDecl:
            onExpr(static_cast<const VarDeclStmt*>(stmt)->init.get());
            return;
        case StmtKind::ExprStmt:
            onExpr(static_cast<const ExprStmtNode*>(stmt)->expr.get());
            return;
        case StmtKind::Assignment: {
            const auto* a = static_cast<const AssignmentStmt*>(stmt);
            onExpr(a->target.get());
            onExpr(a->value.get());
            return;
        }
        case StmtKind::If: {
            const auto* i = static_cast<const IfStmt*>(stmt);
            onExpr(i->condition.get());
            onStmt(i->thenBranch.get());
            onStmt(i->elseBranch.get());
            return;
        }
        case StmtKind::For: {
            const auto* f = static_cast<const ForStmt*>(stmt);
            onStmt(f->init.get());
            onExpr(f->condition.get());
            onExpr(f->increment.get());
            onStmt(f->body.get());
            return;
        }
        case StmtKind::While: {
            const auto* w = static_cast<const WhileStmt*>(stmt);
            onExpr(w->condition.get());
            onStmt(w->body.get());
            return;
        }
        case StmtKind::DoWhile: {
            const auto* w = static_cast<const DoWhileStmt*>(stmt);
            onExpr(w->condition.get());
            onStmt(w->body.get());
            return;
        }
        case StmtKind::Return:
            onExpr(static_cast<const ReturnStmt*>(stmt)->value.get());
            return;
        default:
            return;
    }
}

}  // namespace visualizer::hlsl::tree
