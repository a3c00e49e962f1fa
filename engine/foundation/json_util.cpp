/*
 * Puts a nesting check in front of the JSON parser, so text that is too deep is refused before a
 * value is built from it. Both failures, depth and syntax, come back as a discarded value instead
 * of an exception, which callers have to test for.
 */
#include "engine/foundation/json_util.h"

#include <nlohmann/json.hpp>

#include "engine/foundation/log_throttle.h"
#include "engine/foundation/logger.h"

namespace player {

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character, a quote included, ends nothing
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 1, "[1]" passes and the second bracket of "[[1]]" raises depth to 2
            // and fails.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

nlohmann::json jsonParseOutside(std::string_view text, std::string* error) {
    if (!jsonDepthWithin(text, kMaxJsonDepth)) {
        // Whoever sends such text can send it again and again.
        static LogThrottle lines;
        if (lines.admit("depth") != 0)
            logWarn("JSON", "Refusing %zu bytes of JSON nested deeper than %zu levels", text.size(),
                    kMaxJsonDepth);
        if (error != nullptr)
            *error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return nlohmann::json::value_t::discarded;
    }
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
    if (parsed.is_discarded() && error != nullptr) *error = "malformed JSON";
    return parsed;
}

nlohmann::json jsonParseRaw(const std::string& text, std::string* error) {
    nlohmann::json parsed = jsonParseOutside(text, error);
    // A discarded value is no object, so it passes through unchanged.
    if (parsed.is_object()) {
        auto it = parsed.find("MediaContainer");
        if (it != parsed.end()) {
            // Moved out to spare a copy of what may be a large tree.
            nlohmann::json inner = std::move(*it);
            return inner;
        }
    }
    return parsed;
}

std::string jsonText(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace player
