/*
 * Runs the Lexer over short texts and checks the tokens, their positions and the recorded errors.
 * The lex helper reduces a token list to pairs of type and text, which lets whole sequences be
 * compared at once; tests that need lines, columns or errors use a Lexer directly. The expected
 * lists rest on one rule: tokenize ends its result with an EndOfFile token, even for empty input.
 */
#include "visualizer/shaders/frontend/lexer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace visualizer::hlsl {
namespace {

using Kinds = std::vector<std::pair<TokenType, std::string>>;

Kinds lex(const std::string& text) {
    Lexer lexer(text);
    Kinds out;
    // Line and column are dropped here, so tests built on this helper say nothing about positions.
    for (const Token& t : lexer.tokenize()) out.emplace_back(t.type, t.text);
    return out;
}

TEST(ShaderLexer, EmptyAndCommentOnlyTextsEndAtTheLastByte) {
    Lexer empty("");
    auto tokens = empty.tokenize();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].type, TokenType::EndOfFile);
    EXPECT_EQ(tokens[0].line, 1);
    EXPECT_EQ(tokens[0].column, 1);
    // A second call gives one token again, so tokens from the first call do not pile up.
    EXPECT_EQ(empty.tokenize().size(), 1u);

    Lexer comments("  // x\n/* y\n */ ");
    tokens = comments.tokenize();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].line, 3);
    EXPECT_EQ(tokens[0].column, 5);

    Lexer unclosed("a /* never closed");
    tokens = unclosed.tokenize();
    ASSERT_EQ(tokens.size(), 2u);
    // An unclosed block comment swallows the rest of the text without an error; only the
    // identifier and EndOfFile remain.
    EXPECT_TRUE(unclosed.errors.empty());
}

TEST(ShaderLexer, PositionsCountBytesAndNewlines) {
    Lexer spaces("a\n  b");
    auto t = spaces.tokenize();
    EXPECT_EQ(std::make_pair(t[1].line, t[1].column), std::make_pair(2, 3));
    Lexer tab("a\n\tb");
    t = tab.tokenize();
    // A tab advances the column by one, like any other byte.
    EXPECT_EQ(std::make_pair(t[1].line, t[1].column), std::make_pair(2, 2));
    Lexer block("a/*b\nc*/d");
    t = block.tokenize();
    EXPECT_EQ(std::make_pair(t[1].line, t[1].column), std::make_pair(2, 4));
    Lexer cr("x\r\ny");
    t = cr.tokenize();
    EXPECT_EQ(std::make_pair(t[1].line, t[1].column), std::make_pair(2, 1));
}

TEST(ShaderLexer, DeclarationWithEveryNumberForm) {
    // The f suffix makes 2.0f a float but is not kept in the token text.
    const Kinds expected = {
        {TokenType::Identifier, "float4"}, {TokenType::Identifier, "c"},
        {TokenType::Assign, "="},          {TokenType::Identifier, "float4"},
        {TokenType::LeftParen, "("},       {TokenType::IntLiteral, "1"},
        {TokenType::Comma, ","},           {TokenType::FloatLiteral, ".5"},
        {TokenType::Comma, ","},           {TokenType::FloatLiteral, "2.0"},
        {TokenType::Comma, ","},           {TokenType::FloatLiteral, "1e-3"},
        {TokenType::RightParen, ")"},      {TokenType::Semicolon, ";"},
        {TokenType::EndOfFile, ""},
    };
    EXPECT_EQ(lex("float4 c = float4(1, .5, 2.0f, 1e-3);"), expected);
}

struct LexCase {
    const char* text;
    Kinds expected;
};

TEST(ShaderLexer, NumberAndOperatorEdges) {
    // A dot after digits joins the number unless another dot follows: "1.xxx" gives "1." and
    // "xxx", while "1..2" gives 1, a dot and ".2". The suffix h alone turns 1 into a float, but u
    // is no suffix and starts an identifier. An exponent without digits stays in the literal, as
    // in "1e". Operators take the longest known form, so "a+++b" is ++ then +, but <<= has no
    // token of its own and splits in two. Keywords match only in lower case.
    const LexCase cases[] = {
        {"1.xxx", {{TokenType::FloatLiteral, "1."}, {TokenType::Identifier, "xxx"}}},
        {"1h", {{TokenType::FloatLiteral, "1"}}},
        {"2.5fh", {{TokenType::FloatLiteral, "2.5"}}},
        {"0x1F", {{TokenType::IntLiteral, "0x1F"}}},
        {"0x", {{TokenType::IntLiteral, "0x"}}},
        {"0x1.5", {{TokenType::IntLiteral, "0x1"}, {TokenType::FloatLiteral, ".5"}}},
        {"1..2",
         {{TokenType::IntLiteral, "1"}, {TokenType::Dot, "."}, {TokenType::FloatLiteral, ".2"}}},
        {"1.", {{TokenType::FloatLiteral, "1."}}},
        {"1e", {{TokenType::FloatLiteral, "1e"}}},
        {"3E+", {{TokenType::FloatLiteral, "3E+"}}},
        {"1u", {{TokenType::IntLiteral, "1"}, {TokenType::Identifier, "u"}}},
        {"x/=2",
         {{TokenType::Identifier, "x"},
          {TokenType::SlashAssign, "/="},
          {TokenType::IntLiteral, "2"}}},
        {"x/2",
         {{TokenType::Identifier, "x"}, {TokenType::Slash, "/"}, {TokenType::IntLiteral, "2"}}},
        {"x//2", {{TokenType::Identifier, "x"}}},
        {"a+++b",
         {{TokenType::Identifier, "a"},
          {TokenType::PlusPlus, "++"},
          {TokenType::Plus, "+"},
          {TokenType::Identifier, "b"}}},
        {"x<<=1",
         {{TokenType::Identifier, "x"},
          {TokenType::ShiftLeft, "<<"},
          {TokenType::Assign, "="},
          {TokenType::IntLiteral, "1"}}},
        {"p->q",
         {{TokenType::Identifier, "p"},
          {TokenType::Minus, "-"},
          {TokenType::Greater, ">"},
          {TokenType::Identifier, "q"}}},
        {"|= || | &= && & ^= >= <= != ==",
         {{TokenType::PipeAssign, "|="},
          {TokenType::OrOr, "||"},
          {TokenType::Pipe, "|"},
          {TokenType::AmpersandAssign, "&="},
          {TokenType::AndAnd, "&&"},
          {TokenType::Ampersand, "&"},
          {TokenType::CaretAssign, "^="},
          {TokenType::GreaterEqual, ">="},
          {TokenType::LessEqual, "<="},
          {TokenType::NotEqual, "!="},
          {TokenType::Equal, "=="}}},
        {"a::b",
         {{TokenType::Identifier, "a"},
          {TokenType::Colon, ":"},
          {TokenType::Colon, ":"},
          {TokenType::Identifier, "b"}}},
        {"Return IF True true false inline",
         {{TokenType::Identifier, "Return"},
          {TokenType::Identifier, "IF"},
          {TokenType::Identifier, "True"},
          {TokenType::True, "true"},
          {TokenType::False, "false"},
          {TokenType::Inline, "inline"}}},
        {"x /", {{TokenType::Identifier, "x"}, {TokenType::Slash, "/"}}},
    };
    for (const auto& c : cases) {
        Kinds expected = c.expected;
        // Added here so that the rows above need not repeat the closing token.
        expected.emplace_back(TokenType::EndOfFile, "");
        EXPECT_EQ(lex(c.text), expected) << c.text;
    }
}

TEST(ShaderLexer, PreprocessorLinesKeepContinuations) {
    Lexer lexer("#define A \\\n1\nb #pragma x\nc");
    auto t = lexer.tokenize();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].type, TokenType::Preprocessor);
    EXPECT_EQ(t[0].text, "#define A \\\n1");
    EXPECT_EQ(t[1].text, "b");
    EXPECT_EQ(t[1].line, 3);
    EXPECT_EQ(t[2].type, TokenType::Preprocessor);
    EXPECT_EQ(t[2].text, "#pragma x");
    EXPECT_EQ(t[3].line, 4);
}

TEST(ShaderLexer, UnknownBytesAreRecordedAndSkipped) {
    // The explicit length of 10 covers the literal's bytes. The zero byte is appended separately
    // and must be handled as an unknown character, not as the end of the text.
    Lexer lexer(std::string("a $ b\n\"@\x01\x80", 10) + std::string(1, '\0'));
    auto t = lexer.tokenize();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].text, "a");
    EXPECT_EQ(t[1].text, "b");
    // The six are the dollar sign, the quote, the at sign, 0x01, 0x80 and the zero byte, in input
    // order.
    ASSERT_EQ(lexer.errors.size(), 6u);
    EXPECT_EQ(lexer.errors[0], "Unknown character '$' at line 1");
    EXPECT_EQ(lexer.errors[1], "Unknown character '\"' at line 2");
    EXPECT_EQ(lexer.errors[5],
              std::string("Unknown character '") + std::string(1, '\0') + "' at line 2");
}

}  // namespace
}  // namespace visualizer::hlsl
