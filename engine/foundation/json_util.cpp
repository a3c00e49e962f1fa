#include "engine/foundation/json_util.h"

#include <nlohmann/json.hpp>

namespace player {

nlohmann::json jsonParseRaw(const std::string& text) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
    if (parsed.is_object()) {
        auto it = parsed.find("MediaContainer");
        if (it != parsed.end()) return *it;
    }
    return parsed;
}

}  // namespace player
