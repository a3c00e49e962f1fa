/*
 * Builds the request addresses, cache keys and retry waits of the live media fetcher, and picks
 * the audio stream out of a metadata reply. The level requests form a chain: audioStreamIdOf()
 * reads the reply to metadataUrlFor(), and the id it finds goes into streamLevelsUrlFor().
 * Identifiers, thumbs and tokens pass through urlEncode(), while base addresses are joined as they
 * stand, directly before a slash.
 */
#include "engine/live_media/live_media_rules.h"

#include <array>
#include <nlohmann/json.hpp>

#include "engine/foundation/sha256.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

constexpr std::array<int64_t, 5> kDelaysMs = {3000, 5000, 8000, 12000, 20000};
constexpr int kAudioStreamType = 2;

// The first part's length leads, so that no two pairs join into the same text.
std::string joinedDigest(const std::string& first, const std::string& second) {
    // Without the length, "a|b" with "c" and "a" with "b|c" would both give "a|b|c"; with it they
    // give "3:a|b|c" and "1:a|b|c".
    return sha256Hex(std::to_string(first.size()) + ":" + first + "|" + second);
}

// Begins with "&" because it follows other parameters; without a token it adds nothing, not even
// an empty parameter.
std::string tokenSuffix(const std::string& token) {
    return token.empty() ? std::string() : "&X-Plex-Token=" + urlEncode(token);
}

}  // namespace

// Failures count from 1, so the second reads index 1, 5000 ms. Counts below 1 get the first wait
// and counts of 5 or more the last, which keeps the index inside the table.
int64_t fetchBackoffMs(int attempts) {
    if (attempts < 1) {
        return kDelaysMs.front();
    }
    if (attempts >= static_cast<int>(kDelaysMs.size())) {
        return kDelaysMs.back();
    }
    return kDelaysMs[static_cast<size_t>(attempts - 1)];
}

std::string artUrlFor(const std::string& serverBase, const std::string& thumb,
                      const std::string& token) {
    // The thumb is encoded whole, so that a "&" or "?" within it stays part of the url parameter.
    return serverBase +
           "/photo/:/transcode?width=512&height=512&minSize=1&url=" + urlEncode(thumb) +
           tokenSuffix(token);
}

std::string artKeyFor(const std::string& serverBase, const std::string& thumb) {
    return joinedDigest(serverBase, thumb);
}

std::string seekprintKeyFor(const std::string& source, const std::string& ratingKey) {
    return joinedDigest(source, ratingKey);
}

std::string companionLevelsUrlFor(const std::string& companionBase, const std::string& source,
                                  const std::string& ratingKey) {
    return companionBase + "/library/levels?source=" + urlEncode(source) +
           "&ratingKey=" + urlEncode(ratingKey);
}

std::string metadataUrlFor(const std::string& serverBase, const std::string& ratingKey,
                           const std::string& token) {
    const std::string suffix = tokenSuffix(token);
    // The token is the first parameter here, so substr(1) drops the "&" that tokenSuffix() puts in
    // front.
    return serverBase + "/library/metadata/" + urlEncode(ratingKey) + "?" +
           (suffix.empty() ? std::string() : suffix.substr(1));
}

std::string streamLevelsUrlFor(const std::string& serverBase, const std::string& streamId,
                               const std::string& token) {
    return serverBase + "/library/streams/" + urlEncode(streamId) + "/levels?subsample=128" +
           tokenSuffix(token);
}

std::string audioStreamIdOf(const nlohmann::json& container) {
    if (!container.is_object()) {
        return {};
    }
    const nlohmann::json& items = jsonArray(container, "Metadata");
    if (items.empty() || !items.front().is_object()) {
        return {};
    }
    // Walks the media, parts and streams in document order and stops at the first audio stream
    // with a usable id; one whose id is missing or neither text nor an integer does not end the
    // search.
    for (const auto& media : jsonArray(items.front(), "Media")) {
        if (!media.is_object()) continue;
        for (const auto& part : jsonArray(media, "Part")) {
            if (!part.is_object()) continue;
            for (const auto& stream : jsonArray(part, "Stream")) {
                // A numeric string counts as a number, as everywhere in the server's replies.
                if (!stream.is_object() || jsonInt32(stream, "streamType") != kAudioStreamType) {
                    continue;
                }
                const auto id = stream.find("id");
                if (id == stream.end()) continue;
                if (id->is_string()) return id->get<std::string>();
                // The id may come as a number or as text: 42 and "42" both give "42".
                if (id->is_number_integer()) return std::to_string(id->get<int64_t>());
            }
        }
    }
    return {};
}

}  // namespace player
