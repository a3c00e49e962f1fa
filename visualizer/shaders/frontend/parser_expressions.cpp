// The expression grammar, one method per precedence level, and the type each
// node gets while it is built.
#include <algorithm>
#include <string_view>

#include "visualizer/shaders/frontend/intrinsic_table.h"
#include "visualizer/shaders/frontend/nesting_guard.h"
#include "visualizer/shaders/frontend/parser.h"

namespace visualizer::hlsl {

namespace {

// Builds typed expression nodes from the token list by recursive descent. Parsing starts at
// parseAssignmentExpression or, where assignment is not wanted, at parseTernary; it descends
// through the binary levels to parseUnary, parsePostfix and parsePrimary, and nodes are wrapped on
// the way back up. A node's type comes from its operands, the symbol table or the intrinsic table.
// The methods share the token position, the symbol table and the nesting counter. Bad input does
// not stop the descent: an error is recorded and a literal takes the place of the expression, so
// callers can read the result's type without a null check.
bool isAssignmentOp(TokenType t) {
    switch (t) {
        case TokenType::Assign:
        case TokenType::PlusAssign:
        case TokenType::MinusAssign:
        case TokenType::StarAssign:
        case TokenType::SlashAssign:
        case TokenType::PercentAssign:
        case TokenType::AmpersandAssign:
        case TokenType::PipeAssign:
        case TokenType::CaretAssign:
            return true;
        default:
            return false;
    }
}

// Decides from the letters alone, without looking at the object: "rgb" passes with three letters,
// while "xyzwx" fails on its length.
bool isSwizzle(const std::string& member) {
    if (member.empty() || member.size() > 4) return false;
    return std::all_of(member.begin(), member.end(), [](char c) {
        return std::string_view("xyzwrgbastpq").find(c) != std::string_view::npos;
    });
}

// Bases that a swizzle carries over to its result; parsePostfix falls back to Float for the
// others.
bool isScalarBase(BaseType b) {
    return b == BaseType::Bool || b == BaseType::Int || b == BaseType::Float;
}

}  // namespace

// Stands in for an expression that could not be parsed. It is a real scalar float node, so type
// derivation further up goes on as usual.
ExprPtr Parser::placeholder() const {
    return std::make_unique<LiteralExpr>("0", Type(BaseType::Float, 1));
}

// Takes ownership of a non-null node and returns either that node or a placeholder. A depth of 256
// still passes; at 257 the whole tree is dropped and the rest of the text given up. Loops that
// wrap their result again and again depend on this check, because they add height without
// recursion.
ExprPtr Parser::bounded(ExprPtr node) {
    if (node->depth <= kMaxExpressionDepth) return node;
    error("Expression deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
    abandonText();
    return placeholder();
}

// Right-associative through its own recursion: "a = b = c" becomes a = (b = c). The guard takes
// one nesting level for as long as the call runs.
ExprPtr Parser::parseAssignmentExpression() {
    NestingGuard guard(enter(), nesting_);
    if (!guard.ok()) return placeholder();
    ExprPtr target = parseTernary();
    if (!isAssignmentOp(current().type)) return target;
    const std::string op = advance().text;
    ExprPtr value = parseAssignmentExpression();
    // The target's type wins, except that a member parsePostfix could not type is Unknown and then
    // takes the type of the value. The copy is made here because both operands are moved into the
    // node on the next line.
    const Type t = target->type.base == BaseType::Unknown ? value->type : target->type;
    auto node = std::make_unique<BinaryExpr>(op, std::move(target), std::move(value));
    node->type = t;
    return bounded(std::move(node));
}

// Without a "?" this simply passes on the logical-or result. The else branch recurses, so "a ? b :
// c ? d : e" groups as a ? b : (c ? d : e).
ExprPtr Parser::parseTernary() {
    ExprPtr condition = parseLogicalOr();
    if (!check(TokenType::Question)) return condition;
    advance();
    // The middle part may contain an assignment, since the colon ends it. The else part may not:
    // in "c ? a : b = d" the assignment is left for the caller, with the whole conditional as its
    // target.
    ExprPtr thenExpr = parseAssignmentExpression();
    expect(TokenType::Colon, ":");
    ExprPtr elseExpr;
    {
        // A chain of else branches recurses here without passing through
        // parseAssignmentExpression, so it has to take its own nesting level. The inner scope
        // releases that level before the node is built.
        NestingGuard guard(enter(), nesting_);
        elseExpr = guard.ok() ? parseTernary() : placeholder();
    }
    Type t;
    // Float in either branch makes the result Float, otherwise the then branch decides; the wider
    // branch sets the width. An int of width 1 against a float of width 3 gives a float of width
    // 3.
    t.base = (thenExpr->type.base == BaseType::Float || elseExpr->type.base == BaseType::Float)
                 ? BaseType::Float
                 : thenExpr->type.base;
    t.width = std::max(thenExpr->type.width, elseExpr->type.width);
    auto node = std::make_unique<TernaryExpr>(std::move(condition), std::move(thenExpr),
                                              std::move(elseExpr));
    node->type = t;
    return bounded(std::move(node));
}

// Levels 3 to 12 share one left-associative scheme; the shift level keeps the
// left operand's type.
#define VORLIND_HLSL_BINARY_LEVEL(method, nextMethod, shift, ...)                                 \
    ExprPtr Parser::method() {                                                                    \
        ExprPtr left = nextMethod();                                                              \
        static constexpr TokenType kOps[] = {__VA_ARGS__};                                        \
        while (std::find(std::begin(kOps), std::end(kOps), current().type) != std::end(kOps)) {   \
            const std::string op = advance().text;                                                \
            ExprPtr right = nextMethod();                                                         \
            const Type t = (shift) ? left->type : resolveBinaryType(left->type, right->type, op); \
            auto node = std::make_unique<BinaryExpr>(op, std::move(left), std::move(right));      \
            node->type = t;                                                                       \
            left = bounded(std::move(node));                                                      \
        }                                                                                         \
        return left;                                                                              \
    }

// The order of these lines is the precedence table, loosest first: a level names the next tighter
// one as its operand parser, so inserting a level means relinking its neighbours. The loop folds
// to the left, turning "a - b - c" into (a - b) - c, and computes the type before the operands are
// moved away.
VORLIND_HLSL_BINARY_LEVEL(parseLogicalOr, parseLogicalAnd, false, TokenType::OrOr)
VORLIND_HLSL_BINARY_LEVEL(parseLogicalAnd, parseBitwiseOr, false, TokenType::AndAnd)
VORLIND_HLSL_BINARY_LEVEL(parseBitwiseOr, parseBitwiseXor, false, TokenType::Pipe)
VORLIND_HLSL_BINARY_LEVEL(parseBitwiseXor, parseBitwiseAnd, false, TokenType::Caret)
VORLIND_HLSL_BINARY_LEVEL(parseBitwiseAnd, parseEquality, false, TokenType::Ampersand)
VORLIND_HLSL_BINARY_LEVEL(parseEquality, parseRelational, false, TokenType::Equal,
                          TokenType::NotEqual)
VORLIND_HLSL_BINARY_LEVEL(parseRelational, parseShift, false, TokenType::Less, TokenType::Greater,
                          TokenType::LessEqual, TokenType::GreaterEqual)
VORLIND_HLSL_BINARY_LEVEL(parseShift, parseAdditive, true, TokenType::ShiftLeft,
                          TokenType::ShiftRight)
VORLIND_HLSL_BINARY_LEVEL(parseAdditive, parseMultiplicative, false, TokenType::Plus,
                          TokenType::Minus)
VORLIND_HLSL_BINARY_LEVEL(parseMultiplicative, parseUnary, false, TokenType::Star, TokenType::Slash,
                          TokenType::Percent)

#undef VORLIND_HLSL_BINARY_LEVEL

ExprPtr Parser::parseUnary() {
    // Prefix operators recurse into this method, so they stack, and they apply after postfix
    // forms: "-a.x" negates a.x.
    switch (current().type) {
        case TokenType::Plus:
        case TokenType::Minus:
        case TokenType::Tilde:
        case TokenType::Bang:
        case TokenType::PlusPlus:
        case TokenType::MinusMinus: {
            const std::string op = advance().text;
            ExprPtr operand;
            {
                NestingGuard guard(enter(), nesting_);
                operand = guard.ok() ? parseUnary() : placeholder();
            }
            Type t = operand->type;
            // Logical not yields Bool but keeps the width, so a vector of 3 gives three Bools. The
            // other prefix operators keep the operand's type.
            if (op == "!") t = Type(BaseType::Bool, operand->type.width);
            auto node = std::make_unique<UnaryExpr>(op, std::move(operand));
            node->type = t;
            return bounded(std::move(node));
        }
        case TokenType::LeftParen:
            // Two tokens of look-ahead tell a cast from a parenthesised expression: "(float3)" is
            // a cast, whereas "(float3(1, 2, 3))" has no ")" right after the type name and goes on
            // to parsePostfix.
            if (isKnownTypeName(peekToken(1)) && peekToken(2).type == TokenType::RightParen) {
                advance();
                return parseCast();
            }
            return parsePostfix();
        default:
            return parsePostfix();
    }
}

// After the opening parenthesis of a cast: the type name, ")", the operand.
ExprPtr Parser::parseCast() {
    // A type name that resolves to Unknown is treated as scalar float, so the node has a usable
    // target type.
    const Type target = [&] {
        Type t = parseTypeName(expect(TokenType::Identifier, "type name").text);
        if (t.base == BaseType::Unknown) t = Type(BaseType::Float, 1);
        return t;
    }();
    expect(TokenType::RightParen, ")");
    ExprPtr operand;
    {
        NestingGuard guard(enter(), nesting_);
        // The operand is a unary expression, so "(float)a * b" casts only a, while "(float)v.x"
        // casts v.x.
        operand = guard.ok() ? parseUnary() : placeholder();
    }
    return bounded(std::make_unique<CastExpr>(target, std::move(operand)));
}

// Loops instead of recursing, with the expression so far becoming the object of the next form:
// "m[1].x" is first an index node, then a swizzle of it.
ExprPtr Parser::parsePostfix() {
    ExprPtr expr = parsePrimary();
    while (true) {
        if (check(TokenType::Dot)) {
            advance();
            const std::string member = expect(TokenType::Identifier, "member name").text;
            // Unknown marks a member whose type cannot be told from its name;
            // parseAssignmentExpression checks for it.
            Type t(BaseType::Unknown, 1);
            if (isSwizzle(member)) {
                // The letter count is the width: ".xy" on an int vector gives an int of width 2.
                t = Type(isScalarBase(expr->type.base) ? expr->type.base : BaseType::Float,
                         static_cast<int32_t>(member.size()));
            }
            auto node = std::make_unique<MemberAccessExpr>(std::move(expr), member);
            node->type = t;
            expr = bounded(std::move(node));
        } else if (check(TokenType::LeftBracket)) {
            advance();
            ExprPtr index = parseTernary();
            expect(TokenType::RightBracket, "]");
            // This reference points into the node held by expr, so it must not be used once expr
            // is moved into the new node below.
            const Type& object = expr->type;
            Type t = object;
            // The matrix test has to come first, because a matrix with a width of 2 or more would
            // also pass the vector test and yield one component instead of a row. A matrix of
            // width 4 gives a float of width 4; an object of width 1 keeps its type.
            if (object.matrixRows >= 1) {
                t = Type(BaseType::Float, object.width);
            } else if (object.width >= 2) {
                t = Type(object.base, 1);
            }
            auto node = std::make_unique<ArrayAccessExpr>(std::move(expr), std::move(index));
            node->type = t;
            expr = bounded(std::move(node));
        } else if (check(TokenType::PlusPlus) || check(TokenType::MinusMinus)) {
            const std::string op = advance().text;
            const Type t = expr->type;
            auto node = std::make_unique<PostfixUnaryExpr>(op, std::move(expr));
            node->type = t;
            expr = bounded(std::move(node));
        } else {
            return expr;
        }
    }
}

ExprPtr Parser::parsePrimary() {
    const Token& tok = current();
    switch (tok.type) {
        case TokenType::IntLiteral:
            return std::make_unique<LiteralExpr>(advance().text, Type(BaseType::Int, 1));
        case TokenType::FloatLiteral:
            return std::make_unique<LiteralExpr>(advance().text, Type(BaseType::Float, 1));
        case TokenType::True:
        case TokenType::False:
            return std::make_unique<LiteralExpr>(advance().text, Type(BaseType::Bool, 1));
        case TokenType::Identifier: {
            const std::string name = advance().text;
            if (check(TokenType::LeftParen)) {
                // Type names are tested before function names, so "float3(...)" builds a
                // constructor node and never reaches the function lookup.
                if (isTypeConstructor(name)) return parseConstructorCall(name);
                return parseFunctionCall(name);
            }
            if (name.rfind("sampler_", 0) == 0) trackExtraTexture(name);
            auto node = std::make_unique<IdentifierExpr>(name);
            // An undeclared name is no error here: it is taken as scalar float and declared as
            // such, so later lookups find the same type.
            if (const SymbolInfo* info = symbols.lookup(name)) {
                node->type = info->type;
            } else {
                node->type = Type(BaseType::Float, 1);
                symbols.declare(name, node->type);
            }
            return node;
        }
        case TokenType::LeftParen: {
            advance();
            if (isKnownTypeName(current()) && peekToken(1).type == TokenType::RightParen)
                return parseCast();
            ExprPtr expr = parseAssignmentExpression();
            // The comma operator exists only inside parentheses; elsewhere a comma ends the
            // expression. "(a, b, c)" becomes ((a, b), c) and has the type of c.
            while (check(TokenType::Comma)) {
                advance();
                ExprPtr right = parseAssignmentExpression();
                const Type t = right->type;
                auto node = std::make_unique<BinaryExpr>(",", std::move(expr), std::move(right));
                node->type = t;
                expr = bounded(std::move(node));
            }
            expect(TokenType::RightParen, ")");
            return expr;
        }
        default:
            error("Unexpected token '" + tok.text + "' in expression");
            // Stepping over the offending token guarantees progress for calling loops. The end
            // token stays put so that callers still see it.
            if (!check(TokenType::EndOfFile)) advance();
            return placeholder();
    }
}

ExprList Parser::parseArguments() {
    return parseExpressionList(TokenType::LeftParen, "(", TokenType::RightParen, ")");
}

// Items are assignment expressions, so a comma separates items and "f((a, b))" has one argument.
// An empty pair gives an empty list; after a comma another item is required.
ExprList Parser::parseExpressionList(TokenType open, const char* openText, TokenType close,
                                     const char* closeText) {
    expect(open, openText);
    ExprList list;
    if (!check(close)) {
        list.push_back(parseAssignmentExpression());
        while (check(TokenType::Comma)) {
            advance();
            list.push_back(parseAssignmentExpression());
        }
    }
    expect(close, closeText);
    return list;
}

ExprPtr Parser::parseConstructorCall(const std::string& typeName) {
    const Type type = parseTypeName(typeName);
    ExprList args = parseArguments();
    return bounded(std::make_unique<ConstructorCallExpr>(type, std::move(args)));
}

// Intrinsics are looked up before declared functions, so an intrinsic's return type wins for a
// shared name. A name found in neither place becomes scalar float without an error here.
ExprPtr Parser::parseFunctionCall(const std::string& name) {
    ExprList args = parseArguments();
    std::vector<Type> argTypes;
    argTypes.reserve(args.size());
    // Types must be collected before args is moved into the node, since an intrinsic's return type
    // is computed from them.
    for (const ExprPtr& a : args) argTypes.push_back(a->type);
    auto node = std::make_unique<FunctionCallExpr>(name, std::move(args));
    if (const IntrinsicTable::Entry* entry = IntrinsicTable::instance().find(name)) {
        node->type = entry->returnType(argTypes);
    } else if (const SymbolInfo* fn = symbols.lookupFunction(name)) {
        node->type = fn->returnType;
    } else {
        node->type = Type(BaseType::Float, 1);
    }
    return bounded(std::move(node));
}

}  // namespace visualizer::hlsl
