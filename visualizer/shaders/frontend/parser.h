#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/frontend/stmt.h"
#include "visualizer/shaders/frontend/symbol_table.h"
#include "visualizer/shaders/frontend/token.h"

namespace visualizer::hlsl {

// Parses the helper text and the body text of one preset shader into a typed
// tree. One parser serves one parse call on one thread; problems land in
// `errors`, never in exceptions.
class Parser {
public:
    struct FuncMacro {
        std::vector<std::string> params;
        std::string body;
    };

    // Recursion bound of the grammar (nested blocks, parentheses, prefix
    // operators): deeper input is a parse error instead of a stack overflow.
    static constexpr int kMaxNestingDepth = 128;
    // Bound on the height of one expression tree, which loops (long operator
    // chains, postfix chains) could otherwise grow without recursion.
    static constexpr int32_t kMaxExpressionDepth = 256;
    // Growth that macro expansion may add to one section's text.
    static constexpr size_t kMaxMacroGrowth = size_t{1} << 16;

    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Program parse(const std::string& helperText, const std::string& bodyText);

    // Resolves conditionals, records definitions in `defines` and `funcMacros`
    // and substitutes both kinds of macro. Never reports; a text whose expansion
    // would outgrow kMaxMacroGrowth stops expanding there and sets the flag that
    // parse() turns into an error.
    std::string expandDefines(const std::string& text);

    std::vector<Token> tokens;
    size_t pos = 0;
    SymbolTable symbols;
    std::vector<std::string> errors;
    std::vector<std::string> extraTextures;
    std::unordered_map<std::string, std::string> defines;
    std::unordered_map<std::string, FuncMacro> funcMacros;

private:
    // Token helpers.
    const Token& current() const { return tokens[pos]; }
    const Token& peekToken(size_t ahead) const;
    bool check(TokenType type) const { return current().type == type; }
    Token advance();
    Token expect(TokenType type, const char* what);
    void error(const std::string& message);
    void synchronize();
    bool isTypeKeyword() const;
    bool isKnownTypeName(const Token& token) const;
    size_t skipQualifiers(size_t from) const;
    void setTokens(const std::string& text);

    // Declarations and statements.
    StmtPtr parseTopLevel();
    StmtPtr parseStatement();
    StmtPtr parseStructDef();
    StmtPtr parseDeclarationOrFunction();
    StmtPtr parseDeclarationStatement();
    StmtPtr parseFunctionDef(const Type& returnType, const std::string& name);
    StmtPtr parseVarDeclRest(const Type& type, const std::string& name);
    StmtPtr parseDeclarator(const Type& type, const std::string& name);
    std::unique_ptr<BlockStmt> parseBlock();
    StmtPtr parseIf();
    StmtPtr parseFor();
    StmtPtr parseWhile();
    StmtPtr parseDoWhile();
    StmtPtr parseReturn();
    StmtPtr parseExpressionOrAssignment();
    StmtPtr parseExpressionItem();
    StmtPtr requireBody(StmtPtr body, const char* construct);
    std::unique_ptr<ConstructorCallExpr> parseBraceInitializer(const Type& type);
    void trackExtraTexture(const std::string& name);

    // Expressions, loosest binding first.
    ExprPtr parseAssignmentExpression();
    ExprPtr parseTernary();
    ExprPtr parseLogicalOr();
    ExprPtr parseLogicalAnd();
    ExprPtr parseBitwiseOr();
    ExprPtr parseBitwiseXor();
    ExprPtr parseBitwiseAnd();
    ExprPtr parseEquality();
    ExprPtr parseRelational();
    ExprPtr parseShift();
    ExprPtr parseAdditive();
    ExprPtr parseMultiplicative();
    ExprPtr parseUnary();
    ExprPtr parsePostfix();
    ExprPtr parsePrimary();
    ExprPtr parseConstructorCall(const std::string& typeName);
    ExprPtr parseFunctionCall(const std::string& name);
    ExprPtr parseCast();
    ExprList parseArguments();
    // Comma-separated assignment expressions between an opening and a closing token.
    ExprList parseExpressionList(TokenType open, const char* openText, TokenType close,
                                 const char* closeText);
    ExprPtr placeholder() const;
    ExprPtr bounded(ExprPtr node);

    // Nesting guard: enter() fails (after recording the error once and giving up
    // on the rest of the text) when the bound is passed.
    bool enter();
    void leave() { --nesting_; }
    void abandonText();

    // Per token list: the first token after a run of const/static/inline, and the
    // matching ")" of each "(" (npos when unmatched), so that look-aheads are
    // constant time and a long run of such tokens cannot make parsing quadratic.
    std::vector<size_t> afterQualifiers_;
    std::vector<size_t> parenMatch_;
    std::unordered_set<std::string> extraTextureSet_;

    int nesting_ = 0;
    bool abandoned_ = false;
    bool expansionLimitHit_ = false;
};

}  // namespace visualizer::hlsl
