/*
 * Turns the library list into JSON text and back, without touching the file itself. The decoder
 * answers in two flags beside the entries: list says whether the text was usable as a list or
 * could not be parsed at all, and failed says that something was malformed. The caller returns
 * nothing when list is false and logs a warning when failed is set. Member names are shared by
 * both directions and must be changed in both.
 */
#include "engine/facade/library_cache_file.h"
#include "engine/foundation/json_util.h"

#include <nlohmann/json.hpp>

namespace player {

std::string encodeLibraryList(const std::vector<DiscoveredLib>& libs) {
    // Starts as an array, so an empty list is written as [] and reads back as a list without
    // entries.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& l : libs)
        array.push_back({{"machine_id", l.machineId},
                         {"owned", l.owned},
                         {"section_key", l.sectionKey},
                         {"section_title", l.sectionTitle},
                         {"server_name", l.serverName},
                         {"service", l.service},
                         {"source_title", l.sourceTitle}});
    // A name that is not valid UTF-8 is written with replacement characters, not dropped.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {
// False when the member is present with another type.
bool readString(const nlohmann::json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    // A missing member is accepted and leaves the field at its default.
    if (it == o.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool readBool(const nlohmann::json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}
}  // namespace

DecodedLibraryList decodeLibraryList(const std::string& text) {
    DecodedLibraryList out;
    // Empty text leaves both flags unset, so it is not reported as a failure.
    if (text.empty()) return out;
    const nlohmann::json doc = player::jsonParseOutside(text);
    if (doc.is_discarded()) {
        out.list = true;
        out.failed = true;
        return out;
    }
    if (!doc.is_array()) return out;
    out.list = true;
    for (const auto& e : doc) {
        DiscoveredLib l;
        if (!e.is_object() || !readString(e, "server_name", l.serverName) ||
            !readString(e, "machine_id", l.machineId) ||
            !readString(e, "section_key", l.sectionKey) ||
            !readString(e, "section_title", l.sectionTitle) ||
            !readString(e, "source_title", l.sourceTitle) || !readBool(e, "owned", l.owned) ||
            !readBool(e, "service", l.service)) {
            // Reading stops at the first malformed entry, but the entries before it stay in the
            // result.
            out.failed = true;
            return out;
        }
        // An entry without a machine or section identifier is left out quietly and does not count
        // as a failure; reading goes on with the next.
        if (!l.machineId.empty() && !l.sectionKey.empty()) out.libs.push_back(std::move(l));
    }
    return out;
}

}  // namespace player
