/*
 * Cuts a preset name down to its family by trying three endings in a fixed order: a remix marker,
 * a digits-letters-digits variant, then a plain short number. The first match wins, and a name
 * that fits none is its own family.
 */
#include "visualizer/presets/family_key.h"

#include <cstddef>

namespace visualizer {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }

// Removes the separators left in front of a cut ending: "Alpha - " becomes "Alpha".
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '-' || text.back() == '.')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

std::string extractFamilyKey(std::string_view name) {
    if (name.empty()) return {};

    // The last marker counts, and only letters and digits may follow it: "Alpha rmx2" gives
    // "Alpha", while "Alpha rmx 2" goes on to the number rules.
    const std::size_t remix = name.rfind("rmx");
    if (remix != std::string_view::npos && remix >= 1) {
        bool alnumTail = true;
        for (std::size_t k = remix + 3; k < name.size(); ++k) alnumTail &= isAlnum(name[k]);
        if (alnumTail) return trimmed(name.substr(0, remix));
    }

    // name = ... D L T: T trailing digits, L lower-case letters, D digits.
    std::size_t t = name.size();
    while (t > 0 && isDigit(name[t - 1])) --t;
    std::size_t l = t;
    while (l > 0 && isLower(name[l - 1])) --l;
    std::size_t d = l;
    while (d > 0 && isDigit(name[d - 1])) --d;
    // T may be empty, but L may not: "Alpha 12b3" and "Alpha 12b" both give "Alpha".
    if (t > l && (l - d == 1 || l - d == 2) && d > 0) return trimmed(name.substr(0, d));

    const std::size_t run = name.size() - t;
    // "Alpha 2" is cut, but "Alpha 2024" (four digits) and "Alpha 05" (leading zero) stay whole.
    if ((run == 1 || run == 2) && name[t] != '0' && t > 0) return trimmed(name.substr(0, t));

    return std::string(name);
}

}  // namespace visualizer
