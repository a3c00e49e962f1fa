// Parser state, the parse entry, error recovery, declarations and statements.
#include "visualizer/shaders/frontend/parser.h"
#include "visualizer/shaders/frontend/nesting_guard.h"

#include "visualizer/shaders/frontend/lexer.h"
#include "visualizer/shaders/frontend/milkdrop_builtins.h"

namespace visualizer::hlsl {

namespace {

bool isQualifier(TokenType t) {
    return t == TokenType::Const || t == TokenType::Static || t == TokenType::Inline;
}

// Falls back to a scalar float when the name is no known type. Parsing can then go on with a
// usable type after a bad token in a struct field or parameter.
Type declaredType(const std::string& name) {
    Type t = parseTypeName(name);
    if (t.base == BaseType::Unknown) t = Type(BaseType::Float, 1);
    return t;
}

}  // namespace

// The list must never be empty, since peekToken falls back to its last element. This lone end
// token keeps that true before the first setTokens.
Parser::Parser() {
    Token end;
    end.type = TokenType::EndOfFile;
    tokens.push_back(end);
}

Parser::~Parser() = default;

Program Parser::parse(const std::string& helperText, const std::string& bodyText) {
    // Comes before any parsing, so that declarations in the preset are entered after the built-in
    // ones.
    declareMilkDropBuiltins(symbols);
    Program program;
    const std::string helpers = expandDefines(helperText);
    const std::string body = expandDefines(bodyText);
    // Tested once after both expansions, so hitting the limit gives a single message. It has no
    // line number because no tokens exist yet.
    if (expansionLimitHit_) {
        errors.push_back("Macro expansion exceeds " + std::to_string(kMaxMacroGrowth) +
                         " bytes of growth");
    }

    if (!helpers.empty()) {
        setTokens(helpers);
        while (!check(TokenType::EndOfFile)) {
            if (check(TokenType::Preprocessor)) {
                advance();
                continue;
            }
            const size_t before = pos;
            if (StmtPtr s = parseTopLevel()) program.decls.push_back(std::move(s));
            // A call that consumed nothing would be repeated on the same token forever. Skipping
            // one token guarantees progress, for example on a stray closing brace, where
            // synchronize stops without moving.
            if (pos == before) advance();
        }
    }

    // The body text is a bare list of statements, with no braces required around it. It uses the
    // same symbol table as the helpers, so their functions and globals are known here. Empty text
    // leaves program.body null.
    if (!body.empty()) {
        setTokens(body);
        auto block = std::make_unique<BlockStmt>();
        while (!check(TokenType::EndOfFile)) {
            if (check(TokenType::Preprocessor)) {
                advance();
                continue;
            }
            const size_t before = pos;
            if (StmtPtr s = parseStatement()) block->statements.push_back(std::move(s));
            if (pos == before) advance();
        }
        program.body = std::move(block);
    }
    return program;
}

// Replaces the token list and resets all state tied to it, so a text that was given up on doesn't
// keep the next one from being parsed. The two index tables are built here once, to let later
// lookahead answer in one step instead of scanning ahead each time.
void Parser::setTokens(const std::string& text) {
    Lexer lexer(text);
    tokens = lexer.tokenize();
    pos = 0;
    afterQualifiers_.assign(tokens.size(), tokens.size());
    // Runs backwards so that each entry can copy its right neighbour's answer: the index of the
    // first token at or after i that is no qualifier. For "static const float x" the entries are
    // 2, 2, 2, 3, and 4 for the end token.
    for (size_t i = tokens.size(); i-- > 0;) {
        afterQualifiers_[i] =
            isQualifier(tokens[i].type) && i + 1 < tokens.size() ? afterQualifiers_[i + 1] : i;
    }
    // Pairs parentheses with a stack of open positions. In "f((a))" token 1 maps to 5 and token 2
    // to 4. An opening one without a partner keeps npos, and a surplus closing one is ignored.
    parenMatch_.assign(tokens.size(), std::string::npos);
    std::vector<size_t> open;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].type == TokenType::LeftParen) {
            open.push_back(i);
        } else if (tokens[i].type == TokenType::RightParen && !open.empty()) {
            parenMatch_[open.back()] = i;
            open.pop_back();
        }
    }
    nesting_ = 0;
    abandoned_ = false;
}

const Token& Parser::peekToken(size_t ahead) const {
    const size_t i = pos + ahead;
    return i < tokens.size() ? tokens[i] : tokens.back();
}

// Never moves past the final end token, so repeated calls at the end return it again and pos stays
// a valid index.
Token Parser::advance() {
    Token t = tokens[pos];
    if (pos + 1 < tokens.size()) ++pos;
    return t;
}

// On a mismatch nothing is consumed and the offending token is returned. Callers that read its
// text carry on with that spelling, and loops need their own progress check.
Token Parser::expect(TokenType type, const char* what) {
    if (current().type == type && type != TokenType::EndOfFile) return advance();
    error(std::string("Expected ") + what + " but got '" + current().text + "'");
    return current();
}

void Parser::error(const std::string& message) {
    // After giving up on a text every later message would only echo the first.
    if (abandoned_) return;
    // The line is that of the current token, so an error has to be reported before pos moves on.
    errors.push_back("Line " + std::to_string(current().line) + ": " + message);
}

// Resumes after the next semicolon or in front of a closing brace. The brace is left in place for
// whoever is parsing the enclosing block.
void Parser::synchronize() {
    while (!check(TokenType::EndOfFile) && !check(TokenType::RightBrace)) {
        if (advance().type == TokenType::Semicolon) return;
    }
}

bool Parser::isKnownTypeName(const Token& token) const {
    return token.type == TokenType::Identifier &&
           parseTypeName(token.text).base != BaseType::Unknown;
}

size_t Parser::skipQualifiers(size_t from) const {
    return from < afterQualifiers_.size() ? afterQualifiers_[from] : tokens.size();
}

// Looks past leading qualifiers without consuming them, so "const float x" counts as a declaration
// although its first token names no type.
bool Parser::isTypeKeyword() const {
    const size_t i = skipQualifiers(pos);
    if (i >= tokens.size() || tokens[i].type == TokenType::EndOfFile) return false;
    return tokens[i].type == TokenType::Struct || isKnownTypeName(tokens[i]);
}

// Counts the level even when it refuses it, because the NestingGuard built from the result
// decrements in either case.
bool Parser::enter() {
    ++nesting_;
    if (nesting_ <= kMaxNestingDepth) return true;
    if (!abandoned_) {
        // Has to come before abandonText, which silences later errors and moves pos to the end,
        // where the line number would be wrong.
        error("Nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
        abandonText();
    }
    return false;
}

// Jumping to the end token makes the parsing loops stop by themselves, so the nested calls unwind
// without a special path.
void Parser::abandonText() {
    abandoned_ = true;
    pos = tokens.size() - 1;
}

StmtPtr Parser::parseTopLevel() {
    if (check(TokenType::Semicolon)) {
        advance();
        return nullptr;
    }
    // Must be tested before isTypeKeyword, which also accepts struct; the declaration path expects
    // an identifier in that place.
    if (check(TokenType::Struct)) return parseStructDef();
    if (isTypeKeyword()) return parseDeclarationOrFunction();
    error("Unexpected token '" + current().text + "' at top level");
    synchronize();
    return nullptr;
}

StmtPtr Parser::parseStructDef() {
    expect(TokenType::Struct, "struct");
    const std::string name = expect(TokenType::Identifier, "struct name").text;
    expect(TokenType::LeftBrace, "{");
    std::vector<StructField> fields;
    while (!check(TokenType::RightBrace) && !check(TokenType::EndOfFile)) {
        const size_t before = pos;
        StructField field;
        field.type = declaredType(expect(TokenType::Identifier, "type name").text);
        field.name = expect(TokenType::Identifier, "field name").text;
        fields.push_back(std::move(field));
        expect(TokenType::Semicolon, ";");
        // A token that starts no field would otherwise be met again forever.
        if (pos == before) advance();
    }
    expect(TokenType::RightBrace, "}");
    // The semicolon after the closing brace is optional. It is taken here so that it doesn't turn
    // into an empty statement of its own.
    if (check(TokenType::Semicolon)) advance();
    return std::make_unique<StructDef>(name, std::move(fields));
}

StmtPtr Parser::parseDeclarationOrFunction() {
    bool isConst = false;
    while (isQualifier(current().type)) {
        // Only const is kept in the type; static and inline are consumed and dropped.
        if (advance().type == TokenType::Const) isConst = true;
    }
    Type type = declaredType(expect(TokenType::Identifier, "type name").text);
    type.isConst = isConst;
    const std::string name = expect(TokenType::Identifier, "identifier").text;
    // At top level an opening parenthesis after the name is enough to choose a function.
    // parseDeclarationStatement asks for more evidence.
    if (check(TokenType::LeftParen)) return parseFunctionDef(type, name);
    return parseVarDeclRest(type, name);
}

StmtPtr Parser::parseDeclarationStatement() {
    bool isConst = false;
    while (isQualifier(current().type)) {
        if (advance().type == TokenType::Const) isConst = true;
    }
    Type type = declaredType(expect(TokenType::Identifier, "type name").text);
    type.isConst = isConst;
    const std::string name = expect(TokenType::Identifier, "identifier").text;
    if (check(TokenType::LeftParen)) {
        // Inside a statement, a function is recognised only if the matching parenthesis is
        // followed by an opening brace. "float f(float x) {" qualifies, while "float v(1);" goes
        // on as a variable and is reported for the missing semicolon.
        const size_t close = pos < parenMatch_.size() ? parenMatch_[pos] : std::string::npos;
        if (close != std::string::npos && close + 1 < tokens.size() &&
            tokens[close + 1].type == TokenType::LeftBrace) {
            return parseFunctionDef(type, name);
        }
    }
    return parseVarDeclRest(type, name);
}

StmtPtr Parser::parseFunctionDef(const Type& returnType, const std::string& name) {
    expect(TokenType::LeftParen, "(");
    std::vector<FunctionParam> params;
    std::vector<Type> paramTypes;
    while (!check(TokenType::RightParen) && !check(TokenType::EndOfFile)) {
        FunctionParam param;
        // The lexer has no keywords for out and inout, so they are told apart by their text,
        // before the type is read.
        if (check(TokenType::Identifier) && current().text == "out") {
            advance();
            param.isOut = true;
        } else if (check(TokenType::Identifier) && current().text == "inout") {
            advance();
            param.isInOut = true;
        }
        param.type = declaredType(expect(TokenType::Identifier, "type name").text);
        // A parameter may have no name. It still counts in the signature but gets no symbol.
        if (check(TokenType::Identifier)) param.name = advance().text;
        paramTypes.push_back(param.type);
        params.push_back(std::move(param));
        if (!check(TokenType::Comma)) break;
        advance();
    }
    expect(TokenType::RightParen, ")");
    // Declared before the body is parsed and outside the parameter scope, so the name is known
    // inside the function and remains after it.
    symbols.declareFunction(name, returnType, paramTypes);
    symbols.pushScope();
    for (const FunctionParam& p : params) {
        if (!p.name.empty()) symbols.declare(p.name, p.type);
    }
    // parseBlock opens no scope itself, so the locals of the body share one with the parameters.
    std::unique_ptr<BlockStmt> body = parseBlock();
    symbols.popScope();
    return std::make_unique<FunctionDef>(returnType, name, std::move(params), std::move(body));
}

StmtPtr Parser::parseDeclarator(const Type& type, const std::string& name) {
    if (check(TokenType::LeftBracket)) {
        advance();
        while (!check(TokenType::RightBracket) && !check(TokenType::EndOfFile)) advance();
        expect(TokenType::RightBracket, "]");
    }
    ExprPtr init;
    if (check(TokenType::Assign)) {
        advance();
        if (check(TokenType::LeftBrace)) {
            init = parseBraceInitializer(type);
        } else if (check(TokenType::Identifier) && current().text == "sampler_state" &&
                   peekToken(1).type == TokenType::LeftBrace) {
            advance();
            advance();
            int depth = 1;
            while (!check(TokenType::EndOfFile)) {
                if (check(TokenType::LeftBrace)) {
                    ++depth;
                } else if (check(TokenType::RightBrace) && --depth == 0) {
                    advance();
                    break;
                }
                advance();
            }
        } else {
            init = parseAssignmentExpression();
        }
    }
    // Entered after the initializer has been parsed, so the new name isn't in the table while its
    // own initial value is read.
    symbols.declare(name, type);
    // Textures are tracked under their sampler name: a sampler2D called clouds is passed on as
    // sampler_clouds, while a name that already has the prefix goes through unchanged.
    if (name.rfind("sampler_", 0) == 0) {
        trackExtraTexture(name);
    } else if (type.base == BaseType::Sampler2D || type.base == BaseType::Sampler3D ||
               type.base == BaseType::Texture2D || type.base == BaseType::Texture3D) {
        trackExtraTexture("sampler_" + name);
    }
    return std::make_unique<VarDeclStmt>(type, name, std::move(init));
}

// One declarator gives a plain declaration; "float a, b = 1;" gives a BlockStmt with two. No
// symbol scope is opened for that block, so both names stay visible to the statements after it.
StmtPtr Parser::parseVarDeclRest(const Type& type, const std::string& name) {
    StmtPtr first = parseDeclarator(type, name);
    if (!check(TokenType::Comma)) {
        expect(TokenType::Semicolon, ";");
        return first;
    }
    auto block = std::make_unique<BlockStmt>();
    block->statements.push_back(std::move(first));
    while (check(TokenType::Comma)) {
        advance();
        const std::string next = expect(TokenType::Identifier, "identifier").text;
        block->statements.push_back(parseDeclarator(type, next));
    }
    expect(TokenType::Semicolon, ";");
    return block;
}

// Rewrites "float3 v = {1, 2, 3}" as a constructor call of the declared type, so later stages meet
// one form for both.
std::unique_ptr<ConstructorCallExpr> Parser::parseBraceInitializer(const Type& type) {
    ExprList elements = parseExpressionList(TokenType::LeftBrace, "{", TokenType::RightBrace, "}");
    auto node = std::make_unique<ConstructorCallExpr>(type, std::move(elements));
    // The depth is known only once the node exists. A node that is too deep is dropped for an
    // empty one, which keeps the returned tree within the bound and gives callers a node that
    // isn't null.
    if (node->depth > kMaxExpressionDepth) {
        error("Expression deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
        abandonText();
        return std::make_unique<ConstructorCallExpr>(type, ExprList{});
    }
    return node;
}

// Opens no symbol scope: parseStatement and parseFunctionDef do that around the call, the latter
// to include the parameters.
std::unique_ptr<BlockStmt> Parser::parseBlock() {
    expect(TokenType::LeftBrace, "{");
    auto block = std::make_unique<BlockStmt>();
    while (!check(TokenType::RightBrace) && !check(TokenType::EndOfFile)) {
        if (check(TokenType::Preprocessor)) {
            advance();
            continue;
        }
        const size_t before = pos;
        if (StmtPtr s = parseStatement()) block->statements.push_back(std::move(s));
        if (pos == before) advance();
    }
    expect(TokenType::RightBrace, "}");
    return block;
}

// Statements nest through this method, so the depth is counted here. Null means that the bound was
// passed or the text has ended; lists drop it, and constructs that need a body pass it to
// requireBody.
StmtPtr Parser::parseStatement() {
    NestingGuard guard(enter(), nesting_);
    if (!guard.ok()) return nullptr;
    switch (current().type) {
        case TokenType::Semicolon:
            advance();
            return std::make_unique<EmptyStmt>();
        case TokenType::LeftBrace: {
            symbols.pushScope();
            StmtPtr block = parseBlock();
            symbols.popScope();
            return block;
        }
        case TokenType::If:
            return parseIf();
        case TokenType::For:
            return parseFor();
        case TokenType::While:
            return parseWhile();
        case TokenType::Do:
            return parseDoWhile();
        case TokenType::Return:
            return parseReturn();
        case TokenType::Break:
            advance();
            expect(TokenType::Semicolon, ";");
            return std::make_unique<BreakStmt>();
        case TokenType::Continue:
            advance();
            expect(TokenType::Semicolon, ";");
            return std::make_unique<ContinueStmt>();
        case TokenType::Discard:
            advance();
            expect(TokenType::Semicolon, ";");
            return std::make_unique<DiscardStmt>();
        case TokenType::Struct:
            return parseStructDef();
        case TokenType::EndOfFile:
            return nullptr;
        default:
            // Declarations are tested before expressions because a type name is an ordinary
            // identifier to the lexer.
            if (isTypeKeyword()) return parseDeclarationStatement();
            return parseExpressionOrAssignment();
    }
}

// A construct cut off by the end of the text still gets a child, with an
// error, so that a tree without errors always has its bodies.
StmtPtr Parser::requireBody(StmtPtr body, const char* construct) {
    if (body) return body;
    error(std::string("Expected statement after ") + construct + " but got '" + current().text +
          "'");
    return std::make_unique<EmptyStmt>();
}

StmtPtr Parser::parseIf() {
    expect(TokenType::If, "if");
    expect(TokenType::LeftParen, "(");
    // parseTernary doesn't take the assignment at this level, so "if (a = b)" is reported at the
    // equals sign as a missing parenthesis.
    ExprPtr condition = parseTernary();
    expect(TokenType::RightParen, ")");
    StmtPtr thenBranch = requireBody(parseStatement(), "if");
    StmtPtr elseBranch;
    // An inner if has already taken any else that follows it, so an else belongs to the nearest
    // if.
    if (check(TokenType::Else)) {
        advance();
        elseBranch = requireBody(parseStatement(), "else");
    }
    return std::make_unique<IfStmt>(std::move(condition), std::move(thenBranch),
                                    std::move(elseBranch));
}

StmtPtr Parser::parseFor() {
    expect(TokenType::For, "for");
    expect(TokenType::LeftParen, "(");
    // Opened before the initializer and closed after the body, so a loop variable is visible in
    // all parts of the loop and gone afterwards.
    symbols.pushScope();
    StmtPtr init;
    if (check(TokenType::Semicolon)) {
        advance();
    } else {
        const size_t i = skipQualifiers(pos);
        const bool declaration = i < tokens.size() && (tokens[i].type == TokenType::Struct ||
                                                       isKnownTypeName(tokens[i]));
        // Both of these consume the first semicolon themselves, just as the empty case does above,
        // so the condition starts at the same place on all three paths.
        init = declaration ? parseDeclarationStatement() : parseExpressionOrAssignment();
    }
    ExprPtr condition;
    if (!check(TokenType::Semicolon)) condition = parseTernary();
    expect(TokenType::Semicolon, ";");
    ExprPtr increment;
    if (!check(TokenType::RightParen)) {
        increment = parseAssignmentExpression();
        while (check(TokenType::Comma)) {
            advance();
            ExprPtr right = parseAssignmentExpression();
            // Copied before right is moved into the new node, since the pointer is empty
            // afterwards. A comma expression has the type of its right operand.
            const Type t = right->type;
            auto joined = std::make_unique<BinaryExpr>(",", std::move(increment), std::move(right));
            joined->type = t;
            // The list groups to the left: "i++, j--, k++" becomes ((i++, j--), k++). Each item
            // adds a level, so the joined node is put through bounded every time.
            increment = bounded(std::move(joined));
        }
    }
    expect(TokenType::RightParen, ")");
    StmtPtr body = requireBody(parseStatement(), "for");
    symbols.popScope();
    return std::make_unique<ForStmt>(std::move(init), std::move(condition), std::move(increment),
                                     std::move(body));
}

StmtPtr Parser::parseWhile() {
    expect(TokenType::While, "while");
    expect(TokenType::LeftParen, "(");
    ExprPtr condition = parseTernary();
    expect(TokenType::RightParen, ")");
    StmtPtr body = requireBody(parseStatement(), "while");
    return std::make_unique<WhileStmt>(std::move(condition), std::move(body));
}

StmtPtr Parser::parseDoWhile() {
    expect(TokenType::Do, "do");
    StmtPtr body = requireBody(parseStatement(), "do");
    expect(TokenType::While, "while");
    expect(TokenType::LeftParen, "(");
    ExprPtr condition = parseTernary();
    expect(TokenType::RightParen, ")");
    expect(TokenType::Semicolon, ";");
    return std::make_unique<DoWhileStmt>(std::move(condition), std::move(body));
}

StmtPtr Parser::parseReturn() {
    advance();
    ExprPtr value;
    // A bare "return;" leaves value null, which is how the node shows that nothing is returned.
    if (!check(TokenType::Semicolon)) value = parseTernary();
    expect(TokenType::Semicolon, ";");
    return std::make_unique<ReturnStmt>(std::move(value));
}

// Reads the left side first and decides by the token after it whether this is an assignment. The
// operator is kept as text, such as "+=". The value may hold further assignments, so "a = b = c"
// nests to the right.
StmtPtr Parser::parseExpressionItem() {
    ExprPtr target = parseTernary();
    switch (current().type) {
        case TokenType::Assign:
        case TokenType::PlusAssign:
        case TokenType::MinusAssign:
        case TokenType::StarAssign:
        case TokenType::SlashAssign:
        case TokenType::PercentAssign:
        case TokenType::AmpersandAssign:
        case TokenType::PipeAssign:
        case TokenType::CaretAssign: {
            const std::string op = advance().text;
            ExprPtr value = parseAssignmentExpression();
            return std::make_unique<AssignmentStmt>(std::move(target), op, std::move(value));
        }
        default:
            return std::make_unique<ExprStmtNode>(std::move(target));
    }
}

// A list such as "a = 1, b = 2;" becomes a BlockStmt with its items in source order; a single item
// is returned without a wrapper.
StmtPtr Parser::parseExpressionOrAssignment() {
    StmtPtr first = parseExpressionItem();
    if (!check(TokenType::Comma)) {
        expect(TokenType::Semicolon, ";");
        return first;
    }
    auto block = std::make_unique<BlockStmt>();
    block->statements.push_back(std::move(first));
    while (check(TokenType::Comma)) {
        advance();
        block->statements.push_back(parseExpressionItem());
    }
    expect(TokenType::Semicolon, ";");
    return block;
}

// Collects the samplers that aren't built in. The filter prefix is ignored for the comparison but
// kept in the result: sampler_fw_main reduces to main and is dropped, while sampler_pw_clouds
// reduces to clouds and is recorded under its full name.
void Parser::trackExtraTexture(const std::string& name) {
    static const char* const kPrefixes[] = {"fw_", "fc_", "pw_", "pc_"};
    static const char* const kBuiltins[] = {"main",     "noise_lq",    "noise_mq",
                                            "noise_hq", "noisevol_lq", "noisevol_hq",
                                            "blur1",    "blur2",       "blur3"};
    if (name.rfind("sampler_", 0) != 0) return;
    std::string rest = name.substr(8);
    for (const char* prefix : kPrefixes) {
        const std::string p(prefix);
        if (rest.rfind(p, 0) == 0) {
            // With nothing behind the prefix, as in sampler_fw_, the rest stays as it is instead
            // of becoming empty.
            if (rest.size() > p.size()) rest = rest.substr(p.size());
            break;
        }
    }
    for (const char* builtin : kBuiltins) {
        if (rest == builtin) return;
    }
    // The set filters repeats, while the vector keeps the names in the order they were first met.
    if (!extraTextureSet_.insert(name).second) return;
    extraTextures.push_back(name);
    // Declared only when the name is still unknown, so a sampler that the shader declared as 3D
    // keeps its type.
    if (symbols.lookup(name) == nullptr) symbols.declare(name, Type(BaseType::Sampler2D, 1));
}

}  // namespace visualizer::hlsl
