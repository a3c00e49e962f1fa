/*
 * Writes a palette as an object whose "p" is a list of [r, g, b] number triples, and reads that
 * form back.
 */
#include "app/palette/palette_json.h"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vorlind {

namespace {

// A float as the double whose shortest text is the float's shortest text, so that the
// entry says 0.11111111 rather than 0.1111111119389534.
double shortest(float value) {
    char text[32];
    // One byte is held back for the terminator, which strtod needs and to_chars does not write.
    const auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

}  // namespace

std::string paletteEntryJson(const Palette& palette) {
    nlohmann::json colours = nlohmann::json::array();
    for (const PaletteColor& c : palette) {
        colours.push_back({shortest(c.r), shortest(c.g), shortest(c.b)});
    }
    return nlohmann::json{{"p", std::move(colours)}}.dump();
}

std::optional<Palette> paletteFromEntryJson(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // returns nullopt below.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("p") || !doc["p"].is_array()) return std::nullopt;
    Palette palette;
    for (const auto& c : doc["p"]) {
        // One bad colour rejects the whole entry; an empty list passes and gives an empty palette.
        if (!c.is_array() || c.size() != 3 || !c[0].is_number() || !c[1].is_number() ||
            !c[2].is_number())
            return std::nullopt;
        palette.push_back({c[0].get<float>(), c[1].get<float>(), c[2].get<float>()});
    }
    return palette;
}

}  // namespace vorlind
