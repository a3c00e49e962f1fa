// A metadata or levels reply as the live-stream media fetcher reads it, as outside text:
// parsing never crashes or throws, a stream id that comes out is taken from the reply, and
// the levels address built from it stays on the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/foundation/json_util.h"
#include "engine/live_media/live_media_rules.h"
#include "engine/plex/browse_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json value = player::jsonParseRaw(text);
    if (!value.is_object() && !value.is_array()) value = nlohmann::json::object();
    const std::string id = player::audioStreamIdOf(value);
    if (!id.empty()) {
        const std::string url = player::streamLevelsUrlFor("http://fuzz:32400", id, "t");
        if (url.rfind("http://fuzz:32400/library/streams/", 0) != 0 ||
            url.find('/', 34) != url.find("/levels?")) {
            std::abort();
        }
    }
    const std::vector<float> levels = player::parsePlexLevels(value);
    static_cast<void>(levels);
    return 0;
}
