/*
 * Builds the URLs from which audio and artwork are opened, reads stream details out of item
 * replies, and tracks the conversion sessions in use. Each URL needs the base address and token
 * from urlCredentials; without them the builders return an empty string, which means there is
 * nothing to open. resolveStreamUrl fetches an item and hands the reply to parseStreamInfo, which
 * adds a direct play URL. For conversions, buildOpusTranscodeUrl and stopTranscodeSession must
 * form the session name in the same way, or the stop request would name another session. The set
 * of session keys is guarded by mutex_.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/plex/stream_decision.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

// Holds its own "&" and "=" unencoded; buildOpusTranscodeUrl encodes the whole text once, so they
// do not split the outer query.
constexpr const char* kTranscodeTarget =
    "add-transcode-target(replace=true&type=musicProfile&context=streaming&protocol=http&container="
    "ogg&audioCodec=opus)";
// The leading "+" joins this directive to the one before it, so it can only follow
// kTranscodeTarget.
constexpr const char* kStereoLimitation =
    "+add-limitation(scope=musicCodec&scopeName=opus&type=upperBound&name=audio.channels&value=2&"
    "onlyTranscodes=true&"
    "replace=true)";

}  // namespace

std::string PlexMediaBrowser::buildStreamUrl(const std::string& partKey, bool transcode) {
    std::string base, token;
    if (!urlCredentials(base, token)) return {};
    // The URL carries the token, so it may only name a path of this server.
    if (!isSafeServerPath(partKey)) return {};
    if (transcode) {
        return base + "/audio/:/transcode/universal/start.mp3?path=" + urlEncode(partKey) +
               "&X-Plex-Token=" + urlEncode(token);
    }
    // A part key may bring its own query: /a/b gets "?download=1", while /a/b?c=1 gets
    // "&download=1".
    const char* sep = partKey.find('?') == std::string::npos ? "?" : "&";
    return base + partKey + sep + "download=1&X-Plex-Token=" + urlEncode(token);
}

std::string PlexMediaBrowser::buildOpusTranscodeUrl(const std::string& itemKey, int bitrateKbps,
                                                    int /*channels*/,
                                                    const std::string& sessionKey) {
    std::string base, token;
    if (!urlCredentials(base, token)) return {};
    // The client identifier keeps two clients that convert the same item apart on the server.
    const std::string session = config_.clientIdentifier + "-" + sessionKey;
    std::string extra = kTranscodeTarget;
    // The two-channel limit follows the quality policy; without downmixing, no limit on channels
    // is sent.
    if (qualityPolicy().downmixToStereo) extra += kStereoLimitation;
    std::string url = base + "/audio/:/transcode/universal/start";
    url += "?path=" + urlEncode("/library/metadata/" + itemKey);
    url += "&musicBitrate=" + std::to_string(bitrateKbps);
    url += "&directPlay=0";
    url += "&session=" + urlEncode(session);
    url += "&X-Plex-Session-Identifier=" + urlEncode(session);
    url += "&X-Plex-Chunked=1";
    url += "&X-Plex-Client-Identifier=" + urlEncode(config_.clientIdentifier);
    url += "&X-Plex-Client-Profile-Extra=" + urlEncode(extra);
    url += "&X-Plex-Product=" + urlEncode(kPlexProductName);
    url += "&X-Plex-Version=" + urlEncode(config_.version);
    url += "&X-Plex-Platform=Generic";
    url += "&X-Plex-Device=Generic";
    url += "&X-Plex-Device-Name=" + urlEncode(config_.deviceName);
    url += "&X-Plex-Token=" + urlEncode(token);
    return url;
}

// Built anew on each call, so a changed preference or network type counts from the next request
// on. Without preferences the default policy is the base.
QualityPolicy PlexMediaBrowser::qualityPolicy() const {
    QualityPolicy policy = preferences_
                               ? preferences_->streamQualityPolicy(networkType_, isLocalServer())
                               : defaultPolicy_;
    // What plays directly is what this machine's decoder library can decode (once the host
    // has installed that list), which may be less than the list the build asks of it.
    policy.directPlayCodecs = clientDirectPlayCodecs();
    return policy;
}

// Without a registry the server counts as not local.
bool PlexMediaBrowser::isLocalServer() const {
    return hasRegistry() && registry_->isConnectionLocal(deviceMachineId_);
}

// The keys form a set, so noting a session twice still leads to a single stop request.
void PlexMediaBrowser::noteTranscodeSession(const std::string& sessionKey) {
    if (sessionKey.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    transcodeSessions_.insert(sessionKey);
}

bool PlexMediaBrowser::hasTranscodeSession(const std::string& sessionKey) const {
    if (sessionKey.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return transcodeSessions_.count(sessionKey) > 0;
}

void PlexMediaBrowser::stopTranscodeSession(const std::string& sessionKey) {
    if (sessionKey.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The result of erase decides who sends the stop: of two threads stopping the same session
        // only one gets past this line, and a session never noted sends nothing. The lock ends
        // with this block, before the request is posted.
        if (transcodeSessions_.erase(sessionKey) == 0) return;
    }
    postApiRequest("GET",
                   "/audio/:/transcode/universal/stop?session=" +
                       urlEncode(config_.clientIdentifier + "-" + sessionKey),
                   nullptr);
}

// A failed request gives a default StreamInfo, whose URL was never filled in.
StreamInfo PlexMediaBrowser::resolveStreamUrl(const std::string& ratingKey,
                                              AudioQuality /*quality*/) {
    StreamInfo info;
    std::string body;
    if (!apiRequest("GET",
                    "/library/metadata/" + encodePathSegment(ratingKey) + "?includeLoudnessRamps=1",
                    body)) {
        return info;
    }
    return parseStreamInfo(body);
}

// Reads the first item, its first media and that media's first part. Each early return keeps what
// was found so far, so an item without media still reports its duration.
StreamInfo PlexMediaBrowser::parseStreamInfo(const std::string& body) {
    StreamInfo info;
    nlohmann::json container = jsonParseRaw(body);
    if (!container.is_object() && !container.is_array()) container = nlohmann::json::object();
    const nlohmann::json& items = jsonArray(container, "Metadata");
    if (items.empty()) return info;
    const nlohmann::json& item = items.front();
    info.duration = jsonInt32(item, "duration");
    const nlohmann::json& medias = jsonArray(item, "Media");
    if (medias.empty()) return info;
    const nlohmann::json& media = medias.front();
    info.codec = jsonText(media, "audioCodec");
    info.container = jsonText(media, "container");
    info.bitrate = jsonInt32(media, "bitrate");
    info.channels = jsonInt32(media, "audioChannels");
    const nlohmann::json& part = firstPart(media);
    if (part.empty()) return info;
    const std::string partKey = jsonText(part, "key");
    // The URL can still end up empty, when credentials are missing or buildStreamUrl refuses the
    // path.
    if (!partKey.empty()) info.url = buildStreamUrl(partKey, false);
    // Only the first audio stream counts; the loop skips other kinds and ends after it.
    for (const auto& stream : jsonArray(part, "Stream")) {
        if (!isAudioStream(stream)) continue;
        info.bitDepth = jsonInt32(stream, "bitDepth");
        info.sampleRate = jsonInt32(stream, "samplingRate");
        const double loudness = jsonDouble(stream, "loudness");
        // A value of 0 is treated as not given and leaves both loudness fields at their defaults.
        if (loudness != 0.0) {
            info.loudness = static_cast<float>(loudness);
            info.integratedLoudness = static_cast<float>(loudness);
        }
        const double albumPeak = jsonDouble(stream, "albumPeak");
        const double peak = jsonDouble(stream, "peak");
        // Peaks are linear and become decibels: 1.0 gives 0 dB and 0.5 about -6 dB. The album peak
        // wins over the track's. Only positive values are converted, since the logarithm of 0 is
        // minus infinity.
        if (albumPeak > 0) {
            info.peakDb = static_cast<float>(20.0 * std::log10(albumPeak));
        } else if (peak > 0) {
            info.peakDb = static_cast<float>(20.0 * std::log10(peak));
        }
        info.startRamp = jsonText(stream, "startRamp");
        info.endRamp = jsonText(stream, "endRamp");
        break;
    }
    return info;
}

std::string PlexMediaBrowser::resolveThumbUrl(const std::string& thumbPath, int width, int height) {
    if (thumbPath.empty()) return {};
    std::string base, token;
    if (!urlCredentials(base, token)) return {};
    // The token is appended here as well, so the path has to pass the same test as a part key.
    if (!isSafeServerPath(thumbPath)) return {};
    std::string url = base + thumbPath + (thumbPath.find('?') == std::string::npos ? "?" : "&") +
                      "X-Plex-Token=" + urlEncode(token);
    // The size is sent only when both sides are positive; with one missing, neither is sent.
    if (width > 0 && height > 0)
        url += "&width=" + std::to_string(width) + "&height=" + std::to_string(height);
    return url;
}

// Returns the reply unparsed and, unlike resolveStreamUrl, does not ask for loudness ramps.
std::string PlexMediaBrowser::fetchItemJson(const std::string& ratingKey) {
    std::string body;
    apiRequest("GET", "/library/metadata/" + encodePathSegment(ratingKey), body);
    return body;
}

}  // namespace player
