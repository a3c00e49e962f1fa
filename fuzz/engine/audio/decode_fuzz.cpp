// Arbitrary bytes through the decoder's custom input: open, decode, seek and decode again.
// The first byte picks the content type, so that each demuxer is reached directly as well
// as through probing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/audio/decode/ffmpeg_decoder.h"

namespace {

// A file held in memory for the callbacks below. `data` is borrowed from the fuzzer's input, and
// `pos` stays between 0 and `size`, since both reading and seeking check it.
struct Memory {
    const uint8_t* data;
    int64_t size;
    int64_t pos = 0;
};

const char* const kTypes[] = {
    "",          "audio/mpeg", "audio/flac",  "audio/ogg",        "audio/mp4",
    "audio/wav", "audio/aiff", "audio/x-ape", "audio/x-musepack", "audio/x-wavpack"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1) return 0;
    // The remainder keeps the index inside the table of ten: a first byte of 23 picks entry 3,
    // "audio/ogg".
    const char* type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    Memory m{data + 1, static_cast<int64_t>(size - 1)};
    player::FFmpegDecoder d;
    bool ok = d.openWithCallbacks(
        [&m](uint8_t* buf, size_t n) -> int64_t {
            const int64_t k = std::min<int64_t>(static_cast<int64_t>(n), m.size - m.pos);
            if (k <= 0) return 0;
            std::memcpy(buf, m.data + m.pos, static_cast<size_t>(k));
            m.pos += k;
            return k;
        },
        [&m](int64_t off, int whence) {
            const int64_t base = whence == 0 ? 0 : whence == 1 ? m.pos : m.size;
            // Landing exactly on the end is allowed; a refused seek leaves `pos` alone. With 100
            // bytes, whence 2 and offset -10 move to 90, while offset 1 is refused.
            if (base + off < 0 || base + off > m.size) return false;
            m.pos = base + off;
            return true;
        },
        [&m]() { return m.pos; }, [&m]() { return m.size; }, type);
    if (!ok) return 0;
    const size_t channels = d.getFormat().channels;
    std::vector<float> buf(1024 * channels);
    // The cap bounds the time one input can take. An empty decode ends the loop only together with
    // isEof.
    for (int i = 0; i < 64; ++i) {
        if (d.decode(buf.data(), 1024) == 0 && d.isEof()) break;
    }
    if (d.seek(d.getTotalFrames() / 2)) {
        for (int i = 0; i < 8; ++i) d.decode(buf.data(), 1024);
    }
    d.setOutputChannels(1);
    d.seek(0);
    // The format is asked again because the output channel count has just been changed.
    std::vector<float> again(1024 * d.getFormat().channels);
    for (int i = 0; i < 8; ++i) d.decode(again.data(), 1024);
    return 0;
}
