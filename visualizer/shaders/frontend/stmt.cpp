/*
 * Builds the statement nodes: a constructor hands its fixed StmtKind to the Stmt base and takes
 * over the parts it is given. Child pointers, strings and lists arrive by value and are moved into
 * the members, so a node owns its subtree from construction on. No argument is checked, so an
 * absent child is simply stored as a null pointer and later passes over the tree have to expect
 * it.
 */
#include "visualizer/shaders/frontend/stmt.h"

namespace visualizer::hlsl {

BlockStmt::BlockStmt(StmtList s) : Stmt(StmtKind::Block), statements(std::move(s)) {}

VarDeclStmt::VarDeclStmt(const Type& t, std::string n, ExprPtr i)
    : Stmt(StmtKind::VarDecl), type(t), name(std::move(n)), init(std::move(i)) {}

ExprStmtNode::ExprStmtNode(ExprPtr e) : Stmt(StmtKind::ExprStmt), expr(std::move(e)) {}

AssignmentStmt::AssignmentStmt(ExprPtr t, std::string o, ExprPtr v)
    : Stmt(StmtKind::Assignment), target(std::move(t)), op(std::move(o)), value(std::move(v)) {}

IfStmt::IfStmt(ExprPtr c, StmtPtr t, StmtPtr e)
    : Stmt(StmtKind::If),
      condition(std::move(c)),
      thenBranch(std::move(t)),
      elseBranch(std::move(e)) {}

ForStmt::ForStmt(StmtPtr i, ExprPtr c, ExprPtr inc, StmtPtr b)
    : Stmt(StmtKind::For),
      init(std::move(i)),
      condition(std::move(c)),
      increment(std::move(inc)),
      body(std::move(b)) {}

WhileStmt::WhileStmt(ExprPtr c, StmtPtr b)
    : Stmt(StmtKind::While), condition(std::move(c)), body(std::move(b)) {}

DoWhileStmt::DoWhileStmt(ExprPtr c, StmtPtr b)
    : Stmt(StmtKind::DoWhile), condition(std::move(c)), body(std::move(b)) {}

ReturnStmt::ReturnStmt(ExprPtr v) : Stmt(StmtKind::Return), value(std::move(v)) {}

// The return type arrives by reference and is copied. The body has to be a BlockStmt, so code that
// emits a function can use its statement list without checking a kind first.
FunctionDef::FunctionDef(const Type& r, std::string n, std::vector<FunctionParam> p,
                         std::unique_ptr<BlockStmt> b)
    : Stmt(StmtKind::FunctionDef),
      returnType(r),
      name(std::move(n)),
      params(std::move(p)),
      body(std::move(b)) {}

StructDef::StructDef(std::string n, std::vector<StructField> f)
    : Stmt(StmtKind::StructDef), name(std::move(n)), fields(std::move(f)) {}

}  // namespace visualizer::hlsl
