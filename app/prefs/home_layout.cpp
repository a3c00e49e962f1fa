/*
 * Maps hub sources and display types to the lowercase names they are stored under, and back.
 * Looking up a name compares it with what the forward functions return, so each spelling is
 * written once and both directions agree.
 */
#include "app/prefs/home_layout.h"

namespace vorlind {

const char* hubSourceName(HubSource source) {
    switch (source) {
        case HubSource::Server:
            return "server";
        case HubSource::Playlist:
            return "playlist";
        case HubSource::Service:
            return "service";
    }
    return "server";
}

std::optional<HubSource> hubSourceNamed(std::string_view name) {
    // The list is spelled out here, so a new source has to be added to it as well as to the
    // switch, or its name reads as unknown.
    for (const HubSource s : {HubSource::Server, HubSource::Playlist, HubSource::Service}) {
        if (name == hubSourceName(s)) return s;
    }
    return std::nullopt;
}

const char* hubDisplayTypeName(HubDisplayType type) {
    switch (type) {
        case HubDisplayType::Artists:
            return "artists";
        case HubDisplayType::Albums:
            return "albums";
        case HubDisplayType::Tracks:
            return "tracks";
    }
    return "artists";
}

std::optional<HubDisplayType> hubDisplayTypeNamed(std::string_view name) {
    for (const HubDisplayType t : kAllHubDisplayTypes) {
        if (name == hubDisplayTypeName(t)) return t;
    }
    return std::nullopt;
}

}  // namespace vorlind
