/*
 * Decides whether a source is fetched as stored or converted to Opus by the server. Sources that
 * are never converted are settled first; the rest must have a playable codec and fit the bitrate
 * cap, or a conversion is planned with its own channel count and bitrate. The functions keep no
 * state, so the same candidate and policy give the same decision.
 */
#include "engine/plex/stream_decision.h"

namespace player {
namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool plainPcmContainer(const std::string& container) {
    return container == "wav" || container == "aiff";
}

}  // namespace

bool isLosslessCodec(const std::string& codec, const std::string& container) {
    if (codec == "flac" || codec == "alac" || codec == "ape") return true;
    if (startsWith(codec, "dsd")) return true;
    return startsWith(codec, "pcm") && plainPcmContainer(container);
}

// The exact name is tried first, so an entry such as "pcm_s16le" admits that codec in any
// container, while the general "pcm" entry is held to WAV and AIFF.
bool isDirectPlayable(const std::string& codec, const std::string& container,
                      const std::set<std::string>& codecs) {
    if (codecs.count(codec) != 0) return true;
    if (codecs.count("dsd") != 0 && startsWith(codec, "dsd")) return true;
    return codecs.count("pcm") != 0 && plainPcmContainer(container) && startsWith(codec, "pcm");
}

const char* streamDecisionReasonText(std::int32_t reason) {
    switch (reason) {
        case StreamDecision::LocalFile:
            return "local file";
        case StreamDecision::VideoClip:
            return "video clip";
        case StreamDecision::ServiceSource:
            return "streaming-service bridge (can't transcode)";
        case StreamDecision::DirectPlayable:
            return "direct-playable codec within bitrate cap";
        case StreamDecision::OverBitrateCap:
            return "over bitrate cap";
        case StreamDecision::CodecNotPlayable:
            return "codec not direct-playable by this build";
        default:
            return "unknown";
    }
}

// Starts from a direct play result, so each early return only has to set the reason.
StreamDecision decideStream(const StreamCandidate& candidate, const QualityPolicy& policy) {
    StreamDecision d;
    d.codec = candidate.codec;
    d.container = candidate.container;
    d.channels = candidate.channels > 0 ? candidate.channels : 2;
    d.reason = StreamDecision::DirectPlayable;
    // These three kinds are settled before the policy is read, so neither the cap nor the codec
    // list can turn them into conversions.
    if (candidate.isLocalFile) {
        d.reason = StreamDecision::LocalFile;
        return d;
    }
    if (candidate.isVideoClip) {
        d.reason = StreamDecision::VideoClip;
        return d;
    }
    if (candidate.isServiceSource) {
        d.reason = StreamDecision::ServiceSource;
        return d;
    }

    bool withinCap = true;
    if (policy.maxBitrateKbps) {
        // An unknown bitrate of a lossless file is taken as over any cap.
        withinCap = candidate.bitrateKbps > 0
                        ? candidate.bitrateKbps <= *policy.maxBitrateKbps
                        : !isLosslessCodec(candidate.codec, candidate.container);
    }
    const bool playable =
        isDirectPlayable(candidate.codec, candidate.container, policy.directPlayCodecs);
    if (playable && withinCap) return d;

    // When the codec is not playable and the cap is exceeded too, the codec is the reason given.
    d.reason = playable ? StreamDecision::OverBitrateCap : StreamDecision::CodecNotPlayable;
    const std::int32_t sourceChannels = candidate.channels > 0 ? candidate.channels : 2;
    d.channels = (policy.downmixToStereo || sourceChannels < 3) ? 2 : sourceChannels;
    // Policy rates are for two channels and scale with the count: six channels at 128 give 384
    // kbps. The product is taken in 64 bits so it cannot overflow.
    std::int64_t bitrate = static_cast<std::int64_t>(d.channels) * policy.conversionBitrateKbps / 2;
    if (policy.maxBitrateKbps) {
        // The cap scales the same way: at 96 kbps, six channels may use 288, which then replaces
        // 384.
        const std::int64_t capped =
            static_cast<std::int64_t>(d.channels) * *policy.maxBitrateKbps / 2;
        if (capped < bitrate) bitrate = capped;
    }
    d.bitrateKbps = static_cast<std::int32_t>(bitrate);
    d.codec = "opus";
    d.container = "ogg";
    d.transcoded = true;
    d.cacheKeySuffix = ":opus:" + std::to_string(d.bitrateKbps);
    return d;
}

}  // namespace player
