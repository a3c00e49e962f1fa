/*
 * Turns Plex JSON into browse items and paged results. parseMetadataList reads a reply body,
 * passes each Metadata entry to parseBrowseItem and then works out total and "more" from whichever
 * counts the server sent; parseBrowseItem also serves entries found inside hubs and search
 * replies. Within an item the order matters: the key is settled first, the type may depend on the
 * key, and artwork and media details depend on the type.
 */
#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/plex/stream_decision.h"

namespace player {
namespace {

// Limits how many child titles are joined into a mix's subtitle.
constexpr int kMaxMixTitles = 8;

// Folder entries come without a type and are recognised by "/folder?" in their key, so the key
// must be filled in before this is called. Anything else unknown counts as a track.
MetadataType typeFromText(const std::string& type, const std::string& ratingKey) {
    if (type == "artist") return MetadataType::Artist;
    if (type == "album") return MetadataType::Album;
    if (type == "track") return MetadataType::Track;
    if (type == "playlist") return MetadataType::Playlist;
    if (type.empty() && ratingKey.find("/folder?") != std::string::npos)
        return MetadataType::Folder;
    return MetadataType::Track;
}

// The type check is needed because empty() is false for a JSON string or number, which would
// otherwise pass as a stream list.
bool nonEmptyList(const nlohmann::json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// Describes the first Media version only; an entry without Media keeps the MediaInfo defaults.
MediaInfo parseMedia(const nlohmann::json& entry) {
    MediaInfo media;
    const nlohmann::json& medias = jsonArray(entry, "Media");
    if (medias.empty()) return media;
    const nlohmann::json& first = medias.front();
    media.codec = jsonText(first, "audioCodec");
    media.container = jsonText(first, "container");
    media.bitrate = jsonInt32(first, "bitrate");
    media.channels = jsonInt32(first, "audioChannels");
    const nlohmann::json* streams = nullptr;
    // Streams may sit directly on the Media object or inside its first Part; a missing or empty
    // list on Media falls through to the Part.
    if (first.is_object() && first.contains("Stream") && nonEmptyList(first["Stream"])) {
        streams = &first["Stream"];
    } else {
        const nlohmann::json& part = firstPart(first);
        if (part.contains("Stream")) streams = &part["Stream"];
    }
    if (streams) {
        // Returns true once an audio stream has been taken, which ends the loop, so the first
        // audio stream sets bit depth and sample rate.
        auto consider = [&](const nlohmann::json& stream) {
            if (!isAudioStream(stream)) return false;
            media.bitDepth = jsonInt32(stream, "bitDepth");
            media.sampleRate = jsonInt32(stream, "samplingRate");
            return true;
        };
        // Stream can be a single object instead of an array. Looping over an object would visit
        // its field values, so it is handed over whole.
        if (streams->is_array()) {
            for (const auto& stream : *streams) {
                if (consider(stream)) break;
            }
        } else {
            consider(*streams);
        }
    }
    media.lossless = isLosslessCodec(media.codec, media.container);
    return media;
}

}  // namespace

// container may be null; it serves only as a second place to look for the section id.
BrowseItem PlexMediaBrowser::parseBrowseItem(const nlohmann::json& entry,
                                             const nlohmann::json* container) {
    BrowseItem item;
    item.ratingKey = extractRatingKey(entry, "ratingKey");
    // Entries such as folders have no ratingKey, so their path stands in for it. fetchByKey can
    // later open that path, and typeFromText examines it on the next line.
    if (item.ratingKey.empty()) item.ratingKey = jsonText(entry, "key");
    item.type = typeFromText(jsonText(entry, "type"), item.ratingKey);
    item.title = jsonText(entry, "title");
    item.parentTitle = jsonText(entry, "parentTitle");
    item.subtitle = jsonText(entry, "grandparentTitle");
    // Falls back from grandparent to parent to subTitle: a track normally shows its artist, and an
    // album, having no grandparent, shows its parent artist. Joined child titles further down are
    // the last resort.
    if (item.subtitle.empty()) item.subtitle = item.parentTitle;
    if (item.subtitle.empty()) item.subtitle = jsonText(entry, "subTitle");
    item.duration = jsonInt32(entry, "duration");
    item.year = jsonInt32(entry, "year");
    item.parentRatingKey = extractRatingKey(entry, "parentRatingKey");
    item.grandparentRatingKey = extractRatingKey(entry, "grandparentRatingKey");
    item.librarySectionId = extractRatingKey(entry, "librarySectionID");
    if (item.librarySectionId.empty() && container)
        item.librarySectionId = extractRatingKey(*container, "librarySectionID");
    item.musicAnalysisVersion = jsonInt32(entry, "musicAnalysisVersion");
    item.index = jsonInt32(entry, "index");
    item.parentIndex = jsonInt32(entry, "parentIndex");
    // childCount is the default when leafCount is absent.
    item.leafCount = jsonInt32(entry, "leafCount", jsonInt32(entry, "childCount"));
    item.viewCount = jsonInt32(entry, "viewCount");
    item.ratingCount = jsonInt32(entry, "ratingCount");
    item.lastViewedAt = jsonInt64(entry, "lastViewedAt");
    item.addedAt = jsonInt64(entry, "addedAt");
    item.userRating = static_cast<float>(jsonDouble(entry, "userRating"));
    item.originalTitle = jsonText(entry, "originalTitle");
    item.format = jsonText(entry, "format");
    item.subformat = jsonText(entry, "subformat");
    item.disabled = jsonBool(entry, "disabled");
    item.isExplicit = jsonText(entry, "contentRating") == "explicit";
    item.originallyAvailableAt = jsonText(entry, "originallyAvailableAt");
    const std::string ownSource = jsonText(entry, "source");
    // ownSource is kept apart because the playlist check below must know whether the entry named a
    // source itself, not this server's id filled in here.
    item.source = ownSource.empty() ? getMachineIdentifier() : ownSource;

    // Sets picture and hash together, so the blur preview matches the image. It overwrites both,
    // even with empty text.
    auto take = [&](const char* picture, const char* hash) {
        item.thumb = jsonText(entry, picture);
        item.blurHash = jsonText(entry, hash);
    };
    if (item.type == MetadataType::Playlist) {
        // registry_ can be null, in which case the playlist is treated as not coming from a
        // service. For service playlists the composite picture is not used.
        const bool fromService = !ownSource.empty() && registry_ && registry_->isService(ownSource);
        if (!jsonText(entry, "thumb").empty()) {
            take("thumb", "thumbBlurHash");
        } else if (!fromService && !jsonText(entry, "composite").empty()) {
            take("composite", "compositeBlurHash");
        }
    } else if (item.type == MetadataType::Track && !jsonText(entry, "parentThumb").empty()) {
        take("parentThumb", "parentThumbBlurHash");
    } else {
        take("thumb", "thumbBlurHash");
    }
    // Playlists are left out because their composite was already decided above; including them
    // would bring back the one skipped for services.
    if (item.thumb.empty() && item.type != MetadataType::Playlist)
        take("composite", "compositeBlurHash");
    // Background art is the last choice. An artist without a picture keeps an empty thumb instead
    // of taking it.
    if (item.thumb.empty() && item.type != MetadataType::Artist &&
        item.type != MetadataType::Playlist) {
        take("art", "artBlurHash");
    }

    const nlohmann::json& children = jsonArray(entry, "Metadata");
    if (!children.empty()) {
        std::string joined;
        int titles = 0;
        for (const auto& child : children) {
            if (!child.is_object()) continue;
            // The child marked as centroid supplies artwork, its art before its thumb, when the
            // item has none. Its title is not added to the subtitle.
            if (jsonBool(child, "centroid")) {
                if (item.thumb.empty()) {
                    item.thumb = jsonText(child, "art");
                    item.blurHash = jsonText(child, "artBlurHash");
                    if (item.thumb.empty()) {
                        item.thumb = jsonText(child, "thumb");
                        item.blurHash = jsonText(child, "thumbBlurHash");
                    }
                }
                continue;
            }
            // Continues rather than breaks, so a centroid child after the eighth title can still
            // supply the artwork.
            if (titles >= kMaxMixTitles) continue;
            const std::string title = jsonText(child, "title");
            if (title.empty()) continue;
            if (!joined.empty()) joined += ", ";
            joined += title;
            ++titles;
        }
        if (item.subtitle.empty()) item.subtitle = joined;
    }

    if (item.type == MetadataType::Track) item.media = parseMedia(entry);
    return item;
}

// Fills in the counts by the first rule that applies: the server's totalSize, then its size when
// pageSize is 0, then whether the page came back full.
BrowseResult PlexMediaBrowser::parseMetadataList(const std::string& body, int offset,
                                                 int pageSize) {
    nlohmann::json container = jsonParseRaw(body);
    if (!container.is_object()) container = nlohmann::json::object();
    BrowseResult result;
    result.offset = offset;
    for (const auto& element : jsonArray(container, "Metadata")) {
        result.items.push_back(parseBrowseItem(element, &container));
    }
    const std::int64_t n = static_cast<std::int64_t>(result.items.size());
    const std::int64_t total = jsonInt64(container, "totalSize");
    const std::int64_t size = jsonInt64(container, "size");
    // Negative counts become 0 and counts beyond 32 bits stop at INT32_MAX.
    auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(v, 0), INT32_MAX));
    };
    if (total >= 1) {
        result.totalSize = clamp32(total);
        result.totalKnown = true;
        // Offset 50 with 50 items of 120 leaves more to load; offset 100 with 20 items reaches the
        // end.
        result.hasMore = offset + n < total;
    } else if (pageSize < 1) {
        // Without a usable size the items received so far are taken as the whole list. A count of
        // 0 is reported as not known.
        const std::int64_t c = size >= 1 ? size : offset + n;
        result.totalSize = clamp32(c);
        result.totalKnown = c > 0;
        result.hasMore = offset + n < c;
    } else if (n < pageSize) {
        // A page shorter than requested is the last one, so offset 100 with 40 of 100 items fixes
        // the total at 140.
        result.totalSize = clamp32(offset + n);
        result.totalKnown = true;
        result.hasMore = false;
    } else {
        // A full page may have more behind it, so the total is set at least one above what has
        // been seen: offset 0 with 50 of 50 items and size 50 gives 51, marked as not known.
        result.totalSize = clamp32(std::max<std::int64_t>(offset + n + 1, size));
        result.totalKnown = false;
        result.hasMore = true;
    }
    return result;
}

}  // namespace player
