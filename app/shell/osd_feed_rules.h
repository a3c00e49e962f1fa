#pragma once

#include <cstdint>
#include <string>

// How the visualizer's now-playing overlay is told what plays: track keys, play states and
// the overlay's settings.
namespace vorlind::osd_feed_rules {

// Overlay play states (visualizer_osd_set_playback).
inline constexpr int kOsdNone = 0;
inline constexpr int kOsdPlaying = 1;
inline constexpr int kOsdPaused = 2;
inline constexpr int kOsdBuffering = 3;

inline constexpr int kOsdHoldMs = 6000;
inline constexpr int kOsdFadeMs = 400;
inline constexpr uint32_t kArtMaxDim = 600;

// "local:" + the rating key.
std::string localTrackKey(const std::string& ratingKey);
// "ovra:" + source + ":" + track id.
std::string meshTrackKey(const std::string& source, const std::string& trackId);
// Playing, else paused, else none.
int localPlayState(bool isPlaying, bool isPaused);
// The sender's states (1 stopped, 2 playing, 3 paused, 4 buffering) as the overlay's.
int meshPlayState(uint8_t senderState);
// Overlay mode 2 (shown with its hold and fade) when the overlay is on, 0 when off.
int osdMode(bool showOverlay);

}  // namespace vorlind::osd_feed_rules
