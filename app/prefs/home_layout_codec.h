#pragma once

// The two JSON forms of a home layout: the local one (camelCase, one server's layout per
// user default, read all or nothing) and the cloud one (snake_case, a bad entry dropped).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/prefs/home_layout.h"

namespace vorlind::home_layout_codec {

// The cloud entry member that carries an entry's playlist key.
inline constexpr const char* kCloudPlaylistKeyMember = "playlist_key";

// {"entries": [...], "updatedAt": n}, absent optional fields left out.
nlohmann::json localJson(const HomeLayout& layout);
// The layout, or the reason it cannot be read (in `error`): a missing required member, one
// of the wrong type, or a source or display type outside its names, anywhere in it.
std::optional<HomeLayout> fromLocalJson(const nlohmann::json& doc, std::string& error);

// A server object of the cloud value: {"entries": [...], "updated_at": n}.
nlohmann::json cloudServerJson(const HomeLayout& layout);
nlohmann::json cloudEntryJson(const HomeLayoutEntry& entry);
// One cloud entry; none when a required member is missing or of the wrong type or the
// source is not one of its names. Optional members of the wrong type, and an unknown
// display type, read as absent.
std::optional<HomeLayoutEntry> fromCloudEntry(const nlohmann::json& entry);
// A server object; none unless its "entries" is an array of objects. Entries that cannot be
// read are dropped; a missing or non-numeric "updated_at" reads as 0.
std::optional<HomeLayout> fromCloudServer(const nlohmann::json& server);

// The text of a JSON document; none with the reason in `error` when it cannot be written
// (a text that is not UTF-8).
std::optional<std::string> encode(const nlohmann::json& doc, std::string& error);

}  // namespace vorlind::home_layout_codec
