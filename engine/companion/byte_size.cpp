/*
 * Reads a size in one pass over the trimmed text: number, optional blanks, optional unit, then the
 * end. The scan only marks where the number lies and picks a multiplier. Whole numbers are then
 * computed in integers and fractions in double, each path with its own overflow check.
 */
#include "engine/companion/byte_size.h"

#include <charconv>
#include <cmath>
#include <string>

namespace player {

namespace {

// Fixed ASCII ranges keep the result independent of the locale, unlike isspace and its kin.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<int64_t> parseByteSize(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    std::size_t i = 0;
    while (i < text.size() && digit(text[i])) ++i;
    const std::size_t wholeDigits = i;
    bool fraction = false;
    if (i < text.size() && text[i] == '.') {
        fraction = true;
        ++i;
        const std::size_t afterPoint = i;
        while (i < text.size() && digit(text[i])) ++i;
        // A point needs a digit on at least one side: "5." and ".5" pass, "." does not.
        if (wholeDigits == 0 && i == afterPoint) return std::nullopt;
    } else if (wholeDigits == 0) {
        return std::nullopt;
    }
    const std::string_view number = text.substr(0, i);
    while (i < text.size() && blank(text[i])) ++i;

    int64_t multiplier = 1;
    if (i < text.size()) {
        const char unit = lower(text[i++]);
        switch (unit) {
            case 'b':
                multiplier = 1;
                break;
            case 'k':
                multiplier = int64_t{1} << 10;
                break;
            case 'm':
                multiplier = int64_t{1} << 20;
                break;
            case 'g':
                multiplier = int64_t{1} << 30;
                break;
            case 't':
                multiplier = int64_t{1} << 40;
                break;
            default:
                return std::nullopt;
        }
        // 'i' and 'b' are each optional, so "2k", "2ki", "2kb" and "2kib" all mean 2048. A plain
        // 'b' takes no suffix, so "2bb" fails the end check below.
        if (unit != 'b') {
            if (i < text.size() && lower(text[i]) == 'i') ++i;
            if (i < text.size() && lower(text[i]) == 'b') ++i;
        }
        if (i != text.size()) return std::nullopt;
    }

    // Integers stay out of double, which cannot hold every value above 2^53 exactly.
    if (!fraction) {
        int64_t whole = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), whole);
        if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
        // Dividing first avoids overflowing the product: with 't' the limit is 8388607, so
        // "8388608t" is refused.
        if (whole > INT64_MAX / multiplier) return std::nullopt;
        return whole * multiplier;
    }
    // from_chars reads "5." and ".5" alike; a bare "5." has no digits after the point.
    std::string digits(number);
    if (digits.back() == '.') digits.pop_back();
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc()) return std::nullopt;
    const double product = value * static_cast<double>(multiplier);
    // The bound is 2^63, because INT64_MAX itself has no exact double; casting a value at or above
    // it would be undefined. The negated comparison also turns away NaN.
    if (!(product >= 0) || product >= 9223372036854775808.0) return std::nullopt;
    // "1.5K" gives exactly 1536; "0.3k" is 307.2 and gives 307; "0.5" gives 1.
    const double rounded = std::floor(product + 0.5);
    if (rounded >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(rounded);
}

}  // namespace player
