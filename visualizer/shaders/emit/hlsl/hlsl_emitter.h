#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/frontend/stmt.h"
#include "visualizer/shaders/frontend/tree_walkers.h"
#include "visualizer/shaders/frontend/type.h"

namespace visualizer::hlsl {

// Writes one preset shader (warp or composite) as one Direct3D HLSL text with
// both stages: the constant buffer at b0, textures from t0, samplers from s0,
// the vertex structs, the Direct3D 9 parity library, the preset's helper
// functions, the vertex function and the pixel function.
//
// One emitter serves one translation on one thread; emit() resets its per-run
// state, so an emitter may be reused for several shaders in turn. Emitters share
// only constant tables, built once.
class HLSLEmitter {
public:
    std::string emit(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, float iterationScale);

    // Fixed sections and the frame.
    static const std::string& preambleText();
    static const std::string& uniformBufferText();
    std::string emitTextureAndSamplerDeclarations() const;
    std::string emitVertexStructs() const;
    std::string emitVertexFunction() const;
    static const std::string& functionLibraryText();
    std::string emitStaticGlobals(const Program& program);
    std::string emitPixelFunction(const Program& program);
    static std::unordered_set<std::string> scanHelpersWithForLoops(const Program& program);
    void scanForLoopsCallingHelpers(const StmtList& statements,
                                    const std::unordered_set<std::string>& helpers);

    // Built-in variables.
    std::string emitBuiltinVariables();
    void emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                     const Type& type);

    // Helper functions.
    std::string emitHelperFunctions(const Program& program);
    std::string emitHelperForwardDecl(const FunctionDef& function);
    std::string emitHelperFunctionDef(const FunctionDef& function,
                                      const std::vector<const Stmt*>& topLevelStatements);
    static void collectAllVarDecls(const Stmt& stmt,
                                   std::vector<std::pair<std::string, Type>>& list);
    static void expandBuiltinDependencies(std::unordered_set<std::string>& used);
    std::string emitHelperBuiltinVars(const std::unordered_set<std::string>& used) const;
    void registerHelperBuiltinNames();

    // Statements.
    std::string emitStmtFlat(const Stmt* stmt, int indent);
    std::string hoistVarDecls(const StmtList& statements);
    std::string emitStmt(const Stmt* stmt, int indent);
    std::string emitBlock(const BlockStmt& block, int indent);
    std::string emitVarDecl(const VarDeclStmt& decl, int indent);
    std::string emitAssignment(const AssignmentStmt& assignment, int indent);
    std::string emitIf(const IfStmt& stmt, int indent);
    std::string emitFor(const ForStmt& stmt, int indent);
    std::string emitWhile(const WhileStmt& stmt, int indent);
    std::string emitDoWhile(const DoWhileStmt& stmt, int indent);
    std::string emitReturn(const ReturnStmt& stmt, int indent);
    // sincos(a, s, c) as a statement: HLSL's own, its arguments as written.
    std::string emitSinCos(const FunctionCallExpr& call, int indent);
    std::string emitCondition(const Expr* expr);
    static bool isNonZeroLiteral(const Expr* expr);
    std::string tryScaleLoopBound(const Expr* condition);
    void scanStmtWidest(const Stmt* stmt, std::unordered_map<std::string, int>& widest) const;
    static void scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widest);

    // Expressions and conversions.
    std::string emitExpr(const Expr* expr);
    std::string emitLiteral(const LiteralExpr& literal) const;
    std::string emitIdentifier(const IdentifierExpr& identifier) const;
    std::string emitBinary(const BinaryExpr& binary);
    std::string emitUnary(const UnaryExpr& unary);
    std::string emitTernary(const TernaryExpr& ternary);
    std::string emitConstructorCall(const ConstructorCallExpr& constructor);
    std::string emitMatrixConstructor(const ConstructorCallExpr& constructor);
    std::string emitMemberAccess(const MemberAccessExpr& access);
    std::string emitArrayAccess(const ArrayAccessExpr& access);
    std::string emitCast(const CastExpr& cast);
    std::string emitWithConversion(const Expr* expr, const Type& target);
    static std::string emitTypeConversion(const std::string& text, const Type& from,
                                          const Type& to);
    // typeName(x, x, ...) for a text that is cheap to repeat; a cast, which
    // evaluates it once, for anything else.
    static std::string emitVectorSplat(const std::string& typeName, int count,
                                       const std::string& scalar);
    int resolveExprWidth(const Expr* expr) const;

    // Calls and intrinsics.
    std::string emitFunctionCall(const FunctionCallExpr& call);
    std::string emitLerpCall(const FunctionCallExpr& call);
    std::string emitPowCall(const FunctionCallExpr& call);
    std::string emitSqrtCall(const FunctionCallExpr& call);
    std::string emitNormalizeCall(const FunctionCallExpr& call);

    // Texture sampling.
    std::string mapSamplerToTexture(const std::string& samplerName) const;
    std::string emitTextureName(const Expr* samplerArgument);
    static std::string selectSampler(const std::string& samplerName,
                                     const std::string& textureName);
    std::string emitTextureSample2D(const FunctionCallExpr& call);
    std::string emitTextureSample3D(const FunctionCallExpr& call);
    std::string emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level);

    // Names and types.
    static bool isHLSLBuiltin(const std::string& name);
    static std::string emitTypeName(const Type& type);

    // The tree walkers every emitter shares, under this class's name.
    static bool containsForLoop(const Stmt* stmt) { return walkers::containsForLoop(stmt); }
    static void collectCallNamesInStmt(const Stmt* stmt, std::unordered_set<std::string>& names) {
        walkers::collectCallNamesInStmt(stmt, names);
    }
    static void collectCallNames(const Expr* expr, std::unordered_set<std::string>& names) {
        walkers::collectCallNames(expr, names);
    }
    static void collectUsedIdentifiers(const Stmt& stmt, std::unordered_set<std::string>& names) {
        walkers::collectUsedIdentifiers(stmt, names);
    }
    static void collectUsedIdentifiers(const Expr* expr, std::unordered_set<std::string>& names) {
        walkers::collectUsedIdentifiers(expr, names);
    }

    // Per-run state, read by tests.
    bool isWarp = false;
    std::vector<std::string> extraTextures;
    std::unordered_set<std::string> helperNames;
    Type currentReturnType{BaseType::Unknown, 1};
    std::unordered_set<std::string> topLevelVarNames;
    std::unordered_set<std::string> shadowedBuiltins;
    std::unordered_set<std::string> selfInitNames;
    std::unordered_map<std::string, Type> declaredVars;
    std::unordered_map<std::string, int> declaredWidths;
    std::unordered_map<std::string, std::vector<Type>> helperParamTypes;
    std::unordered_map<std::string, Type> helperReturnTypes;
    std::unordered_set<std::string> suppressedDecls;
    std::unordered_map<std::string, std::string> emittedNames;
    std::unordered_set<std::string> overloadedHelpers;
    std::vector<std::pair<std::string, Type>> globalVars;
    float iterationScale = 1.0f;
    int loopDepth = 0;
    std::unordered_set<std::string> helpersCalledInLoops;

private:
    // The name a declaration writes: "_md_" + name for an intrinsic name that
    // is no helper (recorded in emittedNames), else the name.
    std::string declaredName(const std::string& name);
    std::string writtenName(const std::string& name) const;
    // The declared type of a name, else the parser's type.
    Type knownTypeOf(const Expr* expr) const;
    std::string emitDeclInitialiser(const VarDeclStmt& decl, const Type& target);
};

}  // namespace visualizer::hlsl
