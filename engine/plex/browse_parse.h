#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace player {

// Readers of server reply fields. None throws: a missing member, a null, a value of another
// kind or an `object` that is not an object gives the default. Numbers also come as texts
// from some servers, so the integer and float readers accept a text by its leading number.

// A key the server may send as a text or a number: a text as is, a number as the decimal
// text of its integer part; anything else empty.
std::string extractRatingKey(const nlohmann::json& object, const char* key);

std::string jsonText(const nlohmann::json& object, const char* key);
std::int64_t jsonInt64(const nlohmann::json& object, const char* key, std::int64_t fallback = 0);
// Clamped into 32 bits.
std::int32_t jsonInt32(const nlohmann::json& object, const char* key, std::int32_t fallback = 0);
double jsonDouble(const nlohmann::json& object, const char* key, double fallback = 0.0);
// true/false, or a number (non-zero is true); anything else the fallback.
bool jsonBool(const nlohmann::json& object, const char* key, bool fallback = false);
// The member when it is an array, else an empty array.
const nlohmann::json& jsonArray(const nlohmann::json& object, const char* key);
// The member when it is an object, else an empty object.
const nlohmann::json& jsonObject(const nlohmann::json& object, const char* key);

// The Media -> Part -> Stream walk of a metadata entry. A part lists lyrics streams beside
// the audio one; everything that reads a track's audio facts skips them.
inline constexpr std::int32_t kPlexLyricsStreamType = 4;
// The first element of the entry's "Media" list, and of that media's "Part" list (empty
// objects when absent).
const nlohmann::json& firstMedia(const nlohmann::json& entry);
const nlohmann::json& firstPart(const nlohmann::json& media);
// A stream object that is not lyrics.
bool isAudioStream(const nlohmann::json& stream);

// The loudness levels ("Level" list, "v" members) of a levels reply container.
std::vector<float> parsePlexLevels(const nlohmann::json& container);

}  // namespace player
