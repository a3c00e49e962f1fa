#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "visualizer/shaders/emit/per_draw_values.h"
#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/frontend/stmt.h"
#include "visualizer/shaders/frontend/tree_walkers.h"
#include "visualizer/shaders/frontend/type.h"

namespace visualizer::hlsl {

// What a target language spells or decides otherwise than the walk's defaults; each
// writer fills one in its constructor.
struct Dialect {
    // Intrinsic and statement spellings.
    const char* mix = "mix";
    const char* frac = "fract";
    const char* ddx = "ddx";
    const char* ddy = "ddy";
    const char* fmod = "fmod";
    const char* atan2 = "atan2";
    const char* discard = "discard;";

    // A const declaration initialised by a literal keeps its const.
    bool keepsConstLiterals = false;
    // A for loop's single declaration and its assignments are converted to their
    // variables' types.
    bool convertsLoopParts = false;
    // A for loop that reuses a declared counter writes the counter's declared name.
    bool renamesKnownLoopCounters = true;
    // Loop bounds above this are left as written when loops are scaled.
    long maxScaledLoopBound = 1L << 24;
    // sincos(a, s, c) is one statement of the language, so a loop or branch may hold
    // it without braces.
    bool sinCosIsOneStatement = false;
    // A float converted to int keeps its width in the spelling (ivec3(x), not int(x)).
    bool spellsIntCastWithWidth = false;
    // m[i] reads a row of the preset's (row-major) matrix: the language's matrices
    // index columns.
    bool transposesMatrixIndexing = true;
    // lerp's scalar weight beside vectors is converted to a float first.
    bool convertsScalarMixWeight = false;
    // saturate's int operand is made a float first.
    bool castsIntSaturateArgument = true;
    // A built-in's definition that reads another built-in reads the built-in value
    // even where the preset declares a variable of that name.
    bool readsBuiltinsThroughShadows = false;
    // A helper's local that reuses a global's name at another width is declared
    // again at its own width for the length of the helper.
    bool redeclaresLocalsAtOwnWidth = false;
    // Where the main function enters the globals' types: not at all, before its
    // built-ins (which then win a clash of names) or after them.
    enum class GlobalsInMain { Undeclared, BeforeBuiltins, AfterBuiltins };
    GlobalsInMain globalsInMain = GlobalsInMain::Undeclared;
    // The main function starts with the widths the last helper's hoisting left.
    bool keepsHelperWidthsInMain = false;
};

// The walk of a parsed preset shader that every target language shares: statements,
// expressions, conversions, calls and constructors, helper functions and their
// hoisted declarations, the built-in variable blocks. A writer derives from it,
// gives its Dialect and overrides what its language spells or frames otherwise
// (types, built-in names, sampling, matrix construction, entry points, bindings).
//
// One emitter serves one translation on one thread; a writer's emit() starts with
// beginShader(), which resets the per-run state, so an emitter may be reused for
// several shaders in turn. Emitters share only constant tables, built once.
class Emitter {
public:
    virtual ~Emitter() = default;

    // The texture unit of the index-th extra texture (0-based).
    static int extraTextureBinding(size_t index);

    // Every loop of a shader counts its runs into one budget per pixel, so that no
    // shader runs a loop forever or for a billion rounds, whatever counts the loop. The
    // Direct3D 9 pixel shaders the presets were written for run at least 65,535
    // instructions a pixel, and every round of a loop costs two at least (its body and
    // the loop's own): the budget is that many rounds. It stays below the rounds after
    // which a driver may end a loop by itself (llvmpipe ends every loop after 65,535),
    // so that it is the budget that ends a runaway loop and the loop trial sees it.
    static constexpr int kLoopBudget = 32768;
    static constexpr const char* kLoopCounter = "_md_loops";
    // The block field that asks a writer's shader to show, in place of its colour, whether
    // its loops ran out of the budget (the GLSL writer's shaders answer it).
    static constexpr const char* kLoopTrialFlag = "_md_u.loop_trial";

    // Names and types.
    virtual bool isReserved(const std::string& name) const = 0;
    // The float type of `width` components, or the matrix of `width` columns and
    // `rows` rows when rows >= 1.
    virtual std::string fp(int width, int rows) const = 0;
    virtual std::string emitTypeName(const Type& type) const = 0;
    // The value an uninitialised declaration of the type starts with.
    virtual std::string emitTypeDefault(const Type& type) const = 0;

    // Statements.
    std::string emitStmt(const Stmt* stmt, int level);
    std::string emitBlock(const BlockStmt& block, int level);
    // A block's statements at the block's own level, without braces, nested blocks
    // flattened too; any other statement as it is.
    std::string emitStmtFlat(const Stmt* stmt, int level);
    // A nested statement: a block at the owner's level, anything else one deeper.
    std::string emitBody(const Stmt* body, int level);
    std::string emitVarDecl(const VarDeclStmt& decl, int level);
    std::string emitAssignment(const AssignmentStmt& assignment, int level);
    std::string emitIf(const IfStmt& stmt, int level);
    std::string emitFor(const ForStmt& stmt, int level);
    std::string emitWhile(const WhileStmt& stmt, int level);
    std::string emitDoWhile(const DoWhileStmt& stmt, int level);
    std::string emitReturn(const ReturnStmt& stmt, int level);
    // sincos(a, s, c) as a statement: two assignments, a costly angle evaluated once.
    virtual std::string emitSinCos(const FunctionCallExpr& call, int level);
    // The condition with its bound scaled by the iteration scale, or "" when the
    // loop keeps its bound.
    std::string tryScaleLoopBound(const Expr& condition);
    // A truth value for if, while and ?: (the expression as it is by default).
    virtual std::string emitCondition(const Expr* expr);
    // A loop's condition (empty for none) that also spends one run of the budget.
    static std::string emitBudgetedCondition(const std::string& condition);

    // Expressions, conversions and widths.
    std::string emitExpr(const Expr* expr);
    std::string emitLiteral(const LiteralExpr& literal) const;
    std::string emitIdentifier(const IdentifierExpr& identifier) const;
    virtual std::string emitBinary(const BinaryExpr& binary) = 0;
    virtual std::string emitUnary(const UnaryExpr& unary) = 0;
    std::string emitTernary(const TernaryExpr& ternary);
    std::string emitCast(const CastExpr& cast);
    std::string emitMemberAccess(const MemberAccessExpr& access);
    std::string emitArrayAccess(const ArrayAccessExpr& access);
    std::string emitWithConversion(const Expr* expr, const Type& type);
    std::string emitTypeConversion(const std::string& text, const Type& from, const Type& to) const;
    // typeName(x) spread over `count` components.
    virtual std::string emitVectorSplat(const std::string& typeName, int count,
                                        const std::string& scalar) const;
    int resolveExprWidth(const Expr* expr) const;
    static bool isLiteralConstant(const Expr* expr);
    static bool isNonZeroLiteral(const Expr* expr);
    static bool isCheapToRepeat(const Expr* expr);
    void scanStmtWidest(const Stmt* stmt, std::unordered_map<std::string, int>& widest) const;
    static void scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widest);

    // Constructors.
    std::string emitConstructorCall(const ConstructorCallExpr& constructor);
    virtual std::string emitMatrixConstructor(const ConstructorCallExpr& constructor);

    // Calls and intrinsics.
    std::string emitFunctionCall(const FunctionCallExpr& call);
    std::string emitHelperCall(const FunctionCallExpr& call);
    std::string emitMixCall(const FunctionCallExpr& call);
    virtual std::string emitMulCall(const FunctionCallExpr& call);
    std::string emitPowCall(const FunctionCallExpr& call);
    virtual std::string emitSqrtCall(const FunctionCallExpr& call);
    virtual std::string emitNormalizeCall(const FunctionCallExpr& call);

    // Texture sampling.
    std::string mapSamplerToTexture(const std::string& samplerName) const;
    // The texture a sampler argument reads.
    std::string emitTextureName(const Expr* samplerArgument);
    static std::string selectSampler(const std::string& samplerName,
                                     const std::string& textureName);
    virtual std::string emitTextureSample2D(const FunctionCallExpr& call) = 0;
    virtual std::string emitTextureSample3D(const FunctionCallExpr& call);
    // tex2Dlod (level) and tex2Dbias.
    virtual std::string emitTextureSampleLevelOrBias(const FunctionCallExpr& call, bool level) = 0;
    virtual std::string emitGetPixel(const FunctionCallExpr& call);
    // GetBlur1 to GetBlur3: `level` is '1' to '3'.
    std::string emitGetBlur(const FunctionCallExpr& call, char level);
    // A lookup of `texture` through `sampler` (where the language names one).
    virtual std::string sampleText(const std::string& texture, const std::string& sampler,
                                   const std::string& coordinate) const = 0;
    // The value of a lookup, in the shader's precision.
    virtual std::string sampledValue(const std::string& lookup) const { return lookup; }
    // A lookup coordinate of `width` components.
    virtual std::string emitSampleCoordinate(const Expr* expr, int width);

    // Built-in variables.
    std::string emitBuiltinVariables();
    void emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                     const Type& type);
    // The built-ins a helper function reads (`used`), from the values the main
    // function hands it.
    std::string emitHelperBuiltinVars(const std::unordered_set<std::string>& used) const;
    static void expandBuiltinDependencies(std::unordered_set<std::string>& used);
    void registerHelperBuiltinNames();

    // Helper functions and hoisting.
    std::string emitHelperFunctions(const Program& program);
    // "type name(parameters" without the closing parenthesis.
    std::string emitHelperHeader(const FunctionDef& function);
    std::string emitHelperForwardDecl(const FunctionDef& function);
    std::string emitHelperFunctionDef(const FunctionDef& function,
                                      const std::vector<const Stmt*>& topLevelDecls);
    // Declarations of every variable the statements declare, at the top of their
    // function, widened to the widest swizzle each is read with.
    std::string hoistVarDecls(const StmtList& statements);
    static void collectAllVarDecls(const Stmt* stmt,
                                   std::vector<std::pair<std::string, Type>>& list);
    static std::unordered_set<std::string> scanHelpersWithForLoops(const Program& program);
    void scanForLoopsCallingHelpers(const StmtList& statements,
                                    const std::unordered_set<std::string>& helpers);

    // The identifiers a tree reads or assigns (walkers::collectUsedIdentifiers).
    static void collectUsedIdentifiers(const Stmt& stmt, std::unordered_set<std::string>& names) {
        walkers::collectUsedIdentifiers(stmt, names);
    }

    // Per-run state, read by tests.
    bool isWarp = false;
    // The program holds a loop, so the text declares the loop counter.
    bool hasLoops = false;
    std::vector<std::string> extraTextures;
    float iterationScale = 1.0f;
    int loopDepth = 0;
    std::unordered_set<std::string> helperNames;
    std::unordered_set<std::string> overloadedHelpers;
    std::unordered_map<std::string, std::vector<Type>> helperParamTypes;
    std::unordered_map<std::string, Type> helperReturnTypes;
    std::unordered_set<std::string> helpersCalledInLoops;
    Type currentReturnType{BaseType::Unknown, 1};
    // Names declared at the top level, which hide the built-ins of the same name.
    std::unordered_set<std::string> topLevelVarNames;
    std::unordered_set<std::string> shadowedBuiltins;
    // Declarations whose initialiser is being written: there the name means the
    // built-in it hides.
    std::unordered_set<std::string> builtinsInInitializer;
    std::unordered_map<std::string, Type> declaredVars;
    // The declared width of each hoisted variable that was widened.
    std::unordered_map<std::string, int> widenedDeclWidths;
    // Declarations that are not written again (a helper's locals while the top-level
    // statements run in it).
    std::unordered_set<std::string> suppressedDecls;
    // The written name of each name that is spelled otherwise.
    std::unordered_map<std::string, std::string> renames;
    // Top-level variables, which helper functions share with the main function.
    std::vector<std::pair<std::string, Type>> globalVars;
    // The main body's values computed once per draw, and the text of each as the main
    // function wrote it (empty for one it never reached).
    PerDrawValues perDraw;
    std::vector<std::string> perDrawTexts;

    // The name of a per-draw slot.
    static std::string perDrawSlotName(int slot) { return "_md_pd" + std::to_string(slot); }
    // The built-ins the per-draw values read, declared as the main function declares them.
    std::string emitPerDrawBuiltinVars() const;
    // Each slot's four components from the per-draw values' texts, zero where none is.
    std::vector<std::string> perDrawSlotComponents() const;

protected:
    explicit Emitter(const Dialect& dialect) : dialect_(dialect) {}

    // Resets the per-run state and registers the program's helpers and globals.
    void beginShader(const Program& program, bool isWarp,
                     const std::vector<std::string>& extraTextures, float iterationScale);
    // The main function: `opening` up to its brace, the built-ins, the hand-off to
    // helpers when there are any, the statements and `result` before its brace.
    std::string emitEntryFunction(const Program& program, const std::string& opening,
                                  const std::string& result);
    // The statements of the main function after its built-ins: the top-level
    // statements, then the body's hoisted declarations and statements.
    std::string emitProgramStatements(const Program& program);
    // The per-frame values the main function hands to helpers, in the order of the
    // precomputed block, each as the built-in value.
    static const char* const kPrecompNames[5];
    std::string builtinValue(const std::string& name) const;
    std::string precompArguments() const;
    // The main function's line(s) that hand the per-frame values to helpers.
    virtual std::string emitPrecompHandOff() const = 0;
    // The main function's declaration of the loop counter, where the language keeps it
    // there rather than at file scope.
    virtual std::string emitLoopCounter() const { return ""; }
    // "(left op right)" of && and ||, each side a truth value.
    std::string emitLogical(const BinaryExpr& binary);

    // The name a declaration writes: "_md_" + name for a reserved name that is no
    // helper (recorded in renames), else the name.
    std::string declaredName(const std::string& name);
    std::string writtenName(const std::string& name) const;
    // The declared type of a name, else the parser's type.
    Type knownTypeOf(const Expr* expr) const;
    // The float vector of `width` components (at least one).
    static Type floatN(int width) { return Type(BaseType::Float, width < 1 ? 1 : width); }
    // The operands of + - * /, each converted to the result's type; with
    // `castBesideMatrix`, an int or untyped operand beside a matrix is made a float.
    void emitArithmeticOperands(const BinaryExpr& binary, std::string& left, std::string& right,
                                bool castBesideMatrix);
    // The operation with its operands converted as emitArithmeticOperands does for
    // + - * /, as written for any other operator.
    std::string emitPlainBinary(const BinaryExpr& binary, bool castBesideMatrix);
    // "(left op right)", or the guarded division for a division by anything but a
    // non-zero number.
    static std::string emitOperation(const BinaryExpr& binary, const std::string& left,
                                     const std::string& right);

    // Hooks for what a language writes otherwise; the defaults are the common form.
    virtual void registerHelper(const FunctionDef&) {}
    // The four-component slots in which the language hands values computed once per draw on
    // to every pixel (flat stage values); with none they are computed at every pixel.
    virtual int perDrawSlotBudget() const { return 0; }
    // How the main function reads a per-draw slot.
    virtual std::string perDrawSlotRead(int slot) const { return perDrawSlotName(slot); }
    // The literal of a zero scalar for a reserved name nothing declares.
    virtual std::string zeroScalar() const = 0;
    virtual std::string floatLiteralSuffix() const { return ""; }
    // A value stored into a variable of type `target`.
    virtual std::string storedValue(const std::string& value, const Type&, const Expr*) {
        return value;
    }
    virtual std::string returnedValue(const std::string& value, const Expr*) { return value; }
    // Whether x /= y is written as the guarded division.
    virtual bool guardsDivideAssign(const Type&, const Expr*) const { return true; }
    // A conversion of a number to a bool of `to`'s width.
    virtual std::string convertToBool(const std::string& text, const Type&, const Type&) const {
        return text;
    }
    virtual bool takesMatrixElementsAsGiven() const { return false; }
    // The intrinsics a language writes otherwise than the shared rows, or nothing.
    virtual std::optional<std::string> emitLanguageCall(const FunctionCallExpr&) {
        return std::nullopt;
    }
    virtual std::string saturateOf(const std::string& operand) const {
        return "saturate(" + operand + ")";
    }
    // The vector times matrix product when the vector's width matches the matrix's
    // columns rather than its rows.
    virtual std::string emitVectorMatrixProduct(const FunctionCallExpr& call);
    // |base| for pow and its square root.
    virtual std::string powMagnitude(const std::string& base) const { return "abs(" + base + ")"; }
    // The environment variable that may ask for the raw normalize.
    virtual const char* normalizeModeVariable() const { return ""; }
    // What a helper call passes after the preset's own arguments, and what a helper
    // declares after its own parameters.
    virtual std::string helperExtraArguments(const std::string&) const { return ""; }
    virtual std::string helperExtraParameters(const FunctionDef&) const { return ""; }
    virtual std::string helperQualifier() const { return ""; }
    virtual std::string helperParameter(const FunctionParam& parameter) const;
    virtual std::string parameterName(const std::string& name) const { return name; }
    // The names whose globals a helper does not see: its parameters and locals.
    virtual std::unordered_set<std::string> helperHiddenNames(
        const FunctionDef& function, const std::unordered_set<std::string>& parameters,
        const std::unordered_set<std::string>& locals) const;

    // Built-in definitions: the engine's uniform block and the stage inputs.
    virtual std::string uniform(const std::string& field) const { return "_md_u." + field; }
    virtual std::string uniformQ(int n) const;
    virtual std::string uniformRand(const std::string& name, int component) const;
    virtual std::string stageInput(const std::string& field) const = 0;
    virtual std::string stageCoordinate(const std::string& field) const {
        return stageInput(field);
    }
    // A line the rotation built-ins are read from, "" when they read the block.
    virtual std::string rotationPrelude() const { return ""; }
    virtual std::string rotationRow(int k) const;
    virtual std::string rotationColumn3(int k) const;
    virtual std::string colourVector(int k) const;
    // A component of a four-component uniform.
    virtual std::string uniformComponent(const std::string& field, char component) const {
        return uniform(field) + "." + component;
    }
    // The blur lookup's rescaled value.
    virtual std::string blurValue(const std::string& value) const { return "(" + value + ")"; }
    // A per-frame value inside a helper.
    virtual std::string precompValue(const std::string& name) const { return "_pc." + name; }
    virtual std::string retInitialValue() const { return fp(3, 0) + "(0)"; }

    const Dialect dialect_;

private:
    // The per-draw value's slot components, its text written the first time; empty when the
    // subtree is not written at the value's width here.
    std::string perDrawReference(std::size_t index, const Expr* expr);
    bool writingPerDrawValue_ = false;

    using BuiltinSink =
        std::function<void(const std::string& name, const std::string& line, const Type& type)>;
    std::string emitForInit(const Stmt& init);
    std::string builtinRead(const std::string& name) const;
    // The built-ins both blocks declare, in their order, to `put`: part 0 before the
    // main block's rad and ang, part 1 after them. A line without a name is written
    // whenever the block reads any of what follows it.
    void forEachSharedBuiltin(bool helper, int part, const BuiltinSink& put) const;
};

}  // namespace visualizer::hlsl
