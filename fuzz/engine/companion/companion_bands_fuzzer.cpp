/*
 * Feeds arbitrary text to the band-list parsers and traps when a result breaks a rule that holds
 * for any input, such as numbers being finite.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/companion/eq_bands.h"

// The input is a band list, optionally followed by a line feed and a filter-type list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view bands = text.substr(0, split);
    const std::string filters(split == std::string_view::npos ? "" : text.substr(split + 1));
    const auto pieces = player::splitCsv(bands);
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    // Pieces and the commas between them cannot outgrow the text: "1,2,3" gives 3 characters plus
    // 2 commas, 5 in all.
    if (total + (pieces.empty() ? 0 : pieces.size() - 1) > bands.size()) __builtin_trap();
    for (const std::string* f : {static_cast<const std::string*>(nullptr), &filters}) {
        const auto parsed = player::parseBands(bands, f);
        // A band takes at least three pieces, so seven pieces allow two bands at most.
        if (parsed.size() > pieces.size() / 3) __builtin_trap();
        for (const auto& b : parsed) {
            if (!std::isfinite(b.frequency) || !std::isfinite(b.gain) || !std::isfinite(b.q))
                __builtin_trap();
            if (f == nullptr && b.filterType != 0) __builtin_trap();
        }
    }
    const auto v = player::leadingDouble(bands);
    if (v && !std::isfinite(*v)) __builtin_trap();
    return 0;
}
