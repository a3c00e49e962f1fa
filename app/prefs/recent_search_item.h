#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vorlind {

// One remembered search result, naming an item on one of the user's servers. `type` and
// `addedAt` are carried unchanged from whatever produced the item.
struct RecentSearchItem {
    std::string key;
    std::uint8_t type = 0;
    std::string title;
    std::string subtitle;
    std::string thumbPath;
    std::string machineId;
    std::int64_t addedAt = 0;

    // "<machineId>:<key>".
    std::string identity() const { return machineId + ":" + key; }
    bool operator==(const RecentSearchItem&) const = default;
};

// The JSON form, the same locally and in the cloud: an object with exactly the members
// "key", "type", "title", "subtitle", "thumbPath", "machineId" and "addedAt".
nlohmann::json recentSearchItemJson(const RecentSearchItem& item);
nlohmann::json recentSearchItemsJson(const std::vector<RecentSearchItem>& items);
// All or nothing: every element an object with every member of its type ("type" an
// integer 0 … 255, "addedAt" an integer); other members are ignored.
std::optional<std::vector<RecentSearchItem>> recentSearchItemsFromJson(const nlohmann::json& v);

}  // namespace vorlind
