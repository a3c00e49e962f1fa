/*
 * Turns expression source into tokens for the parser, one per `xev_lex` call. A scanner is
 * initialised, given its text, read until `XEV_EOF` and then destroyed. Whitespace and comments
 * are consumed inside the call, with the comment state kept in the scanner's mode. Text is
 * consumed through `match`, which keeps the position, line and column in step. Numbers and names
 * travel in the token value, and the compile context decides whether a name is a function or a
 * variable.
 */
#include "visualizer/expr/scanner.h"

#include <locale.h>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "visualizer/expr/compile_bounds.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/tree_builder.h"

namespace {

// These tests are plain ASCII comparisons, so the locale has no influence and bytes above 127
// match none of them.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdent(char c) { return isIdentStart(c) || isDigit(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be lower case, since only the text is folded. This is a prefix test: whatever
// follows the word is not looked at.
bool startsWithIgnoreCase(const std::string& text, size_t at, const char* word) {
    const size_t n = std::strlen(word);
    if (at + n > text.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower(text[at + i]) != word[i]) return false;
    }
    return true;
}

// Consumes `length` characters as one matched text and records its location. A newline
// moves to the next line first and then counts as a character itself.
void match(xev_scanner* s, size_t length, bool newline) {
    // The first character after a newline therefore starts at column 1, not 0.
    if (newline) {
        ++s->line;
        s->column = 0;
    }
    s->last.first_line = s->line;
    s->last.first_column = s->column;
    s->column += static_cast<int32_t>(length);
    s->last.last_line = s->line;
    // One past the last character, as the length has already been added.
    s->last.last_column = s->column;
    s->position += length;
}

// The length of a decimal number at `at`, or 0.
size_t numberLength(const std::string& t, size_t at) {
    size_t i = at;
    bool digits = false;
    while (i < t.size() && isDigit(t[i])) {
        ++i;
        digits = true;
    }
    if (i < t.size() && t[i] == '.') {
        size_t j = i + 1;
        bool fraction = false;
        while (j < t.size() && isDigit(t[j])) {
            ++j;
            fraction = true;
        }
        // A lone `.` is no number, while `5.` and `.5` both are.
        if (!digits && !fraction) return 0;
        i = j;
    } else if (!digits) {
        return 0;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        // The exponent belongs to the number only if a digit follows: `1.5e-3` has length 6, but
        // `2e+` has length 1 and leaves `e` to be read as a name.
        if (j < t.size() && isDigit(t[j])) {
            while (j < t.size() && isDigit(t[j])) ++j;
            i = j;
        }
    }
    return i - at;
}

int singleCharacterToken(char c) {
    switch (c) {
        case '<':
        case '>':
        case '+':
        case '-':
        case '*':
        case '/':
        case '%':
        case '^':
        case '&':
        case '|':
        case '!':
        case '=':
        case '(':
        case ')':
        case '[':
        case ']':
        case '?':
        case ':':
        case ',':
        case ';':
            // The token code is the character's own value, so -1 can mean no token.
            return static_cast<unsigned char>(c);
        default:
            return -1;
    }
}

// Gets the next character as '\0' at the end of the text, which matches no pair.
int twoCharacterToken(char a, char b) {
    if (b == '=') {
        switch (a) {
            case '+':
                return ADDOP;
            case '-':
                return SUBOP;
            case '%':
                return MODOP;
            case '|':
                return OROP;
            case '&':
                return ANDOP;
            case '/':
                return DIVOP;
            case '*':
                return MULOP;
            case '^':
                return POWOP;
            case '=':
                return EQUAL;
            case '<':
                return BELEQ;
            case '>':
                return ABOEQ;
            case '!':
                return NOTEQ;
            default:
                return -1;
        }
    }
    if (a == '|' && b == '|') return BOOLOR;
    if (a == '&' && b == '&') return BOOLAND;
    return -1;
}

// `$` constants; the length matched, or 0 when none starts here.
size_t dollarConstant(const std::string& t, size_t at, double* value) {
    // Expects `$` at `at`, and counts it in `rest` and in the returned lengths.
    const size_t rest = t.size() - at;
    if (rest >= 3 && (t[at + 1] == 'x' || t[at + 1] == 'X') && isHex(t[at + 2])) {
        size_t i = at + 2;
        uint64_t v = 0;
        bool overflow = false;
        while (i < t.size() && isHex(t[i])) {
            const char c = t[i];
            const uint64_t digit = isDigit(c) ? uint64_t(c - '0') : uint64_t(lower(c) - 'a' + 10);
            // Tested before multiplying, because `v` wraps afterwards. An overflowing constant
            // still consumes its whole run of digits and becomes `UINT64_MAX`. In the normal case
            // `$xFF` goes 15, then 15 * 16 + 15 = 255.
            if (v > (UINT64_MAX - digit) / 16) overflow = true;
            v = v * 16 + digit;
            ++i;
        }
        *value = static_cast<double>(overflow ? UINT64_MAX : v);
        return i - at;
    }
    // The byte is read as signed, so `$'A'` is 65 but byte 0xE9 gives -23. A newline is refused,
    // since the token is matched without a line change.
    if (rest >= 4 && t[at + 1] == '\'' && t[at + 2] != '\n' && t[at + 3] == '\'') {
        *value = static_cast<double>(static_cast<int8_t>(t[at + 2]));
        return 4;
    }
    if (startsWithIgnoreCase(t, at + 1, "phi")) {
        *value = 1.6180340051651;
        return 4;
    }
    // The value is pi rounded to single precision, so it departs from the double constant in the
    // seventh decimal. As only a prefix is compared, `$pix` gives this constant followed by the
    // name `x`.
    if (startsWithIgnoreCase(t, at + 1, "pi")) {
        *value = 3.1415927410125732;
        return 3;
    }
    if (startsWithIgnoreCase(t, at + 1, "e")) {
        *value = 2.7182817459106445;
        return 2;
    }
    return 0;
}

// Decimal text in the C locale whatever the process's locale, with strtod's overflow
// and underflow results.
double decimalValue(const std::string& t, size_t at, size_t length) {
    // Created once on first use and shared by later calls. If creation fails, the conversion below
    // falls back to the process's locale.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    char buffer[64];
    std::string longText;
    const char* text = buffer;
    // The digits are copied so that strtod stops where `numberLength` did: in `0x10` the number is
    // just `0`, whereas strtod on the raw text would read hexadecimal 16. Texts of 64 characters
    // or more go to the heap instead.
    if (length < sizeof buffer) {
        std::memcpy(buffer, t.data() + at, length);
        buffer[length] = '\0';
    } else {
        longText.assign(t, at, length);
        text = longText.c_str();
    }
    return cLocale ? strtod_l(text, nullptr, cLocale) : std::strtod(text, nullptr);
}

// The copy comes from malloc, so whoever receives it must release it with free; null means no
// memory.
char* copyText(const std::string& t, size_t at, size_t length) {
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (!text) return nullptr;
    std::memcpy(text, t.data() + at, length);
    text[length] = '\0';
    return text;
}

}  // namespace

int xev_lex_init(xev_scanner** scanner) {
    *scanner = new xev_scanner;
    return 0;
}

// Keeps its own copy, so the caller's text may go away afterwards; null acts as empty text. Line
// and column are not reset here.
xev_scanner* xev__scan_string(const char* text, xev_scanner* scanner) {
    scanner->text = text ? text : "";
    scanner->position = 0;
    scanner->mode = xev_scanner::Normal;
    return scanner;
}

// Drops only the text; the scanner itself still needs `xev_lex_destroy`.
void xev__delete_buffer(xev_scanner* buffer, xev_scanner*) {
    if (!buffer) return;
    buffer->text.clear();
    buffer->text.shrink_to_fit();
}

int xev_lex_destroy(xev_scanner* scanner) {
    delete scanner;
    return 0;
}

int xev_lex(XEV_STYPE* value, XEV_LTYPE* location, xev_compile_context* context, xev_scanner* s) {
    // Checked once per token, so a long source stops soon after its compile bounds are reached.
    if (xev::compileMustStop()) {
        // Recorded here: a token of its own ends the parse without a syntax error.
        *location = s->last;
        const xev_compile_bounds* bounds = xev::compileBoundsInForce();
        xev_record_error(context, s->last.first_line, s->last.first_column, s->last.last_column,
                         xev::compileStopText(bounds->stopped));
        return XEV_error;
    }
    const std::string& t = s->text;
    for (;;) {
        // Nothing is consumed here, so repeated calls keep returning the end. A block comment left
        // open also ends here without an error.
        if (s->position >= t.size()) {
            *location = s->last;
            return XEV_EOF;
        }
        const size_t at = s->position;
        const char c = t[at];
        const char next = at + 1 < t.size() ? t[at + 1] : '\0';

        if (s->mode == xev_scanner::BlockComment) {
            if (c == '*' && next == '/') {
                match(s, 2, false);
                s->mode = xev_scanner::Normal;
            } else {
                // Going one character at a time lets each newline inside the comment advance the
                // line count.
                match(s, 1, c == '\n');
            }
            continue;
        }
        if (s->mode == xev_scanner::LineComment) {
            if (c == '\n') s->mode = xev_scanner::Normal;
            match(s, 1, c == '\n');
            continue;
        }

        // Must come before the operator tests, or `//` would be read as two divisions.
        if (c == '/' && (next == '*' || next == '/')) {
            s->mode = next == '*' ? xev_scanner::BlockComment : xev_scanner::LineComment;
            match(s, 2, false);
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            match(s, 1, c == '\n');
            continue;
        }

        int token = -1;
        size_t length = 1;
        if (c == '$') {
            double v = 0.0;
            length = dollarConstant(t, at, &v);
            if (length > 0) {
                value->number = v;
                token = NUM;
            } else {
                // `dollarConstant` returned 0; a length of 1 makes the scan move past the `$`.
                length = 1;
                token = XEV_UNDEF;
            }
        } else if (isDigit(c) || (c == '.' && isDigit(next))) {
            // The condition above guarantees a digit, so the length is at least 1.
            length = numberLength(t, at);
            value->number = decimalValue(t, at, length);
            token = NUM;
        } else if (isIdentStart(c)) {
            size_t i = at + 1;
            while (i < t.size() && isIdent(t[i])) ++i;
            length = i - at;
            // Any letter case counts, but only the whole name: `gmem2` is an ordinary identifier.
            // No text is allocated for this token.
            if (length == 4 && startsWithIgnoreCase(t, at, "gmem")) {
                token = GMEM;
            } else {
                char* text = copyText(t, at, length);
                if (!text) return XEV_UNDEF;
                value->text = text;
                token = xev_compiler_name_is_function(context, text) ? FUNC : VAR;
            }
        } else if ((token = twoCharacterToken(c, next)) >= 0) {
            length = 2;
        } else if ((token = singleCharacterToken(c)) < 0) {
            token = XEV_UNDEF;
        }
        // `length` is at least 1 in every branch that gets here, so each token moves the scan
        // forward.
        match(s, length, false);
        *location = s->last;
        return token;
    }
}
