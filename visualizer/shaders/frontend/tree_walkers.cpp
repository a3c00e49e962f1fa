#include "visualizer/shaders/frontend/tree_walkers.h"

namespace visualizer::hlsl::walkers {

namespace {

// Whether a statement of the tree satisfies `match`; the statements under a matching one
// are not looked at.
template <class Match>
bool containsStatement(const Stmt* stmt, const Match& match) {
    if (stmt == nullptr) return false;
    if (match(stmt->kind)) return true;
    switch (stmt->kind) {
        case StmtKind::Block:
            for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements) {
                if (containsStatement(s.get(), match)) return true;
            }
            return false;
        case StmtKind::If: {
            const auto* s = static_cast<const IfStmt*>(stmt);
            return containsStatement(s->thenBranch.get(), match) ||
                   containsStatement(s->elseBranch.get(), match);
        }
        case StmtKind::While:
            return containsStatement(static_cast<const WhileStmt*>(stmt)->body.get(), match);
        case StmtKind::DoWhile:
            return containsStatement(static_cast<const DoWhileStmt*>(stmt)->body.get(), match);
        default:
            return false;
    }
}

}  // namespace

bool containsForLoop(const Stmt* stmt) {
    return containsStatement(stmt, [](StmtKind k) { return k == StmtKind::For; });
}

bool containsLoop(const Stmt* stmt) {
    return containsStatement(stmt, [](StmtKind k) {
        return k == StmtKind::For || k == StmtKind::While || k == StmtKind::DoWhile;
    });
}

void collectCallNamesInStmt(const Stmt* stmt, std::unordered_set<std::string>& names) {
    if (stmt == nullptr) return;
    switch (stmt->kind) {
        case StmtKind::Block:
            for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements)
                collectCallNamesInStmt(s.get(), names);
            break;
        case StmtKind::VarDecl:
            collectCallNames(static_cast<const VarDeclStmt*>(stmt)->init.get(), names);
            break;
        case StmtKind::ExprStmt:
            collectCallNames(static_cast<const ExprStmtNode*>(stmt)->expr.get(), names);
            break;
        case StmtKind::Assignment: {
            const auto* s = static_cast<const AssignmentStmt*>(stmt);
            collectCallNames(s->target.get(), names);
            collectCallNames(s->value.get(), names);
            break;
        }
        case StmtKind::If: {
            const auto* s = static_cast<const IfStmt*>(stmt);
            collectCallNames(s->condition.get(), names);
            collectCallNamesInStmt(s->thenBranch.get(), names);
            collectCallNamesInStmt(s->elseBranch.get(), names);
            break;
        }
        case StmtKind::For: {
            const auto* s = static_cast<const ForStmt*>(stmt);
            collectCallNamesInStmt(s->init.get(), names);
            collectCallNames(s->condition.get(), names);
            collectCallNames(s->increment.get(), names);
            collectCallNamesInStmt(s->body.get(), names);
            break;
        }
        case StmtKind::While: {
            const auto* s = static_cast<const WhileStmt*>(stmt);
            collectCallNames(s->condition.get(), names);
            collectCallNamesInStmt(s->body.get(), names);
            break;
        }
        case StmtKind::DoWhile: {
            const auto* s = static_cast<const DoWhileStmt*>(stmt);
            collectCallNames(s->condition.get(), names);
            collectCallNamesInStmt(s->body.get(), names);
            break;
        }
        case StmtKind::Return:
            collectCallNames(static_cast<const ReturnStmt*>(stmt)->value.get(), names);
            break;
        default:
            break;
    }
}

namespace {

// The expression walks differ only in what a leaf adds, so one traversal serves both.
template <typename OnCall, typename OnIdentifier>
void walkExpr(const Expr* expr, OnCall& onCall, OnIdentifier& onIdentifier) {
    if (expr == nullptr) return;
    switch (expr->kind) {
        case ExprKind::Literal:
            break;
        case ExprKind::Identifier:
            onIdentifier(static_cast<const IdentifierExpr*>(expr)->name);
            break;
        case ExprKind::FunctionCall: {
            const auto* e = static_cast<const FunctionCallExpr*>(expr);
            onCall(e->name);
            for (const auto& a : e->args) walkExpr(a.get(), onCall, onIdentifier);
            break;
        }
        case ExprKind::ConstructorCall:
            for (const auto& a : static_cast<const ConstructorCallExpr*>(expr)->args) {
                walkExpr(a.get(), onCall, onIdentifier);
            }
            break;
        case ExprKind::Binary: {
            const auto* e = static_cast<const BinaryExpr*>(expr);
            walkExpr(e->left.get(), onCall, onIdentifier);
            walkExpr(e->right.get(), onCall, onIdentifier);
            break;
        }
        case ExprKind::Unary:
            walkExpr(static_cast<const UnaryExpr*>(expr)->operand.get(), onCall, onIdentifier);
            break;
        case ExprKind::PostfixUnary:
            walkExpr(static_cast<const PostfixUnaryExpr*>(expr)->operand.get(), onCall,
                     onIdentifier);
            break;
        case ExprKind::Cast:
            walkExpr(static_cast<const CastExpr*>(expr)->operand.get(), onCall, onIdentifier);
            break;
        case ExprKind::Ternary: {
            const auto* e = static_cast<const TernaryExpr*>(expr);
            walkExpr(e->condition.get(), onCall, onIdentifier);
            walkExpr(e->thenExpr.get(), onCall, onIdentifier);
            walkExpr(e->elseExpr.get(), onCall, onIdentifier);
            break;
        }
        case ExprKind::MemberAccess:
            walkExpr(static_cast<const MemberAccessExpr*>(expr)->object.get(), onCall,
                     onIdentifier);
            break;
        case ExprKind::ArrayAccess: {
            const auto* e = static_cast<const ArrayAccessExpr*>(expr);
            walkExpr(e->array.get(), onCall, onIdentifier);
            walkExpr(e->index.get(), onCall, onIdentifier);
            break;
        }
    }
}

void collectUsedIdentifiersIn(const Stmt* stmt, std::unordered_set<std::string>& names) {
    if (stmt != nullptr) collectUsedIdentifiers(*stmt, names);
}

}  // namespace

void collectCallNames(const Expr* expr, std::unordered_set<std::string>& names) {
    auto onCall = [&names](const std::string& n) { names.insert(n); };
    auto ignore = [](const std::string&) {};
    walkExpr(expr, onCall, ignore);
}

void collectUsedIdentifiers(const Expr* expr, std::unordered_set<std::string>& names) {
    auto ignore = [](const std::string&) {};
    auto onIdentifier = [&names](const std::string& n) { names.insert(n); };
    walkExpr(expr, ignore, onIdentifier);
}

void collectUsedIdentifiers(const Stmt& stmt, std::unordered_set<std::string>& names) {
    switch (stmt.kind) {
        case StmtKind::Block:
            for (const auto& s : static_cast<const BlockStmt&>(stmt).statements)
                collectUsedIdentifiersIn(s.get(), names);
            break;
        case StmtKind::VarDecl:
            collectUsedIdentifiers(static_cast<const VarDeclStmt&>(stmt).init.get(), names);
            break;
        case StmtKind::ExprStmt:
            collectUsedIdentifiers(static_cast<const ExprStmtNode&>(stmt).expr.get(), names);
            break;
        case StmtKind::Assignment: {
            const auto& s = static_cast<const AssignmentStmt&>(stmt);
            collectUsedIdentifiers(s.target.get(), names);
            collectUsedIdentifiers(s.value.get(), names);
            break;
        }
        case StmtKind::If: {
            const auto& s = static_cast<const IfStmt&>(stmt);
            collectUsedIdentifiers(s.condition.get(), names);
            collectUsedIdentifiersIn(s.thenBranch.get(), names);
            collectUsedIdentifiersIn(s.elseBranch.get(), names);
            break;
        }
        case StmtKind::For: {
            const auto& s = static_cast<const ForStmt&>(stmt);
            collectUsedIdentifiersIn(s.init.get(), names);
            collectUsedIdentifiers(s.condition.get(), names);
            collectUsedIdentifiers(s.increment.get(), names);
            collectUsedIdentifiersIn(s.body.get(), names);
            break;
        }
        case StmtKind::While: {
            const auto& s = static_cast<const WhileStmt&>(stmt);
            collectUsedIdentifiers(s.condition.get(), names);
            collectUsedIdentifiersIn(s.body.get(), names);
            break;
        }
        case StmtKind::DoWhile: {
            const auto& s = static_cast<const DoWhileStmt&>(stmt);
            collectUsedIdentifiers(s.condition.get(), names);
            collectUsedIdentifiersIn(s.body.get(), names);
            break;
        }
        case StmtKind::Return:
            collectUsedIdentifiers(static_cast<const ReturnStmt&>(stmt).value.get(), names);
            break;
        default:
            break;
    }
}

}  // namespace visualizer::hlsl::walkers
