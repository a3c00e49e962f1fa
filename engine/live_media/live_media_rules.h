#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace player {

// The pure rules of the live-stream media fetcher.

// The wait after the attempts-th failure: 3, 5, 8, 12, then 20 s.
int64_t fetchBackoffMs(int attempts);

// The server's photo transcode of a thumb at 512 × 512, with the token when there is one.
std::string artUrlFor(const std::string& serverBase, const std::string& thumb,
                      const std::string& token);
// The disk cache keys: digests, so that they are plain file names whatever the server,
// thumb, source or rating key hold, and so that no token-bearing address names a file.
std::string artKeyFor(const std::string& serverBase, const std::string& thumb);
std::string seekprintKeyFor(const std::string& source, const std::string& ratingKey);

std::string companionLevelsUrlFor(const std::string& companionBase, const std::string& source,
                                  const std::string& ratingKey);
// "?" followed by the token parameter, or "?" alone.
std::string metadataUrlFor(const std::string& serverBase, const std::string& ratingKey,
                           const std::string& token);
std::string streamLevelsUrlFor(const std::string& serverBase, const std::string& streamId,
                               const std::string& token);

// The id of the first audio stream (type 2) of the first item's media parts, as text;
// empty when there is none. Elements of other types are passed over.
std::string audioStreamIdOf(const nlohmann::json& container);

}  // namespace player
