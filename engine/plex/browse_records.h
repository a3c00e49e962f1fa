#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace player {

// Entry kinds; 8, 9 and 10 are also the server's "type=" query values.
enum class MetadataType : std::uint8_t {
    None = 0,
    Artist = 8,
    Album = 9,
    Track = 10,
    Playlist = 15,
    Section = 16,
    Genre = 17,
    Folder = 100,
};

// The quality a caller asks a stream for; the server client answers every quality with
// the same media details.
enum class AudioQuality : std::uint8_t { Original = 0, High = 1, Medium = 2, Low = 3 };

// The audio format of a track's first media version.
struct MediaInfo {
    std::string codec;
    std::string container;
    std::int32_t bitrate = 0;
    std::int32_t sampleRate = 0;
    std::int32_t bitDepth = 0;
    std::int32_t channels = 0;
    bool lossless = false;
};

// One library entry.
struct BrowseItem {
    std::string ratingKey;
    MetadataType type = MetadataType::None;
    std::string title;
    std::string subtitle;
    std::string parentTitle;
    std::string thumb;
    std::string blurHash;
    std::int32_t duration = 0;
    std::int32_t year = 0;
    std::string parentRatingKey;
    std::string grandparentRatingKey;
    std::string librarySectionId;
    std::int32_t musicAnalysisVersion = 0;
    std::int32_t index = 0;
    std::int32_t parentIndex = 0;
    std::int32_t leafCount = 0;
    std::int32_t viewCount = 0;
    std::int32_t ratingCount = 0;
    std::int64_t lastViewedAt = 0;
    std::int64_t addedAt = 0;
    float userRating = 0.0f;
    MediaInfo media;
    std::string originalTitle;
    std::string format;
    std::string subformat;
    bool disabled = false;
    bool isExplicit = false;
    std::string originallyAvailableAt;
    std::string source;
};

// One page of entries, with what is known of the whole list.
struct BrowseResult {
    std::vector<BrowseItem> items;
    std::int32_t offset = 0;
    std::int32_t totalSize = 0;
    bool totalKnown = false;
    bool hasMore = false;
    std::string title;
};

// A titled group of entries.
struct Hub {
    std::string hubIdentifier;
    std::string title;
    std::string type;
    std::string key;
    std::string style;
    std::string machineId;
    std::vector<BrowseItem> items;
    bool more = false;
};

using HubResult = std::vector<Hub>;

struct SearchResults {
    std::vector<BrowseItem> artists;
    std::vector<BrowseItem> albums;
    std::vector<BrowseItem> tracks;
    std::vector<BrowseItem> playlists;
};

// One item's media details and direct-play URL.
struct StreamInfo {
    std::string url;
    std::string codec;
    std::string container;
    std::int32_t bitrate = 0;
    std::int32_t sampleRate = 0;
    std::int32_t bitDepth = 0;
    std::int32_t channels = 0;
    std::int32_t duration = 0;
    float loudness = 0.0f;
    float integratedLoudness = 0.0f;
    float peakDb = 0.0f;
    std::string startRamp;
    std::string endRamp;
};

// One entry of a playback session's queue view (built from a queue item, not parsed).
struct QueueWindowItem {
    std::string title;
    std::string artist;
    std::string album;
    std::string thumb;
    std::string machineId;
    std::string ratingKey;
    std::int32_t durationMs = 0;
    std::int32_t index = 0;
};

// The short quality label of a track: "FLAC 96 / 24", "MP3 320", "DSD 64"; empty when
// nothing is known.
std::string formatQualityLabel(const MediaInfo& info);

}  // namespace player
