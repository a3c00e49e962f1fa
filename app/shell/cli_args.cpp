/*
 * Turns the argument list into a map once and answers lookups from that map. The number parser
 * reports bad text as an empty optional, which intValue turns into the caller's fallback.
 */
#include "app/shell/cli_args.h"

#include <limits>

namespace vorlind::cli_args {

Args parse(const std::vector<std::string>& argv) {
    Args args;
    if (argv.size() < 2) return args;
    std::size_t i = 1;
    while (i < argv.size()) {
        const std::string& word = argv[i];
        // A key takes the next argument even when that one has dashes too: "--a --b 1" stores a =
        // "--b" and skips "1". A key at the very end has no value and is dropped.
        if (word.rfind("--", 0) == 0 && i + 1 < argv.size()) {
            args[word.substr(2)] = argv[i + 1];
            i += 2;
        } else {
            i += 1;
        }
    }
    return args;
}

std::optional<int32_t> parseInt32(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Catches empty text and a lone sign, which would otherwise come out as 0.
    if (i == text.size()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the most negative 32-bit value.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 - (c - '0');
        // Checking after each digit keeps the 64-bit value from overflowing on long text.
        // "2147483648" passes here as -2147483648 and is refused by the positive check below.
        if (value < static_cast<int64_t>(std::numeric_limits<int32_t>::min())) return std::nullopt;
    }
    if (!negative) {
        if (-value > static_cast<int64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int32_t>(-value);
    }
    return static_cast<int32_t>(value);
}

int32_t intValue(const Args& args, const std::string& key, int32_t fallback) {
    const auto it = args.find(key);
    if (it == args.end()) return fallback;
    return parseInt32(it->second).value_or(fallback);
}

std::optional<std::string> value(const Args& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return it->second;
}

std::string describe(const Args& args) {
    std::string out;
    for (const auto& [key, val] : args) {
        if (!out.empty()) out += ' ';
        out += "--" + key + ' ' + (key == "token" ? std::string("***") : val);
    }
    return out;
}

}  // namespace vorlind::cli_args
