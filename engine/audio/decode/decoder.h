#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/audio/core/audio_format.h"

namespace player {

// Codec kinds, shared with the signal-path description.
enum CodecType : uint8_t {
    kCodecUnknown = 0,
    kCodecFlac = 1,  // also WavPack
    kCodecMp3 = 2,
    kCodecAac = 3,
    kCodecVorbis = 4,
    kCodecOpus = 5,
    kCodecAlac = 6,
    kCodecWav = 7,   // never returned by the decoder
    kCodecAiff = 8,  // never returned by the decoder
    kCodecDsd64 = 9,
    kCodecDsd128 = 10,
    kCodecDsd256 = 11,
    kCodecDsd512 = 12,
    kCodecPcm = 13,
    kCodecAc3 = 14,
    kCodecDts = 15,
};

// Whether a codec kind gives back its source's samples exactly (PCM and DSD among them).
constexpr bool codecIsLossless(uint8_t codec) {
    switch (codec) {
        case kCodecFlac:
        case kCodecAlac:
        case kCodecWav:
        case kCodecAiff:
        case kCodecDsd64:
        case kCodecDsd128:
        case kCodecDsd256:
        case kCodecDsd512:
        case kCodecPcm:
            return true;
        default:
            return false;
    }
}

enum ContainerType : uint8_t {
    kContainerUnknown = 0,
    kContainerFlac = 1,
    kContainerMp3 = 2,
    kContainerMp4 = 3,
    kContainerOgg = 4,
    kContainerWav = 5,
    kContainerAiff = 6,
    kContainerCaf = 7,
    kContainerMatroska = 8,
    kContainerAc3 = 9,
    kContainerDts = 10,
};

constexpr bool isDsdCodec(uint8_t codec) { return codec >= kCodecDsd64 && codec <= kCodecDsd512; }

// Turns the bytes of one audio file into interleaved 32-bit float frames. Not thread-safe:
// one thread at a time makes every call, except requestInterrupt() and clearInterrupt(),
// which any thread may call at any time.
class Decoder {
public:
    using ReadFn = std::function<int64_t(uint8_t*, size_t)>;
    using SeekFn = std::function<bool(int64_t, int)>;
    using TellFn = std::function<int64_t()>;
    using SizeFn = std::function<int64_t()>;

    virtual ~Decoder() = default;

    virtual bool open(const std::string& path) = 0;
    virtual bool openWithCallbacks(ReadFn read, SeekFn seek, TellFn tell, SizeFn size,
                                   const std::string& contentType) = 0;
    virtual bool supportsStreaming() const = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Writes up to frames interleaved frames; 0 means nothing now: look at isEof().
    virtual size_t decode(void* buffer, size_t frames) = 0;
    virtual bool isEof() const = 0;
    // The input failed for good (a read error, not the end): decode() gives nothing more
    // until a seek succeeds; getLastError() says why.
    virtual bool hasFailed() const = 0;
    virtual AudioFormat getFormat() const = 0;
    // The next frame handed out after a successful seek is `frame`.
    virtual bool seek(uint64_t frame) = 0;
    virtual uint64_t getTotalFrames() const = 0;  // 0 when unknown
    // The total is the exact number of frames decode() hands out from the start, not an
    // estimate (a duration guessed from the bit rate); false when the total is 0.
    virtual bool isLengthExact() const { return getTotalFrames() > 0; }
    virtual uint64_t getPosition() const = 0;
    virtual const char* getLastError() const = 0;
    virtual void requestInterrupt() = 0;
    virtual void clearInterrupt() = 0;
};

}  // namespace player
