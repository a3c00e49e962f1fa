#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/shaders/frontend/token.h"

namespace visualizer::hlsl {

// Cuts one shader section into tokens. Never fails: bytes no rule accepts are
// recorded in `errors` and skipped. Each lexer belongs to one parse on one thread.
class Lexer {
public:
    explicit Lexer(std::string text) : source(std::move(text)) {}

    // Always ends with one EndOfFile token; the position is not reset, so a
    // second call yields only EndOfFile.
    std::vector<Token> tokenize();

    static TokenType keywordType(const std::string& text);

    std::string source;
    size_t pos = 0;
    int32_t line = 1;
    int32_t column = 1;
    std::vector<std::string> errors;

private:
    void skipWhitespaceAndComments();
    Token nextToken();
    char advance();
    Token lexNumber(int32_t line, int32_t column);
    Token lexIdentifier(int32_t line, int32_t column);
    Token lexOperator(int32_t line, int32_t column);

    bool atEnd() const { return pos >= source.size(); }
    char peek(size_t ahead = 0) const {
        return pos + ahead < source.size() ? source[pos + ahead] : '\0';
    }
    bool has(size_t ahead) const { return pos + ahead < source.size(); }
};

}  // namespace visualizer::hlsl
