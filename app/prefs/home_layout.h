#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind {

// Where a hub's content comes from; stored as its name.
enum class HubSource { Server, Playlist, Service };
// How a hub's items are shown; stored as its name.
enum class HubDisplayType { Artists, Albums, Tracks };

inline constexpr HubDisplayType kAllHubDisplayTypes[] = {
    HubDisplayType::Artists, HubDisplayType::Albums, HubDisplayType::Tracks};

const char* hubSourceName(HubSource source);
std::optional<HubSource> hubSourceNamed(std::string_view name);
const char* hubDisplayTypeName(HubDisplayType type);
std::optional<HubDisplayType> hubDisplayTypeNamed(std::string_view name);

// One hub of a home layout, identified by `id` (a service hub's is "service." + machine
// id + "." + service identifier).
struct HomeLayoutEntry {
    std::string id;
    bool visible = true;
    std::int64_t sortOrder = 0;  // after a move or removal: the entry's index
    HubSource source = HubSource::Server;
    std::optional<std::string> title;
    std::optional<std::string> playlistKey;
    std::optional<std::string> playlistTitle;
    std::optional<HubDisplayType> displayType;
    std::optional<std::string> serviceMachineId;
    std::optional<std::string> serviceSectionKey;

    bool operator==(const HomeLayoutEntry&) const = default;
};

// The layout of one server's home hubs, in display order.
struct HomeLayout {
    std::vector<HomeLayoutEntry> entries;
    // Carried with the layout (from the cloud value, 0 for a layout made here); no edit
    // changes it and the sync's reconciliation does not read it.
    std::int64_t updatedAt = 0;

    bool operator==(const HomeLayout&) const = default;
};

}  // namespace vorlind
