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

// Writes one preset shader (warp or composite) as a GLSL fragment stage, in the
// desktop flavour (#version 430 core, the uniform block as a std430 storage buffer
// with explicit offsets) or the GLES flavour (#version 300 es, no bindings).
//
// One emitter serves one translation on one thread; emit() resets its per-run
// state, so an emitter may be reused for several shaders in turn. Emitters share
// only the constant set of reserved names, built once.
class GLSLEmitter {
public:
    // Extra textures take the units from 9 upwards, stepping over the previous
    // frame's unit 20; units 0 to 31 exist, so at most this many fit.
    static constexpr int kFirstExtraTextureBinding = 9;
    static constexpr int kPrevFrameBinding = 20;
    static constexpr size_t kMaxExtraTextures = 22;
    // The texture unit of the index-th extra texture (0-based).
    static int extraTextureBinding(size_t index);

    std::string emit(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, bool halfPrecision,
                     float iterationScale, bool usesGLES, bool linksVaryingsByName);

    // Fixed head of the shader.
    std::string emitPreamble() const;
    std::string emitUniforms() const;
    std::string emitSamplerDeclarations() const;
    std::string emitVaryingInputs() const;
    static const std::string& precompStructText();
    static const std::string& helperLibraryText();

    std::string emitMainFunction(const Program& program);

    // Built-in variables.
    std::string emitBuiltinVariables();
    void emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                     const Type& type);
    std::string emitHelperBuiltinVars(const std::unordered_set<std::string>& usedNames) const;
    static void expandBuiltinDependencies(std::unordered_set<std::string>& usedNames);
    void registerHelperBuiltinNames();

    // Helper functions and hoisting.
    std::string emitHelperFunctions(const Program& program);
    std::string emitHelperForwardDecl(const FunctionDef& function);
    std::string emitHelperFunctionDef(const FunctionDef& function,
                                      const std::vector<const Stmt*>& topLevelDecls);
    std::string hoistVarDecls(const StmtList& statements);
    static void collectAllVarDecls(const Stmt* stmt,
                                   std::vector<std::pair<std::string, Type>>& list);
    std::string emitStmtFlat(const Stmt* stmt, int level);
    static std::unordered_set<std::string> scanHelpersWithForLoops(const Program& program);
    void scanForLoopsCallingHelpers(const StmtList& statements,
                                    const std::unordered_set<std::string>& helpers);

    // Statements.
    std::string emitStmt(const Stmt* stmt, int level);
    std::string emitBlock(const BlockStmt& block, int level);
    std::string emitVarDecl(const VarDeclStmt& decl, int level);
    std::string emitAssignment(const AssignmentStmt& assignment, int level);
    std::string emitIf(const IfStmt& stmt, int level);
    std::string emitFor(const ForStmt& stmt, int level);
    std::string emitWhile(const WhileStmt& stmt, int level);
    std::string emitDoWhile(const DoWhileStmt& stmt, int level);
    std::string emitReturn(const ReturnStmt& stmt, int level);
    std::string tryScaleLoopBound(const Expr& condition);
    std::string emitSinCos(const FunctionCallExpr& call, int level);
    // A nested statement: a block at the owner's level, anything else one deeper.
    std::string emitBody(const Stmt* body, int level);

    // Expressions, conversions and widths.
    std::string emitExpr(const Expr* expr);
    std::string emitWithConversion(const Expr* expr, const Type& type);
    std::string emitTypeConversion(const std::string& text, const Type& from, const Type& to) const;
    int resolveExprWidth(const Expr* expr) const;
    static bool isLiteralConstant(const Expr* expr);
    std::string emitLiteral(const LiteralExpr& literal) const;
    std::string emitIdentifier(const IdentifierExpr& identifier) const;
    std::string emitBinary(const BinaryExpr& binary);
    std::string emitUnary(const UnaryExpr& unary);
    std::string emitTernary(const TernaryExpr& ternary);
    void scanStmtWidest(const Stmt* stmt, std::unordered_map<std::string, int>& widthMap) const;
    void scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widthMap) const;

    // Calls and intrinsics.
    std::string emitFunctionCall(const FunctionCallExpr& call);
    std::string emitMixCall(const FunctionCallExpr& call);
    std::string emitPowCall(const FunctionCallExpr& call);
    std::string emitSqrtCall(const FunctionCallExpr& call);
    std::string emitNormalizeCall(const FunctionCallExpr& call);
    std::string emitCondition(const Expr* expr);
    static bool isNonZeroLiteral(const Expr* expr);
    std::string emitCast(const CastExpr& cast);
    std::string emitMemberAccess(const MemberAccessExpr& access);
    std::string emitArrayAccess(const ArrayAccessExpr& access);

    // Texture sampling.
    std::string mapSamplerToUniform(const std::string& name) const;
    std::string emitTextureName(const Expr* expr);
    static bool isPointSampler(const std::string& name);
    std::string emitTextureSample2D(const FunctionCallExpr& call);
    std::string emitTextureSample3D(const FunctionCallExpr& call);
    static std::string emitPointSample2D(const std::string& texture, const std::string& coordinate,
                                         bool clamped);
    static std::string applyMainSampleTexelOffset(const std::string& coordinate);

    // Constructors.
    std::string emitConstructorCall(const ConstructorCallExpr& constructor);
    std::string emitMatrixConstructor(const ConstructorCallExpr& constructor);

    // Names and types.
    static bool isGLSLBuiltin(const std::string& name);
    static std::string emitTypeName(const Type& type);
    static std::string emitTypeDefault(const Type& type);
    static std::string fp(int width, int rows);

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
    std::unordered_set<std::string> builtinsInInitializer;
    std::unordered_map<std::string, Type> varTypes;
    std::unordered_map<std::string, int> widenedDeclWidths;
    std::unordered_map<std::string, std::vector<Type>> helperParamTypes;
    std::unordered_map<std::string, Type> helperReturnTypes;
    std::unordered_set<std::string> helperLocalNames;
    std::unordered_map<std::string, std::string> renames;
    std::unordered_set<std::string> overloadedHelpers;
    std::vector<std::pair<std::string, Type>> globalVars;
    bool halfPrecision = false;
    bool usesGLES = false;
    bool linksVaryingsByName = false;
    float iterationScale = 1.0f;
    int loopDepth = 0;
    std::unordered_set<std::string> helpersCalledFromLoops;

private:
    std::string declaredName(const std::string& name);
    Type knownTypeOf(const Expr* expr) const;
};

}  // namespace visualizer::hlsl
