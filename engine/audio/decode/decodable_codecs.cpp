extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/foundation/pref_quality_policy.h"

namespace player {

const std::set<std::string>& decodableCodecs() {
    // Asked of the libavcodec the process runs with, not the one it was built against:
    // a distribution's FFmpeg may leave decoders out. Never destroyed: a precache thread may
    // still copy it while the process exits.
    static const std::set<std::string>* const codecs = new std::set<std::string>([] {
        static constexpr AVCodecID kCandidates[] = {
            AV_CODEC_ID_AAC,       AV_CODEC_ID_MP3,    AV_CODEC_ID_FLAC,   AV_CODEC_ID_ALAC,
            AV_CODEC_ID_APE,       AV_CODEC_ID_VORBIS, AV_CODEC_ID_OPUS,   AV_CODEC_ID_AC3,
            AV_CODEC_ID_EAC3,      AV_CODEC_ID_DTS,    AV_CODEC_ID_TRUEHD, AV_CODEC_ID_MLP,
            AV_CODEC_ID_WAVPACK,   AV_CODEC_ID_WMAPRO, AV_CODEC_ID_WMAV2,  AV_CODEC_ID_MUSEPACK7,
            AV_CODEC_ID_MUSEPACK8, AV_CODEC_ID_TTA,    AV_CODEC_ID_MP2,    AV_CODEC_ID_AMR_NB,
            AV_CODEC_ID_AMR_WB,
        };
        std::set<std::string> out;
        for (AVCodecID id : kCandidates) {
            if (avcodec_find_decoder(id) != nullptr) out.insert(avcodec_get_name(id));
        }
        if (avcodec_find_decoder(AV_CODEC_ID_DSD_LSBF) != nullptr) out.insert("dsd");
        if (avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE) != nullptr) out.insert("pcm");
        return out;
    }());
    return *codecs;
}

void useDecodableCodecsForDirectPlay() { setDirectPlayCodecSource(&decodableCodecs); }

}  // namespace player
