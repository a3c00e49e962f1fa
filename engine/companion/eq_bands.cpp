/*
 * Turns comma-separated query text into equalizer bands. parseBands splits the text with splitCsv,
 * reads each piece with leadingDouble, and then lays the filter types over the bands it kept. Bad
 * pieces are passed over without an error, so the result may be shorter than the input suggests.
 */
#include "engine/companion/eq_bands.h"

#include <charconv>
#include <climits>
#include <cmath>

#include "engine/companion/query_params.h"

namespace player {

std::vector<std::string> splitCsv(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::optional<double> leadingDouble(std::string_view text) {
    // from_chars, not strtod: the host's locale must not change what "0.7" means.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    // from_chars accepts a leading '-' but not a '+'.
    if (i < text.size() && text[i] == '+') ++i;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan", hence the finite check.
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::vector<ParsedBand> parseBands(std::string_view bands, const std::string* filters) {
    const auto parts = splitCsv(bands);
    std::vector<ParsedBand> out;
    // Adding to i, rather than subtracting from size(), avoids unsigned wrap on short lists.
    for (std::size_t i = 0; i + 2 < parts.size(); i += 3) {
        const auto f = leadingDouble(parts[i]);
        const auto g = leadingDouble(parts[i + 1]);
        const auto q = leadingDouble(parts[i + 2]);
        if (f && g && q) out.push_back(ParsedBand{*f, *g, *q, 0});
    }
    if (filters != nullptr) {
        const auto types = splitCsv(*filters);
        // With the second of three triples dropped, filters "1,2" give the first band 1 and the
        // third 2. A piece that is no integer, or is outside int32, leaves type 0.
        for (std::size_t i = 0; i < types.size() && i < out.size(); ++i) {
            const auto t = leadingSigned(types[i]);
            if (t && *t >= INT32_MIN && *t <= INT32_MAX)
                out[i].filterType = static_cast<int32_t>(*t);
        }
    }
    return out;
}

}  // namespace player
