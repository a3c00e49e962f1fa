/*
 * Turns home layouts into JSON and back, in two forms that differ in member names and in how
 * strictly they are read. Writing builds one object per entry and gathers them in a document,
 * which encode can turn into text. Local reading stops at the first bad member and reports it, so
 * the caller gets a full layout or a reason. Cloud reading gives no reasons and keeps the entries
 * it can read. Both readers share the name lookups and the integer rules of json_integers, and
 * both keep entries in array order without sorting them by sort order.
 */
#include "app/prefs/home_layout_codec.h"

#include "app/prefs/json_integers.h"

#include <cmath>

namespace vorlind::home_layout_codec {

namespace {

using Json = nlohmann::json;

// Leaves the member out instead of writing null. An empty string still counts as a value and is
// written.
void putOptional(Json& o, const char* name, const std::optional<std::string>& v) {
    if (v) o[name] = *v;
}

// How a local entry's optional member reads: absent (missing or null), a value, or
// unreadable (another type).
enum class Read { Absent, Value, Bad };

// Only Value writes to `out`. Absent and Bad leave it as it was, which for localEntry means the
// empty optional of a fresh entry.
Read optionalString(const Json& o, const char* name, std::optional<std::string>& out) {
    const auto it = o.find(name);
    if (it == o.end() || it->is_null()) return Read::Absent;
    if (!it->is_string()) return Read::Bad;
    out = it->get<std::string>();
    return Read::Value;
}

// Checks the required members before filling any field, then reads the optional ones. The index
// serves only the error text and counts from 0, so "in entry 2" means the third entry.
std::optional<HomeLayoutEntry> localEntry(const Json& o, std::size_t index, std::string& error) {
    const std::string where = " in entry " + std::to_string(index);
    if (!o.is_object()) {
        error = "entry " + std::to_string(index) + " is not an object";
        return std::nullopt;
    }
    HomeLayoutEntry e;
    const auto id = o.find("id");
    const auto visible = o.find("visible");
    const auto sortOrder = o.find("sortOrder");
    const auto source = o.find("source");
    if (id == o.end() || !id->is_string()) {
        error = "\"id\" missing or not a string" + where;
        return std::nullopt;
    }
    if (visible == o.end() || !visible->is_boolean()) {
        error = "\"visible\" missing or not a flag" + where;
        return std::nullopt;
    }
    // The end() test has to come first, because an end iterator must not be dereferenced. exact
    // reads both 3 and 3.0 as 3, but refuses 3.5 and the string "3".
    const auto order = sortOrder == o.end() ? std::nullopt : json_integers::exact(*sortOrder);
    if (!order) {
        error = "\"sortOrder\" missing or not an integer" + where;
        return std::nullopt;
    }
    const auto sourceValue = source != o.end() && source->is_string()
                                 ? hubSourceNamed(source->get<std::string>())
                                 : std::nullopt;
    if (!sourceValue) {
        error = "\"source\" missing or not a known source" + where;
        return std::nullopt;
    }
    e.id = id->get<std::string>();
    e.visible = visible->get<bool>();
    e.sortOrder = *order;
    e.source = *sourceValue;
    // std::pair deduces every literal as const char* whatever its length, which gives the list one
    // element type. The pointers lead into `e`, so the loop fills the entry in place.
    for (auto [name, field] :
         {std::pair{"title", &e.title}, std::pair{"playlistKey", &e.playlistKey},
          std::pair{"playlistTitle", &e.playlistTitle},
          std::pair{"serviceMachineId", &e.serviceMachineId},
          std::pair{"serviceSectionKey", &e.serviceSectionKey}}) {
        if (optionalString(o, name, *field) == Read::Bad) {
            error = std::string("\"") + name + "\" not a string" + where;
            return std::nullopt;
        }
    }
    const auto display = o.find("displayType");
    // Null counts as absent here, as it does for the optional strings. Any other value has to be a
    // known name: "grid" refuses this entry and, through fromLocalJson, the whole layout.
    if (display != o.end() && !display->is_null()) {
        const auto type =
            display->is_string() ? hubDisplayTypeNamed(display->get<std::string>()) : std::nullopt;
        if (!type) {
            error = "\"displayType\" not a known display type" + where;
            return std::nullopt;
        }
        e.displayType = type;
    }
    return e;
}

// The lenient counterpart of optionalString: missing, null and wrongly typed members all give
// none. fromCloudEntry turns that into a refusal for "id" and "source" and into an absent field
// for the rest.
std::optional<std::string> cloudString(const Json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Json localJson(const HomeLayout& layout) {
    // Starting from an explicit array makes a layout without entries write []. A default Json
    // would be null, which fromLocalJson refuses.
    Json entries = Json::array();
    for (const HomeLayoutEntry& e : layout.entries) {
        Json o{{"id", e.id},
               {"visible", e.visible},
               {"sortOrder", e.sortOrder},
               {"source", hubSourceName(e.source)}};
        putOptional(o, "title", e.title);
        putOptional(o, "playlistKey", e.playlistKey);
        putOptional(o, "playlistTitle", e.playlistTitle);
        if (e.displayType) o["displayType"] = hubDisplayTypeName(*e.displayType);
        putOptional(o, "serviceMachineId", e.serviceMachineId);
        putOptional(o, "serviceSectionKey", e.serviceSectionKey);
        entries.push_back(std::move(o));
    }
    return Json{{"entries", std::move(entries)}, {"updatedAt", layout.updatedAt}};
}

// `error` is written only on failure, so it says nothing about a layout that was read.
std::optional<HomeLayout> fromLocalJson(const Json& doc, std::string& error) {
    if (!doc.is_object()) {
        error = "the layout is not an object";
        return std::nullopt;
    }
    const auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_array()) {
        error = "\"entries\" missing or not an array";
        return std::nullopt;
    }
    const auto updatedAt = doc.find("updatedAt");
    const auto time = updatedAt == doc.end() ? std::nullopt : json_integers::exact(*updatedAt);
    if (!time) {
        error = "\"updatedAt\" missing or not an integer";
        return std::nullopt;
    }
    HomeLayout layout;
    layout.updatedAt = *time;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto entry = localEntry((*entries)[i], i, error);
        // localEntry has already set the reason. The entries read so far are discarded with the
        // local layout.
        if (!entry) return std::nullopt;
        layout.entries.push_back(std::move(*entry));
    }
    return layout;
}

// The member names must stay in step with those fromCloudEntry looks up. A renamed required member
// would make that reader drop the entry, and a renamed optional one would read as absent.
Json cloudEntryJson(const HomeLayoutEntry& e) {
    Json o{{"id", e.id},
           {"visible", e.visible},
           {"sort_order", e.sortOrder},
           {"source", hubSourceName(e.source)}};
    putOptional(o, "title", e.title);
    putOptional(o, kCloudPlaylistKeyMember, e.playlistKey);
    putOptional(o, "playlist_title", e.playlistTitle);
    if (e.displayType) o["display_type"] = hubDisplayTypeName(*e.displayType);
    putOptional(o, "service_machine_id", e.serviceMachineId);
    putOptional(o, "service_section_key", e.serviceSectionKey);
    return o;
}

Json cloudServerJson(const HomeLayout& layout) {
    Json entries = Json::array();
    for (const HomeLayoutEntry& e : layout.entries) entries.push_back(cloudEntryJson(e));
    return Json{{"entries", std::move(entries)}, {"updated_at", layout.updatedAt}};
}

std::optional<HomeLayoutEntry> fromCloudEntry(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    const auto id = cloudString(o, "id");
    const auto visible = o.find("visible");
    const auto sortOrder = o.find("sort_order");
    const auto source = cloudString(o, "source");
    if (!id || visible == o.end() || !visible->is_boolean() || sortOrder == o.end())
        return std::nullopt;
    const auto order = json_integers::exact(*sortOrder);
    const auto sourceValue = source ? hubSourceNamed(*source) : std::nullopt;
    if (!order || !sourceValue) return std::nullopt;
    HomeLayoutEntry e;
    e.id = *id;
    e.visible = visible->get<bool>();
    e.sortOrder = *order;
    e.source = *sourceValue;
    e.title = cloudString(o, "title");
    e.playlistKey = cloudString(o, kCloudPlaylistKeyMember);
    e.playlistTitle = cloudString(o, "playlist_title");
    // An unknown name makes the lookup return none, so the entry stays and only its display type
    // is left empty.
    if (const auto display = cloudString(o, "display_type"))
        e.displayType = hubDisplayTypeNamed(*display);
    e.serviceMachineId = cloudString(o, "service_machine_id");
    e.serviceSectionKey = cloudString(o, "service_section_key");
    return e;
}

std::optional<HomeLayout> fromCloudServer(const Json& server) {
    if (!server.is_object()) return std::nullopt;
    const auto entries = server.find("entries");
    if (entries == server.end() || !entries->is_array()) return std::nullopt;
    // This pass runs before any entry is read, because a non-object refuses the whole server while
    // a faulty object costs only itself. A good entry followed by 5 gives none; a good entry
    // followed by {"visible": true} gives a layout of one.
    for (const auto& e : *entries) {
        if (!e.is_object()) return std::nullopt;
    }
    HomeLayout layout;
    for (const auto& e : *entries) {
        if (auto entry = fromCloudEntry(e)) layout.entries.push_back(std::move(*entry));
    }
    const auto at = server.find("updated_at");
    // A fraction is cut off, so 12.7 reads as 12, and a number beyond 64 bits falls back to 0 like
    // a non-numeric one.
    if (at != server.end()) layout.updatedAt = json_integers::truncated(*at).value_or(0);
    return layout;
}

std::optional<std::string> encode(const Json& doc, std::string& error) {
    // dump throws on text that is not UTF-8. Catching it here lets callers handle the failure as a
    // return value.
    try {
        return doc.dump();
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace vorlind::home_layout_codec
