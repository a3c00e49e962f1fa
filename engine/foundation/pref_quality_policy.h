#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace player {

// The kind of network the device is on, as the Plex client hands it to the stream quality
// policy. Only Cellular changes anything; every other value counts as Wi-Fi or Ethernet.
enum class NetworkType : std::int32_t {
    Unknown = 0,
    WiFi = 1,
    Ethernet = 2,
    Cellular = 3,
};

// What the user allows for streams: the direct-play cap, the conversion bitrate, whether
// conversions downmix, and the codecs this build plays directly.
struct QualityPolicy {
    std::optional<std::int32_t> maxBitrateKbps;  // absent: no limit
    std::int32_t conversionBitrateKbps = 128;
    bool downmixToStereo = true;
    std::set<std::string> directPlayCodecs;

    friend bool operator==(const QualityPolicy&, const QualityPolicy&) = default;
};

// The codec names the engine decodes itself and so plays directly; safe to call from any
// thread. The foundation does not link the decoder library, so the component that does
// installs its list (setDirectPlayCodecSource) before it makes any policy; until then, and
// in programs without a decoder, the answer is the fixed list the build requires of FFmpeg.
const std::set<std::string>& clientDirectPlayCodecs();

// A function returning a set that is built once and never changes afterwards.
using DirectPlayCodecSource = const std::set<std::string>& (*)();
// Installs the decoder's list; any thread, idempotent. Policies made before keep the fixed
// list, which only makes their next stream decision run again.
void setDirectPlayCodecSource(DirectPlayCodecSource source);

}  // namespace player
