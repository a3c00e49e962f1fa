#include "engine/foundation/pref_quality_policy.h"

namespace player {

const std::set<std::string>& clientDirectPlayCodecs() {
    // The decoders the build's FFmpeg is required to have, by their FFmpeg codec names,
    // with "dsd" and "pcm" standing for every DSD and PCM variant.
    static const std::set<std::string> codecs = {
        "aac",  "ac3",  "alac",      "ape",       "dsd",  "dts",    "eac3",    "flac",
        "mp3",  "musepack7", "musepack8", "opus", "pcm",  "vorbis", "wavpack",
    };
    return codecs;
}

}  // namespace player
