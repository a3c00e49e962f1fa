/*
 * Turns shader text into a flat token list in one forward pass. tokenize alternates between
 * skipping blanks and comments and asking nextToken for one token; nextToken looks at the first
 * byte, or two for a leading dot, and hands over to the number, word or operator routine. They
 * share one cursor, made of pos, line and column, which moves only through advance, so positions
 * stay right across newlines in comments and directives. A token gets the position of its first
 * byte, taken before any of it is consumed.
 */
#include "visualizer/shaders/frontend/lexer.h"

#include <string_view>
#include <unordered_map>

#include "visualizer/shaders/frontend/text_scan.h"

namespace visualizer::hlsl {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using text::isIdentByte;

}  // namespace

std::vector<Token> Lexer::tokenize() {
    std::vector<Token> tokens;
    while (!atEnd()) {
        skipWhitespaceAndComments();
        // Blanks or a comment at the end of the text can use up the rest, and nextToken needs at
        // least one byte to read.
        if (atEnd()) break;
        Token t = nextToken();
        // An EndOfFile type from nextToken marks a byte that was rejected, not the end of the
        // text. Letting it through would make a parser stop in the middle of the source.
        if (t.type != TokenType::EndOfFile) tokens.push_back(std::move(t));
    }
    Token end;
    end.type = TokenType::EndOfFile;
    end.line = line;
    end.column = column;
    tokens.push_back(std::move(end));
    return tokens;
}

// Type names such as float aren't in the table, so they come out as Identifier and the parser has
// to recognise them. The string_view keys point at literals, which outlive the static map.
TokenType Lexer::keywordType(const std::string& text) {
    static const std::unordered_map<std::string_view, TokenType> keywords = {
        {"if", TokenType::If},           {"else", TokenType::Else},
        {"for", TokenType::For},         {"while", TokenType::While},
        {"do", TokenType::Do},           {"return", TokenType::Return},
        {"break", TokenType::Break},     {"continue", TokenType::Continue},
        {"discard", TokenType::Discard}, {"struct", TokenType::Struct},
        {"const", TokenType::Const},     {"static", TokenType::Static},
        {"inline", TokenType::Inline},   {"true", TokenType::True},
        {"false", TokenType::False},
    };
    auto it = keywords.find(text);
    return it == keywords.end() ? TokenType::Identifier : it->second;
}

// Reads without a bounds check, so callers must know that a byte is left. Columns count bytes from
// 1, and a tab counts as one.
char Lexer::advance() {
    const char c = source[pos++];
    if (c == '\n') {
        ++line;
        column = 1;
    } else {
        ++column;
    }
    return c;
}

// Loops because blanks and comments can follow each other in any order. A line comment stops
// before its newline, which the next round takes as a blank.
void Lexer::skipWhitespaceAndComments() {
    while (!atEnd()) {
        const char c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            advance();
        } else if (c == '/' && peek(1) == '/' && has(1)) {
            while (!atEnd() && peek() != '\n') advance();
        } else if (c == '/' && peek(1) == '*' && has(1)) {
            advance();
            advance();
            while (!atEnd() && !(peek() == '*' && has(1) && peek(1) == '/')) advance();
            // A comment that is never closed runs to the end of the text, where there is no
            // closing pair to step over.
            if (!atEnd()) {
                advance();
                advance();
            }
        } else {
            return;
        }
    }
}

// The order of the tests decides the token kind. The caller must have skipped blanks and comments,
// or a comment's slash would be read as an operator.
Token Lexer::nextToken() {
    const int32_t startLine = line;
    const int32_t startColumn = column;
    const char c = peek();
    if (c == '#') {
        Token t;
        t.type = TokenType::Preprocessor;
        t.line = startLine;
        t.column = startColumn;
        // A directive becomes one token up to the newline, which is left for the blank skipper. A
        // backslash right before the newline joins the next line to it, and both bytes stay in the
        // text.
        while (!atEnd() && peek() != '\n') {
            if (peek() == '\\' && has(1) && peek(1) == '\n') {
                t.text += advance();
                t.text += advance();
                continue;
            }
            t.text += advance();
        }
        return t;
    }
    // A dot starts a number only when a digit follows, so ".5" is one literal while the dot in
    // "uv.x" goes to lexOperator.
    if (isDigit(c) || (c == '.' && has(1) && isDigit(peek(1))))
        return lexNumber(startLine, startColumn);
    if (isLetter(c) || c == '_') return lexIdentifier(startLine, startColumn);
    return lexOperator(startLine, startColumn);
}

Token Lexer::lexNumber(int32_t startLine, int32_t startColumn) {
    Token t;
    t.line = startLine;
    t.column = startColumn;
    // Hex has to be tried first, or "0x1F" would split into the number 0 and the word x1F. It also
    // returns before the suffix tests, because a final f is a digit here.
    if (peek() == '0' && has(1) && (peek(1) == 'x' || peek(1) == 'X')) {
        t.text += advance();
        t.text += advance();
        while (!atEnd() && isHexDigit(peek())) t.text += advance();
        t.type = TokenType::IntLiteral;
        return t;
    }
    bool isFloat = false;
    while (!atEnd() && isDigit(peek())) t.text += advance();
    // A dot followed by another dot isn't part of the number: "1..2" gives 1, a dot and .2. A
    // single trailing dot is, so "1." is a float.
    if (!atEnd() && peek() == '.' && !(has(1) && peek(1) == '.')) {
        isFloat = true;
        t.text += advance();
        while (!atEnd() && isDigit(peek())) t.text += advance();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
        isFloat = true;
        t.text += advance();
        if (!atEnd() && (peek() == '+' || peek() == '-')) t.text += advance();
        while (!atEnd() && isDigit(peek())) t.text += advance();
    }
    // The f and h suffixes are consumed but not stored. "1f" therefore has the text "1" with type
    // FloatLiteral, and only the type tells it from an integer.
    if (!atEnd() && (peek() == 'f' || peek() == 'F')) {
        isFloat = true;
        advance();
    }
    if (!atEnd() && (peek() == 'h' || peek() == 'H')) {
        isFloat = true;
        advance();
    }
    t.type = isFloat ? TokenType::FloatLiteral : TokenType::IntLiteral;
    return t;
}

Token Lexer::lexIdentifier(int32_t startLine, int32_t startColumn) {
    Token t;
    t.line = startLine;
    t.column = startColumn;
    while (!atEnd() && isIdentByte(peek())) t.text += advance();
    // The lookup waits for the whole word, so "iffy" is an identifier and not the keyword if
    // followed by fy.
    t.type = keywordType(t.text);
    return t;
}

// Consumes one byte, then looks at the next to prefer a two-byte operator. "a+++b" thus reads as
// a, ++, +, b.
Token Lexer::lexOperator(int32_t startLine, int32_t startColumn) {
    Token t;
    t.line = startLine;
    t.column = startColumn;
    const int32_t byteLine = line;
    const char c = advance();
    t.text = std::string(1, c);
    const bool more = !atEnd();
    const char n = more ? peek() : '\0';
    // Consumes the second byte of an operator and sets the type. A branch that doesn't call it
    // leaves that byte for the next token.
    auto take = [&](TokenType type) {
        t.text += advance();
        t.type = type;
    };
    switch (c) {
        case '+':
            if (more && n == '=')
                take(TokenType::PlusAssign);
            else if (more && n == '+')
                take(TokenType::PlusPlus);
            else
                t.type = TokenType::Plus;
            break;
        case '-':
            if (more && n == '=')
                take(TokenType::MinusAssign);
            else if (more && n == '-')
                take(TokenType::MinusMinus);
            else
                t.type = TokenType::Minus;
            break;
        case '*':
            if (more && n == '=')
                take(TokenType::StarAssign);
            else
                t.type = TokenType::Star;
            break;
        case '/':
            if (more && n == '=')
                take(TokenType::SlashAssign);
            else
                t.type = TokenType::Slash;
            break;
        case '%':
            if (more && n == '=')
                take(TokenType::PercentAssign);
            else
                t.type = TokenType::Percent;
            break;
        case '&':
            if (more && n == '=')
                take(TokenType::AmpersandAssign);
            else if (more && n == '&')
                take(TokenType::AndAnd);
            else
                t.type = TokenType::Ampersand;
            break;
        case '|':
            if (more && n == '=')
                take(TokenType::PipeAssign);
            else if (more && n == '|')
                take(TokenType::OrOr);
            else
                t.type = TokenType::Pipe;
            break;
        case '^':
            if (more && n == '=')
                take(TokenType::CaretAssign);
            else
                t.type = TokenType::Caret;
            break;
        case '!':
            if (more && n == '=')
                take(TokenType::NotEqual);
            else
                t.type = TokenType::Bang;
            break;
        case '=':
            if (more && n == '=')
                take(TokenType::Equal);
            else
                t.type = TokenType::Assign;
            break;
        case '<':
            if (more && n == '<')
                take(TokenType::ShiftLeft);
            else if (more && n == '=')
                take(TokenType::LessEqual);
            else
                t.type = TokenType::Less;
            break;
        case '>':
            if (more && n == '>')
                take(TokenType::ShiftRight);
            else if (more && n == '=')
                take(TokenType::GreaterEqual);
            else
                t.type = TokenType::Greater;
            break;
        case '~':
            t.type = TokenType::Tilde;
            break;
        case '?':
            t.type = TokenType::Question;
            break;
        case ':':
            t.type = TokenType::Colon;
            break;
        case '.':
            t.type = TokenType::Dot;
            break;
        case ',':
            t.type = TokenType::Comma;
            break;
        case ';':
            t.type = TokenType::Semicolon;
            break;
        case '(':
            t.type = TokenType::LeftParen;
            break;
        case ')':
            t.type = TokenType::RightParen;
            break;
        case '{':
            t.type = TokenType::LeftBrace;
            break;
        case '}':
            t.type = TokenType::RightBrace;
            break;
        case '[':
            t.type = TokenType::LeftBracket;
            break;
        case ']':
            t.type = TokenType::RightBracket;
            break;
        default:
            // The byte is already consumed, so the scan moves on after the message. It works on
            // single bytes: a two-byte UTF-8 character outside comments and directives gives two
            // messages.
            errors.push_back("Unknown character '" + std::string(1, c) + "' at line " +
                             std::to_string(byteLine));
            t.type = TokenType::EndOfFile;
            t.text.clear();
            break;
    }
    return t;
}

}  // namespace visualizer::hlsl
