#include "engine/foundation/pref_quality_policy.h"

#include <atomic>

namespace player {
namespace {

std::atomic<DirectPlayCodecSource> gSource{nullptr};

const std::set<std::string>& requiredDecoderCodecs() {
    // The decoders the build's FFmpeg is required to have, by their FFmpeg codec names,
    // with "dsd" and "pcm" standing for every DSD and PCM variant. Never destroyed, like
    // the list it stands in for: worker threads may read it while the process exits.
    static const std::set<std::string>* const codecs = new std::set<std::string>{
        "aac", "ac3",       "alac",      "ape",  "dsd", "dts",    "eac3",    "flac",
        "mp3", "musepack7", "musepack8", "opus", "pcm", "vorbis", "wavpack",
    };
    return *codecs;
}

}  // namespace

const std::set<std::string>& clientDirectPlayCodecs() {
    const DirectPlayCodecSource source = gSource.load(std::memory_order_acquire);
    return source ? source() : requiredDecoderCodecs();
}

void setDirectPlayCodecSource(DirectPlayCodecSource source) {
    gSource.store(source, std::memory_order_release);
}

}  // namespace player
