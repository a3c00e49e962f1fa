#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "engine/foundation/pref_quality_policy.h"

namespace player {

// What is known about a queue item's source before it is opened.
struct StreamCandidate {
    std::string codec;      // the server's audio codec name, lower case ("flac", "pcm_s24le")
    std::string container;  // "flac", "mp4", "wav", "aiff", ...
    std::int32_t bitrateKbps = 0;  // 0 or less: not known
    std::int32_t channels = 0;     // 0 or less counts as 2
    bool isVideoClip = false;
    bool isLocalFile = false;
    bool isServiceSource = false;  // a streaming-service source the server cannot convert
};

// Whether to fetch the file as stored (direct play) or have the server convert it to Opus.
struct StreamDecision {
    enum Reason : std::int32_t {
        LocalFile = 0,
        VideoClip = 1,
        ServiceSource = 2,
        DirectPlayable = 3,
        OverBitrateCap = 4,
        CodecNotPlayable = 5,
    };

    bool transcoded = false;
    std::string codec;
    std::string container;
    std::int32_t bitrateKbps = 0;  // the conversion's; 0 for direct play
    std::int32_t channels = 2;
    std::string cacheKeySuffix;  // ":opus:<kbps>" for a conversion, so both copies cache apart
    std::int32_t reason = DirectPlayable;
};

StreamDecision decideStream(const StreamCandidate& candidate, const QualityPolicy& policy);

// The log text of a decision reason; "unknown" for a value outside the list.
const char* streamDecisionReasonText(std::int32_t reason);

// One rule for browse records and the decision alike: PCM counts as lossless only in the
// containers whose PCM is the plain stored form.
bool isLosslessCodec(const std::string& codec, const std::string& container);

// "dsd" in the set stands for every DSD variant, "pcm" for PCM in WAV or AIFF only.
bool isDirectPlayable(const std::string& codec, const std::string& container,
                      const std::set<std::string>& codecs);

}  // namespace player
