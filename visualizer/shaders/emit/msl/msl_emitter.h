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

// Writes one preset shader (warp or composite) as a complete Metal Shading
// Language source: fixed declarations, the pass's vertex function, the Direct3D 9
// parity library, the preset's helper functions and one fragment function.
//
// One emitter serves one translation on one thread; emit() resets its per-run
// state, so an emitter may be reused for several shaders in turn. Emitters share
// only the constant set of reserved names, built once.
class MSLEmitter {
public:
    // Extra textures take the indices from 9 upwards, stepping over the previous
    // frame's index 20; Metal fragment functions have texture indices 0 to 30.
    static constexpr int kFirstExtraTextureBinding = 9;
    static constexpr int kPrevFrameBinding = 20;
    static constexpr size_t kMaxExtraTextures = 21;
    // The texture index of the index-th extra texture (0-based).
    static int extraTextureBinding(size_t index);

    std::string emit(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, bool halfPrecision,
                     float iterationScale, bool pointSampledMain);

    // Fixed head of the shader.
    std::string emitPreamble() const;
    static const std::string& uniformDeclarationText();
    std::string emitVertexFunction() const;
    std::string emitPrecompStruct() const;
    std::string emitLumFunction() const;
    // Single-evaluation forms of the guarded normalize and the signed square root,
    // for operands too costly (or too effectful) to write twice.
    std::string emitOnceHelpers() const;

    std::string emitFragmentFunction(const Program& program);

    // Built-in variables.
    std::string emitBuiltinVariables();
    void emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                     const Type& type);
    std::string emitHelperBuiltinVars(const std::unordered_set<std::string>& usedNames) const;
    std::string emitHelperExtraParamDecls(const std::unordered_set<std::string>& localNames) const;
    std::string emitHelperExtraArgs(const std::unordered_set<std::string>& localNames) const;
    static void expandBuiltinDependencies(std::unordered_set<std::string>& usedNames);
    void registerHelperBuiltinNames();

    // Helper functions and hoisting.
    std::string emitHelperFunctions(const Program& program);
    std::string emitHelperForwardDecl(const FunctionDef& function);
    // Return type, name and every parameter, up to the closing parenthesis.
    std::string emitHelperHeader(const FunctionDef& function);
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
    std::string emitMulCall(const FunctionCallExpr& call);
    std::string emitHelperCall(const FunctionCallExpr& call);
    static bool isCheapToRepeat(const Expr* expr);
    std::string emitSqrtCall(const FunctionCallExpr& call);
    std::string emitNormalizeCall(const FunctionCallExpr& call);
    static bool isNonZeroLiteral(const Expr* expr);
    std::string emitCast(const CastExpr& cast);
    std::string emitMemberAccess(const MemberAccessExpr& access);
    std::string emitArrayAccess(const ArrayAccessExpr& access);

    // Texture sampling.
    std::string mapSamplerToTexture(const std::string& name) const;
    std::string emitTextureName(const Expr* expr);
    static std::string selectSampler(const std::string& samplerName,
                                     const std::string& textureName);
    std::string castTexSample(const std::string& text) const;
    std::string emitTextureSample2D(const FunctionCallExpr& call);
    std::string emitTextureSample3D(const FunctionCallExpr& call);
    std::string applyMainSampleTexelOffset(const std::string& coordinate) const;
    // Whether main-texture lookups take the texel offset in this shader.
    bool mainTexelOffsetOn() const;
    // A lookup coordinate of `width` components; always single precision.
    std::string emitSampleCoordinate(const Expr* expr, int width);

    // Constructors.
    std::string emitConstructorCall(const ConstructorCallExpr& constructor);
    std::string emitMatrixConstructor(const ConstructorCallExpr& constructor);

    // Names and types.
    static bool isMSLBuiltin(const std::string& name);
    std::string emitTypeName(const Type& type) const;
    std::string fp(int width, int rows) const;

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
    std::unordered_set<std::string> globalVarNames;
    std::unordered_set<std::string> shadowedBuiltins;
    std::unordered_set<std::string> builtinRefsInInit;
    std::unordered_map<std::string, Type> declaredVars;
    std::unordered_map<std::string, int> widenedVars;
    std::unordered_map<std::string, std::vector<Type>> helperParamTypes;
    std::unordered_map<std::string, Type> helperReturnTypes;
    std::unordered_map<std::string, std::unordered_set<std::string>> helperLocalNames;
    std::unordered_map<std::string, std::string> renamedIdentifiers;
    std::unordered_set<std::string> overloadedHelpers;
    std::vector<std::pair<std::string, Type>> globalVarDecls;
    std::unordered_set<std::string> suppressedDecls;
    bool halfPrecision = false;
    bool pointSampledMain = false;
    float iterationScale = 1.0f;
    int loopDepth = 0;
    std::unordered_set<std::string> helpersCalledInLoops;

private:
    std::string declaredName(const std::string& name);
    Type knownTypeOf(const Expr* expr) const;
};

}  // namespace visualizer::hlsl
