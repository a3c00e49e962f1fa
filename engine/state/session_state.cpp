/*
 * Converts the saved playback session to JSON text and back. Writing emits a versioned object with
 * the current track nested inside; reading insists on the version but forgives the other members:
 * a text that is missing or of another type becomes empty, such a number becomes 0, and an integer
 * out of range is clamped. The small readers at the top carry those rules, and sessionFromJson
 * applies them.
 */
#include "engine/state/session_state.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace player {

namespace {

std::string text(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integer(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return 0;
    // Tested before is_number_integer, which is also true for unsigned values; a signed read of
    // one above the limit would come out negative.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // Fractions are cut towards zero (12.9 gives 12, -3.7 gives -3). The bounds lie just inside
    // the 64-bit range, about 9.22e18, because casting a double beyond it is undefined.
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647.
std::int32_t int32(const nlohmann::json& o, const char* key) {
    const std::int64_t v = integer(o, key);
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// The index and the count are written as signed 32-bit values, as the file always held them.
std::int32_t asInt32(std::int64_t v) {
    // Keeps the low 32 bits: 4294967301 becomes 5, and -1 stays -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

std::string serializeSession(const SessionState& s) {
    nlohmann::json doc = nlohmann::json::object();
    doc["v"] = kSessionFileVersion;
    doc["queueUri"] = s.queueUri;
    doc["playQueueId"] = s.playQueueId;
    doc["serverUrl"] = s.serverUrl;
    doc["machineId"] = s.machineId;
    doc["currentIndex"] = asInt32(static_cast<std::int64_t>(s.currentIndex));
    // Left out when empty; on reading, a missing member becomes empty again.
    if (!s.playQueueItemId.empty()) doc["playQueueItemId"] = s.playQueueItemId;
    doc["positionMs"] = s.positionMs;
    doc["totalCount"] = asInt32(s.totalCount);
    doc["shuffled"] = s.shuffled;
    doc["savedAt"] = s.savedAt;
    doc["track"] = {
        {"key", s.track.key},
        {"parentKey", s.track.parentKey},
        {"grandparentKey", s.track.grandparentKey},
        {"title", s.track.title},
        {"artist", s.track.artist},
        {"album", s.track.album},
        {"thumbPath", s.track.thumbPath},
        {"durationMs", s.track.durationMs},
        {"userRating", static_cast<double>(s.track.userRating)},
        {"plexStreamId", s.track.plexStreamId},
    };
    // Replaces bytes that are not UTF-8, where the default would throw.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool sessionFromJson(const nlohmann::json& doc, SessionState& s) {
    if (!doc.is_object()) return false;
    // Up to here s is untouched, so a refused document leaves the caller's state as it was.
    if (integer(doc, "v") != kSessionFileVersion) return false;
    s.queueUri = text(doc, "queueUri");
    s.playQueueId = text(doc, "playQueueId");
    s.serverUrl = text(doc, "serverUrl");
    s.machineId = text(doc, "machineId");
    // A stored -1 becomes the largest unsigned value, which serializeSession writes as -1 again.
    s.currentIndex = static_cast<std::uint64_t>(integer(doc, "currentIndex"));
    s.playQueueItemId = text(doc, "playQueueItemId");
    s.positionMs = int32(doc, "positionMs");
    s.totalCount = integer(doc, "totalCount");
    auto shuffled = doc.find("shuffled");
    s.shuffled = shuffled != doc.end() && shuffled->is_boolean() && shuffled->get<bool>();
    s.savedAt = integer(doc, "savedAt");
    auto track = doc.find("track");
    // Without a track object s.track keeps what the caller passed in.
    if (track != doc.end() && track->is_object()) {
        const nlohmann::json& t = *track;
        s.track.key = text(t, "key");
        s.track.parentKey = text(t, "parentKey");
        s.track.grandparentKey = text(t, "grandparentKey");
        s.track.title = text(t, "title");
        s.track.artist = text(t, "artist");
        s.track.album = text(t, "album");
        s.track.thumbPath = text(t, "thumbPath");
        s.track.durationMs = int32(t, "durationMs");
        auto rating = t.find("userRating");
        double r = rating != t.end() && rating->is_number() ? rating->get<double>() : 0.0;
        // Written as a negated test so that NaN fails it too; 1e300, beyond float's range, also
        // becomes 0.
        if (!(std::fabs(r) <= std::numeric_limits<float>::max())) r = 0.0;
        s.track.userRating = static_cast<float>(r);
        s.track.plexStreamId = text(t, "plexStreamId");
    }
    return true;
}

}  // namespace player
