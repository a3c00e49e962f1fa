#pragma once

#include <string>
#include <unordered_set>

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/stmt.h"

// Read-only walks over a syntax tree that every emitter needs before it
// writes helper functions; each emitter exposes them under its own class.
// Results are added to a caller-owned set and never removed, so one set can
// gather several walks.
namespace visualizer::hlsl::walkers {

// Whether the statement tree holds a for loop; expressions and nested
// function definitions are not entered.
bool containsForLoop(const Stmt* stmt);

// Whether the statement tree holds a loop of any kind, under the same rules.
bool containsLoop(const Stmt* stmt);

// Names of the functions called (type constructors are no calls).
void collectCallNamesInStmt(const Stmt* stmt, std::unordered_set<std::string>& names);
void collectCallNames(const Expr* expr, std::unordered_set<std::string>& names);

// Identifiers read or assigned; declared names, called names and member
// names are not reported, and scopes are not tracked.
void collectUsedIdentifiers(const Stmt& stmt, std::unordered_set<std::string>& names);
void collectUsedIdentifiers(const Expr* expr, std::unordered_set<std::string>& names);

}  // namespace visualizer::hlsl::walkers
