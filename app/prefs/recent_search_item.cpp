/*
 * Converts remembered searches to and from JSON. Writing builds one object per item and gathers
 * them in an array. Reading walks such an array, checks the text members through one helper and
 * the two numbers through json_integers, and gives up on the whole list at the first mismatch, so
 * the caller gets either the full list in its original order or nothing.
 */
#include "app/prefs/recent_search_item.h"

#include "app/prefs/json_integers.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vorlind {

namespace {

// Leaves out untouched on failure. A null or a number under the name counts as missing instead of
// making get() throw.
bool readString(const nlohmann::json& o, const char* name, std::string& out) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

nlohmann::json recentSearchItemJson(const RecentSearchItem& item) {
    return nlohmann::json{
        {"key", item.key},           {"type", item.type},           {"title", item.title},
        {"subtitle", item.subtitle}, {"thumbPath", item.thumbPath}, {"machineId", item.machineId},
        {"addedAt", item.addedAt}};
}

nlohmann::json recentSearchItemsJson(const std::vector<RecentSearchItem>& items) {
    // Starts as an explicit array so that an empty list is written as [] and not as null, which
    // the reader refuses.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) out.push_back(recentSearchItemJson(item));
    return out;
}

std::optional<std::vector<RecentSearchItem>> recentSearchItemsFromJson(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<RecentSearchItem> items;
    items.reserve(v.size());
    for (const auto& o : v) {
        if (!o.is_object()) return std::nullopt;
        RecentSearchItem item;
        if (!readString(o, "key", item.key) || !readString(o, "title", item.title) ||
            !readString(o, "subtitle", item.subtitle) ||
            !readString(o, "thumbPath", item.thumbPath) ||
            !readString(o, "machineId", item.machineId))
            return std::nullopt;
        const auto type = o.find("type");
        const auto added = o.find("addedAt");
        if (type == o.end() || added == o.end()) return std::nullopt;
        const auto typeValue = json_integers::exact(*type);
        const auto addedValue = json_integers::exact(*added);
        // The range is checked before the cast, as 256 would otherwise wrap to 0 in the 8-bit
        // field.
        if (!typeValue || *typeValue < 0 || *typeValue > 255 || !addedValue) return std::nullopt;
        item.type = static_cast<std::uint8_t>(*typeValue);
        item.addedAt = *addedValue;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace vorlind
