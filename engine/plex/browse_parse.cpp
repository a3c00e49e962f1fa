/*
 * Reads fields out of parsed JSON replies without letting a wrong kind of value raise an
 * exception. The readers look a key up through one shared helper, check the kind of the value
 * found and only then fetch it, falling back to a default otherwise. The array and object readers
 * return references, either into the caller's JSON or to a static empty value, so the walk from
 * entry to media to part can be chained without null checks.
 */
#include "engine/plex/browse_parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace player {
namespace {

// Folds a non-object, an absent key and a JSON null into one null result. The pointer refers into
// `object`, so it is usable only while that value lives and is not modified.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Skips leading spaces and tabs, then reads as many digits as follow and ignores the rest: "
// 42abc" gives 42. A leading plus sign fails, because from_chars does not accept one. `out` is
// written only when the result is true.
bool textToInt64(const std::string& text, std::int64_t& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves `value` unmodified on overflow, so the side to saturate to is taken
        // from the text's sign.
        out = (begin < end && *begin == '-') ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
        return true;
    }
    if (ec != std::errc() || ptr == begin) return false;
    out = value;
    return true;
}

std::int64_t doubleToInt64(double d) {
    if (std::isnan(d)) return 0;
    // Casting a double outside the 64-bit range is undefined, so values are saturated from 9.2e18
    // on, slightly below 2^63. This also catches the infinities.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::string extractRatingKey(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    // is_number_integer() is true for unsigned values too. Fetching those as uint64 keeps the
    // digits of keys above the signed maximum.
    if (v->is_number_integer()) {
        return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>())
                                       : std::to_string(v->get<std::int64_t>());
    }
    if (v->is_number_float()) return std::to_string(doubleToInt64(v->get<double>()));
    return {};
}

std::string jsonText(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    return (v && v->is_string()) ? v->get<std::string>() : std::string();
}

std::int64_t jsonInt64(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    const nlohmann::json* v = member(object, key);
    if (!v) return fallback;
    // Must come before the signed test, which also accepts unsigned values and would turn one
    // above the signed maximum negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) return doubleToInt64(v->get<double>());
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        std::int64_t out = 0;
        return textToInt64(v->get_ref<const std::string&>(), out) ? out : fallback;
    }
    return fallback;
}

std::int32_t jsonInt32(const nlohmann::json& object, const char* key, std::int32_t fallback) {
    const std::int64_t v = jsonInt64(object, key, fallback);
    // Clamping instead of a bare cast keeps the sign: 3000000000 becomes 2147483647, not a
    // negative number.
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

double jsonDouble(const nlohmann::json& object, const char* key, double fallback) {
    const nlohmann::json* v = member(object, key);
    if (!v) return fallback;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // strtod also accepts "inf" and "nan" and yields infinity on overflow; the finite check
        // sends those to the fallback.
        if (end != s.c_str() && std::isfinite(d)) return d;
    }
    return fallback;
}

bool jsonBool(const nlohmann::json& object, const char* key, bool fallback) {
    const nlohmann::json* v = member(object, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    return fallback;
}

const nlohmann::json& jsonArray(const nlohmann::json& object, const char* key) {
    // Static because it is returned by reference. A found array is not copied either, so `object`
    // must outlive the use of the result.
    static const nlohmann::json kEmpty = nlohmann::json::array();
    const nlohmann::json* v = member(object, key);
    return (v && v->is_array()) ? *v : kEmpty;
}

const nlohmann::json& firstMedia(const nlohmann::json& entry) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& medias = jsonArray(entry, "Media");
    // The first element may be of any kind; the field readers treat a non-object as having no
    // members.
    return medias.empty() ? kEmpty : medias.front();
}

const nlohmann::json& firstPart(const nlohmann::json& media) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& parts = jsonArray(media, "Part");
    return parts.empty() ? kEmpty : parts.front();
}

bool isAudioStream(const nlohmann::json& stream) {
    // A stream without a streamType reads as 0 and therefore counts as audio.
    return stream.is_object() && jsonInt32(stream, "streamType") != kPlexLyricsStreamType;
}

const nlohmann::json& jsonObject(const nlohmann::json& object, const char* key) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json* v = member(object, key);
    return (v && v->is_object()) ? *v : kEmpty;
}

std::vector<float> parsePlexLevels(const nlohmann::json& container) {
    std::vector<float> out;
    if (!container.is_object()) return out;
    for (const auto& level : jsonArray(container, "Level")) {
        const nlohmann::json* v = member(level, "v");
        // Entries without a numeric "v" are dropped, not replaced, so later levels move up and the
        // result can be shorter than the list.
        if (v && v->is_number()) out.push_back(v->get<float>());
    }
    return out;
}

}  // namespace player
