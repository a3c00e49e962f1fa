#pragma once

#include <string>
#include <vector>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/frontend/stmt.h"

// The walk from a node to the emitter's writer for its kind, the same in every
// target language: each emitter names its writers alike (emitLiteral,
// emitBinary, emitFor, ...) and calls these from its emitExpr, emitStmt,
// emitBlock and emitStmtFlat.
namespace visualizer::hlsl::dispatch {

template <class Emitter>
std::string expr(Emitter& e, const Expr* node) {
    if (node == nullptr) return "";
    switch (node->kind) {
        case ExprKind::Literal:
            return e.emitLiteral(*static_cast<const LiteralExpr*>(node));
        case ExprKind::Identifier:
            return e.emitIdentifier(*static_cast<const IdentifierExpr*>(node));
        case ExprKind::Binary:
            return e.emitBinary(*static_cast<const BinaryExpr*>(node));
        case ExprKind::Unary:
            return e.emitUnary(*static_cast<const UnaryExpr*>(node));
        case ExprKind::Ternary:
            return e.emitTernary(*static_cast<const TernaryExpr*>(node));
        case ExprKind::FunctionCall:
            return e.emitFunctionCall(*static_cast<const FunctionCallExpr*>(node));
        case ExprKind::ConstructorCall:
            return e.emitConstructorCall(*static_cast<const ConstructorCallExpr*>(node));
        case ExprKind::MemberAccess:
            return e.emitMemberAccess(*static_cast<const MemberAccessExpr*>(node));
        case ExprKind::ArrayAccess:
            return e.emitArrayAccess(*static_cast<const ArrayAccessExpr*>(node));
        case ExprKind::Cast:
            return e.emitCast(*static_cast<const CastExpr*>(node));
        case ExprKind::PostfixUnary: {
            const auto* p = static_cast<const PostfixUnaryExpr*>(node);
            return e.emitExpr(p->operand.get()) + p->op;
        }
    }
    return "/* unknown expr */";
}

// `discard` is the language's statement that drops the fragment, with its ";".
template <class Emitter>
std::string stmt(Emitter& e, const Stmt* node, int level, const char* discard) {
    if (node == nullptr) return "";
    switch (node->kind) {
        case StmtKind::Block:
            return e.emitBlock(*static_cast<const BlockStmt*>(node), level);
        case StmtKind::VarDecl:
            return e.emitVarDecl(*static_cast<const VarDeclStmt*>(node), level);
        case StmtKind::ExprStmt: {
            const Expr* x = static_cast<const ExprStmtNode*>(node)->expr.get();
            if (x != nullptr && x->kind == ExprKind::FunctionCall) {
                const auto* call = static_cast<const FunctionCallExpr*>(x);
                if (call->name == "sincos" && call->args.size() == 3)
                    return e.emitSinCos(*call, level);
            }
            return rules::indent(level) + e.emitExpr(x) + ";\n";
        }
        case StmtKind::Assignment:
            return e.emitAssignment(*static_cast<const AssignmentStmt*>(node), level);
        case StmtKind::If:
            return e.emitIf(*static_cast<const IfStmt*>(node), level);
        case StmtKind::For:
            return e.emitFor(*static_cast<const ForStmt*>(node), level);
        case StmtKind::While:
            return e.emitWhile(*static_cast<const WhileStmt*>(node), level);
        case StmtKind::DoWhile:
            return e.emitDoWhile(*static_cast<const DoWhileStmt*>(node), level);
        case StmtKind::Return:
            return e.emitReturn(*static_cast<const ReturnStmt*>(node), level);
        case StmtKind::Break:
            return rules::indent(level) + "break;\n";
        case StmtKind::Continue:
            return rules::indent(level) + "continue;\n";
        case StmtKind::Discard:
            return rules::indent(level) + discard + "\n";
        default:
            return "";
    }
}

template <class Emitter>
std::string block(Emitter& e, const BlockStmt& node, int level) {
    std::string out = rules::indent(level) + "{\n";
    for (const auto& s : node.statements) out += e.emitStmt(s.get(), level + 1);
    return out + rules::indent(level) + "}\n";
}

// A block's statements at the block's own level, without braces, nested blocks
// flattened too; any other statement as it is.
template <class Emitter>
std::string flat(Emitter& e, const Stmt* node, int level) {
    if (node == nullptr) return "";
    if (node->kind != StmtKind::Block) return e.emitStmt(node, level);
    std::string out;
    for (const auto& s : static_cast<const BlockStmt*>(node)->statements)
        out += flat(e, s.get(), level);
    return out;
}

// A helper call's arguments, each converted to its parameter's type; as
// written for a helper defined twice or beyond its parameters. Comma-separated.
template <class Emitter>
std::string helperArguments(Emitter& e, const FunctionCallExpr& call) {
    const std::vector<Type>* params = nullptr;
    if (e.overloadedHelpers.count(call.name) == 0) {
        const auto it = e.helperParamTypes.find(call.name);
        if (it != e.helperParamTypes.end()) params = &it->second;
    }
    std::string out;
    for (size_t k = 0; k < call.args.size(); ++k) {
        if (k != 0) out += ", ";
        const Expr* a = call.args[k].get();
        out += params != nullptr && k < params->size() ? e.emitWithConversion(a, (*params)[k])
                                                       : e.emitExpr(a);
    }
    return out;
}

// The statements of the main function after its built-ins: the top-level
// statements, then the body's hoisted declarations and statements (function
// definitions are written at file scope).
template <class Emitter>
std::string programStatements(Emitter& e, const Program& program) {
    std::string out;
    for (const auto& d : program.decls)
        if (d->kind != StmtKind::FunctionDef) out += e.emitStmtFlat(d.get(), 1);
    if (program.body) {
        out += e.hoistVarDecls(program.body->statements);
        out += "\n    // Shader body\n";
        for (const auto& s : program.body->statements)
            if (s->kind != StmtKind::FunctionDef) out += e.emitStmtFlat(s.get(), 1);
    }
    return out;
}

}  // namespace visualizer::hlsl::dispatch
