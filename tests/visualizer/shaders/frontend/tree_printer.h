#pragma once

#include <string>

#include "visualizer/shaders/frontend/program.h"

// Test-only views of a syntax tree: shader text that parses back to the same
// tree, and a canonical dump (every node, field and type) to compare trees.
namespace visualizer::hlsl::testing {

struct PrintedProgram {
    std::string helpers;
    std::string body;
};

PrintedProgram printProgram(const Program& program);
std::string printExpr(const Expr& expr);

std::string dumpProgram(const Program& program);
std::string dumpExpr(const Expr* expr);
std::string dumpStmt(const Stmt* stmt, int indent = 0);
std::string dumpType(const Type& type);

}  // namespace visualizer::hlsl::testing
