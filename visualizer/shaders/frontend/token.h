#pragma once

#include <cstdint>
#include <string>

namespace visualizer::hlsl {

// The numbers are fixed: the parser tests tokens by them.
enum class TokenType : int32_t {
    IntLiteral = 0,
    FloatLiteral,
    Identifier,
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Ampersand,
    Pipe,
    Caret,
    Tilde,
    Bang,
    Question,
    Colon,
    Dot,
    Comma,
    Semicolon,
    Assign,
    PlusAssign,
    MinusAssign,
    StarAssign,
    SlashAssign,
    PercentAssign,
    AmpersandAssign,
    PipeAssign,
    CaretAssign,
    Equal,
    NotEqual,
    Less,
    Greater,
    LessEqual,
    GreaterEqual,
    AndAnd,
    OrOr,
    PlusPlus,
    MinusMinus,
    ShiftLeft,
    ShiftRight,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    If,
    Else,
    For,
    While,
    Do,
    Return,
    Break,
    Continue,
    Discard,
    Struct,
    Const,
    Static,
    Inline,
    True,
    False,
    Preprocessor,
    // Counting up from IntLiteral gives Preprocessor 60, so 61 is also the next number in turn. An
    // enumerator inserted above would shift those after it and make Preprocessor 61 as well, a
    // duplicate the language accepts without an error.
    EndOfFile = 61,
};

struct Token {
    TokenType type = TokenType::EndOfFile;
    std::string text;  // number literals without their suffix; a whole "#" line for Preprocessor
    int32_t line = 1;
    int32_t column = 1;
};

}  // namespace visualizer::hlsl
