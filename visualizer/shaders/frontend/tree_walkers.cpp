#include "visualizer/shaders/frontend/tree_walkers.h"

#include "visualizer/shaders/frontend/tree_children.h"

namespace visualizer::hlsl::walkers {

namespace {

// Whether a statement of the tree satisfies `match`; the statements under a matching one
// are not looked at, nor those of a for loop that does not match.
template <class Match>
bool containsStatement(const Stmt* stmt, const Match& match) {
    if (stmt == nullptr) return false;
    if (match(stmt->kind)) return true;
    if (stmt->kind == StmtKind::For) return false;
    bool found = false;
    tree::forEachChild(
        stmt, [](const Expr*) {},
        [&](const Stmt* s) { found = found || containsStatement(s, match); });
    return found;
}

// Every expression of a statement tree, handed to `onExpr`.
template <class OnExpr>
void forEachExpression(const Stmt* stmt, const OnExpr& onExpr) {
    tree::forEachChild(stmt, onExpr, [&onExpr](const Stmt* s) { forEachExpression(s, onExpr); });
}

// The expression walks differ only in what a leaf adds, so one traversal serves both.
template <typename OnCall, typename OnIdentifier>
void walkExpr(const Expr* expr, OnCall& onCall, OnIdentifier& onIdentifier) {
    if (expr == nullptr) return;
    if (expr->kind == ExprKind::Identifier)
        onIdentifier(static_cast<const IdentifierExpr*>(expr)->name);
    else if (expr->kind == ExprKind::FunctionCall)
        onCall(static_cast<const FunctionCallExpr*>(expr)->name);
    tree::forEachChild(expr, [&](const Expr* child) { walkExpr(child, onCall, onIdentifier); });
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
    forEachExpression(stmt, [&names](const Expr* e) { collectCallNames(e, names); });
}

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
    forEachExpression(&stmt, [&names](const Expr* e) { collectUsedIdentifiers(e, names); });
}

}  // namespace visualizer::hlsl::walkers
