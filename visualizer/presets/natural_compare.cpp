/*
 * Walks both names in step, comparing digit runs as numbers and other characters one at a time
 * without regard to case.
 */
#include "visualizer/presets/natural_compare.h"

#include <cctype>
#include <cstddef>
#include <cstdint>

namespace visualizer {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int8_t lowered(char c) {
    // The C locale's lower-casing leaves bytes above 0x7F alone; they compare as negative.
    return static_cast<int8_t>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

bool naturalCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ia = i;
            std::size_t jb = j;
            while (ia < a.size() && a[ia] == '0') ++ia;
            while (jb < b.size() && b[jb] == '0') ++jb;
            const std::size_t za = ia - i;
            const std::size_t zb = jb - j;
            std::size_t ea = ia;
            std::size_t eb = jb;
            while (ea < a.size() && isDigit(a[ea])) ++ea;
            while (eb < b.size() && isDigit(b[eb])) ++eb;
            const std::size_t la = ea - ia;
            const std::size_t lb = eb - jb;
            // With leading zeros skipped, more digits mean a larger value: "2" sorts before "10".
            // No number is built, so long runs cannot overflow.
            if (la != lb) return la < lb;
            for (std::size_t k = 0; k < la; ++k) {
                if (a[ia + k] != b[jb + k]) return a[ia + k] < b[jb + k];
            }
            // Equal values differ only in zeros: "007" sorts before "07".
            if (za != zb) return za > zb;
            i = ea;
            j = eb;
            continue;
        }
        const int8_t ca = lowered(a[i]);
        const int8_t cb = lowered(b[j]);
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // Runs that pass have equal lengths, so i and j stay equal; here one name is a prefix of the
    // other, and the shorter goes first.
    return a.size() < b.size();
}

}  // namespace visualizer
