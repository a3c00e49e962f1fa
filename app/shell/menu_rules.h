#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the status menu shows of the engine model: the status icon, the now-playing panel's
// texts and play symbol, and when the panel's art must be loaded again.
namespace vorlind::menu_rules {

inline constexpr const char* kAppName = "Vorlind Amp";
inline constexpr const char* kNotPlaying = "Not Playing";
// Our own symbolic status icons (installed with the program under the icon theme's names),
// which the tray draws in the panel's colours.
inline constexpr const char* kIconIdle = "org.vorlind.Music-paused-symbolic";
inline constexpr const char* kIconPlaying = "org.vorlind.Music-playing-symbolic";
inline constexpr const char* kOfflineSuffix = " (offline)";

// The list symbol while the engine model plays (paused included), else the note.
const char* statusIconName(bool isPlaying);
// The track's title, or "Not Playing" for an empty one.
std::string nowPlayingTitle(const std::string& trackTitle);
// "Artist — Album" (the separator also when the album is empty); empty without an artist.
std::string nowPlayingSubtitle(const std::string& artist, const std::string& album);
// The panel shows pause only while playing and not paused.
bool nowPlayingShowsPause(bool isPlaying, bool isPaused);
// A speaker's row: its name, marked when the speaker is not alive (tray menus have no dimmed
// text of their own); it can still be chosen.
std::string speakerLabel(const std::string& name, bool alive);
// The entry that opens a sink's volume steps.
std::string speakerVolumeLabel(int32_t volume);
// Two absent URLs are the same; two present ones when their texts are equal.
bool sameArtURL(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The address the panel asks for a thumbnail at: a host-less path becomes the server's
// address with that path and exactly the token, width 80 and height 80 as its query; an
// absolute address (or a path without a server address) is asked for unchanged. A server
// address that does not parse leaves the path as it is.
std::string panelArtRequestURL(const std::string& artURL, const std::string& serverURL,
                               const std::string& authToken);

// Percent-encoding of a query value (unreserved characters stay); with `keepSlashes`, of a
// path.
std::string percentEncode(const std::string& text, bool keepSlashes = false);

}  // namespace vorlind::menu_rules
