/*
 * Defines the statement half of the syntax tree. A node derives from Stmt, owns its child
 * statements and expressions through unique_ptr, and carries a StmtKind naming its concrete
 * struct. Passes such as tree::forEachChild switch on that kind and static_cast to the struct, so
 * kind and struct must agree. Destroying a root node frees the whole subtree below it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/type.h"

namespace visualizer::hlsl {

// A new kind with children also needs a case in tree::forEachChild: its default branch visits
// nothing, so the walks would silently pass over those children.
enum class StmtKind : int32_t {
    Block = 0,
    VarDecl = 1,
    ExprStmt = 2,
    Assignment = 3,
    If = 4,
    For = 5,
    While = 6,
    DoWhile = 7,
    Return = 8,
    Break = 9,
    Continue = 10,
    Discard = 11,
    FunctionDef = 12,
    StructDef = 13,
    Empty = 14,
};

struct Stmt {
    explicit Stmt(StmtKind k) : kind(k) {}
    // Nodes are deleted through StmtPtr, that is as plain Stmt; without a virtual destructor that
    // would be undefined behaviour and the derived members could leak.
    virtual ~Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Tree walks cast on this value alone, with no runtime check, so it must not be changed after
    // construction.
    StmtKind kind;
};

using StmtPtr = std::unique_ptr<Stmt>;
using StmtList = std::vector<StmtPtr>;

// Also stands for comma-separated declarators or assignments written as one
// statement; those share the enclosing scope.
struct BlockStmt : Stmt {
    BlockStmt() : Stmt(StmtKind::Block) {}
    explicit BlockStmt(StmtList statements);
    StmtList statements;
};

struct VarDeclStmt : Stmt {
    VarDeclStmt(const Type& type, std::string name, ExprPtr init);
    Type type;
    std::string name;
    ExprPtr init;  // may be absent
};

struct ExprStmtNode : Stmt {
    explicit ExprStmtNode(ExprPtr expr);
    ExprPtr expr;
};

struct AssignmentStmt : Stmt {
    AssignmentStmt(ExprPtr target, std::string op, ExprPtr value);
    ExprPtr target;
    std::string op;
    ExprPtr value;
};

struct IfStmt : Stmt {
    IfStmt(ExprPtr condition, StmtPtr thenBranch, StmtPtr elseBranch);
    ExprPtr condition;
    StmtPtr thenBranch;
    StmtPtr elseBranch;  // may be absent
};

struct ForStmt : Stmt {
    ForStmt(StmtPtr init, ExprPtr condition, ExprPtr increment, StmtPtr body);
    // A statement rather than an expression, so that it can hold a declaration, or a BlockStmt
    // when several declarators are written.
    StmtPtr init;       // may be absent
    ExprPtr condition;  // may be absent
    ExprPtr increment;  // may be absent
    StmtPtr body;
};

struct WhileStmt : Stmt {
    WhileStmt(ExprPtr condition, StmtPtr body);
    ExprPtr condition;
    StmtPtr body;
};

// The body runs before the condition is first tested, yet tree::forEachChild visits the condition
// first, as for WhileStmt.
struct DoWhileStmt : Stmt {
    DoWhileStmt(ExprPtr condition, StmtPtr body);
    ExprPtr condition;
    StmtPtr body;
};

struct ReturnStmt : Stmt {
    explicit ReturnStmt(ExprPtr value);
    ExprPtr value;  // absent for a bare return
};

struct BreakStmt : Stmt {
    BreakStmt() : Stmt(StmtKind::Break) {}
};

struct ContinueStmt : Stmt {
    ContinueStmt() : Stmt(StmtKind::Continue) {}
};

struct DiscardStmt : Stmt {
    DiscardStmt() : Stmt(StmtKind::Discard) {}
};

struct FunctionParam {
    Type type;
    std::string name;  // empty when written without a name
    bool isOut = false;
    bool isInOut = false;
};

// tree::forEachChild does not enter this node; a pass that wants the function's statements has to
// start again from body.
struct FunctionDef : Stmt {
    FunctionDef(const Type& returnType, std::string name, std::vector<FunctionParam> params,
                std::unique_ptr<BlockStmt> body);
    Type returnType;
    std::string name;
    std::vector<FunctionParam> params;
    std::unique_ptr<BlockStmt> body;
};

struct StructField {
    Type type;
    std::string name;
};

struct StructDef : Stmt {
    StructDef(std::string name, std::vector<StructField> fields);
    std::string name;
    std::vector<StructField> fields;
};

struct EmptyStmt : Stmt {
    EmptyStmt() : Stmt(StmtKind::Empty) {}
};

}  // namespace visualizer::hlsl
