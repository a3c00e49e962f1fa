#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/foundation/json_util.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/url_encode.h"

namespace {

// A client that needs no server: the machine identifier is known and there is no address,
// so nothing a parse does can reach the network.
player::PlexMediaBrowser& client() {
    static std::shared_ptr<player::PlexMediaBrowser> c = [] {
        auto b =
            std::make_shared<player::PlexMediaBrowser>(player::PlexMediaBrowser::Config{}, nullptr);
        b->setMachineIdentifier("fuzz-machine");
        return b;
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int offset = size > 0 ? data[0] % 64 : 0;
    const int pageSize = size > 1 ? data[1] % 64 : 0;
    player::BrowseResult result = client().parseMetadataList(text, offset, pageSize);
    if (result.totalKnown && result.totalSize < offset + static_cast<int>(result.items.size()) &&
        result.totalSize != INT32_MAX) {
        // A known total below what was listed would be a parse fault unless the server said so.
        const nlohmann::json c = player::jsonParseRaw(text);
        if (player::jsonInt64(c, "totalSize") < 1 && player::jsonInt64(c, "size") < 1)
            __builtin_trap();
    }
    const nlohmann::json doc = player::jsonParseRaw(text);
    (void)player::parsePlexLevels(doc);
    (void)player::extractRatingKey(doc, "ratingKey");
    if (player::isSafeServerPath(text)) {
        // Only the path before the query is resolved by the server.
        const std::string path = text.substr(0, text.find('?')) + "/";
        if (path[0] != '/' || path.find("/../") != std::string::npos ||
            path.find("/./") != std::string::npos || text.rfind("//", 0) == 0) {
            __builtin_trap();
        }
    }
    const std::string seg = player::encodePathSegment(text);
    if (seg.find('/') != std::string::npos || seg == "." || seg == "..") __builtin_trap();
    return 0;
}
