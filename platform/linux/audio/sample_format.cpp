/*
 * Converts interleaved samples between integer and float layouts, with a double on a scale of -1
 * to 1 in the middle. readAs decodes one sample, writeAs encodes one, and convertLoop pairs them
 * over a buffer. Two nested switches pick the loop for a pair of formats, and convertSamples keeps
 * unknown formats away from them. A double holds every 16, 24 and 32-bit integer exactly, so
 * precision is lost only when the result is written.
 */
#include "platform/linux/audio/sample_format.h"

#include <cmath>
#include <cstring>

namespace platform::audio {

std::size_t bytesPerSample(SampleFormat format) {
    switch (format) {
        case SampleFormat::S16:
            return 2;
        case SampleFormat::S24Packed:
            return 3;
        case SampleFormat::S24In32:
        case SampleFormat::S32:
        case SampleFormat::Float32:
            return 4;
        default:
            return 0;
    }
}

// The two 24-bit layouts give the same answer, as do S32 and Float32. Use bytesPerSample to tell
// the first pair apart and isFloatFormat for the second.
std::uint8_t bitsOf(SampleFormat format) {
    switch (format) {
        case SampleFormat::S16:
            return 16;
        case SampleFormat::S24Packed:
        case SampleFormat::S24In32:
            return 24;
        case SampleFormat::S32:
        case SampleFormat::Float32:
            return 32;
        default:
            return 0;
    }
}

bool isFloatFormat(SampleFormat format) { return format == SampleFormat::Float32; }

const char* sampleFormatName(SampleFormat format) {
    switch (format) {
        case SampleFormat::S16:
            return "S16";
        case SampleFormat::S24Packed:
            return "S24_3";
        case SampleFormat::S24In32:
            return "S24";
        case SampleFormat::S32:
            return "S32";
        case SampleFormat::Float32:
            return "FLOAT";
        default:
            return "unknown";
    }
}

namespace {

// One sample of a format to and from double; the format is a template argument, so a
// conversion loop is compiled per pair of formats and decides the formats once per call.
template <SampleFormat F>
inline double readAs(const unsigned char* p) noexcept {
    if constexpr (F == SampleFormat::S16) {
        std::int16_t v;
        // memcpy puts no alignment demand on p, which may point anywhere in a byte buffer.
        std::memcpy(&v, p, 2);
        // Dividing by 2^15 maps -32768 to exactly -1.0 and 32767 to just under 1.0. The other
        // integer layouts scale by their own power of two in the same way.
        return v / 32768.0;
    } else if constexpr (F == SampleFormat::S24Packed) {
        std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) |
                                                   (static_cast<std::uint32_t>(p[2]) << 16));
        // Bit 23 is the sign. The bytes ff ff ff assemble to 16777215, and subtracting 16777216
        // makes that -1.
        if (v & 0x800000) v -= 0x1000000;
        return v / 8388608.0;
    } else if constexpr (F == SampleFormat::S24In32) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        // Only the low 24 bits count. Shifting up as unsigned and back down as signed spreads bit
        // 23 over the top byte, so 0x00FFFFFF and 0xFFFFFFFF both read as -1.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8) >> 8;
        return v / 8388608.0;
    } else if constexpr (F == SampleFormat::S32) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v / 2147483648.0;
    } else {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

// Rounds to a whole step and limits the result to lo..hi. For S16, 1.0 scales to 32768 and becomes
// 32767, while -1.0 gives -32768. The limits are applied before the cast, because casting a double
// that the integer cannot hold is undefined.
inline std::int64_t scaled(double v, double scale, std::int64_t lo, std::int64_t hi) noexcept {
    double s = std::nearbyint(v * scale);
    if (!(s > static_cast<double>(lo))) return lo;  // also catches NaN
    if (s > static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(s);
}

template <SampleFormat F>
inline void writeAs(double v, unsigned char* p) noexcept {
    if constexpr (F == SampleFormat::S16) {
        auto s = static_cast<std::int16_t>(scaled(v, 32768.0, -32768, 32767));
        std::memcpy(p, &s, 2);
    } else if constexpr (F == SampleFormat::S24Packed) {
        auto s = static_cast<std::int32_t>(scaled(v, 8388608.0, -8388608, 8388607));
        // Low byte first; a negative value keeps its two's complement bits, so -1 is written as ff
        // ff ff.
        p[0] = static_cast<unsigned char>(s & 0xff);
        p[1] = static_cast<unsigned char>((s >> 8) & 0xff);
        p[2] = static_cast<unsigned char>((s >> 16) & 0xff);
    } else if constexpr (F == SampleFormat::S24In32) {
        // The whole word is stored, sign included: -1 fills all four bytes, although readAs looks
        // only at the lower three.
        auto s = static_cast<std::int32_t>(scaled(v, 8388608.0, -8388608, 8388607));
        std::memcpy(p, &s, 4);
    } else if constexpr (F == SampleFormat::S32) {
        auto s = static_cast<std::int32_t>(scaled(v, 2147483648.0, INT32_MIN, INT32_MAX));
        std::memcpy(p, &s, 4);
    } else {
        // A float has 24 significant bits, so a 32-bit sample may be rounded here: 2147483647
        // comes out as exactly 1.0.
        float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
    }
}

// A constexpr twin of bytesPerSample that makes the strides in convertLoop constants. It has no
// answer for Unknown, which counts as 4, so callers must rule that out first.
constexpr std::size_t sizeOf(SampleFormat f) {
    return f == SampleFormat::S16 ? 2 : (f == SampleFormat::S24Packed ? 3 : 4);
}

template <SampleFormat In, SampleFormat Out>
void convertLoop(const unsigned char* src, unsigned char* dst, std::size_t samples) noexcept {
    for (std::size_t i = 0; i < samples; ++i)
        writeAs<Out>(readAs<In>(src + i * sizeOf(In)), dst + i * sizeOf(Out));
}

using ConvertFn = void (*)(const unsigned char*, unsigned char*, std::size_t) noexcept;

// Turns the run-time output format into a template argument once converter has fixed the input. A
// new format needs a case in both switches and a branch in readAs, writeAs and sizeOf.
template <SampleFormat In>
ConvertFn convertFrom(SampleFormat out) noexcept {
    switch (out) {
        case SampleFormat::S16:
            return &convertLoop<In, SampleFormat::S16>;
        case SampleFormat::S24Packed:
            return &convertLoop<In, SampleFormat::S24Packed>;
        case SampleFormat::S24In32:
            return &convertLoop<In, SampleFormat::S24In32>;
        case SampleFormat::S32:
            return &convertLoop<In, SampleFormat::S32>;
        case SampleFormat::Float32:
            return &convertLoop<In, SampleFormat::Float32>;
        default:
            return nullptr;
    }
}

ConvertFn converter(SampleFormat in, SampleFormat out) noexcept {
    switch (in) {
        case SampleFormat::S16:
            return convertFrom<SampleFormat::S16>(out);
        case SampleFormat::S24Packed:
            return convertFrom<SampleFormat::S24Packed>(out);
        case SampleFormat::S24In32:
            return convertFrom<SampleFormat::S24In32>(out);
        case SampleFormat::S32:
            return convertFrom<SampleFormat::S32>(out);
        case SampleFormat::Float32:
            return convertFrom<SampleFormat::Float32>(out);
        default:
            return nullptr;
    }
}

}  // namespace

void convertSamples(const void* in, SampleFormat inFormat, void* out, SampleFormat outFormat,
                    std::size_t samples) noexcept {
    const std::size_t inBytes = bytesPerSample(inFormat);
    // Two non-zero sizes mean that both formats have a case in the switches, so converter() cannot
    // return null below. With an unknown format the output is left untouched.
    if (inBytes == 0 || bytesPerSample(outFormat) == 0) return;
    if (inFormat == outFormat) {
        // memmove allows the buffers to overlap or to be the same.
        std::memmove(out, in, samples * inBytes);
        return;
    }
    converter(inFormat, outFormat)(static_cast<const unsigned char*>(in),
                                   static_cast<unsigned char*>(out), samples);
}

float sampleToFloat(const void* sample, SampleFormat format) noexcept {
    const auto* p = static_cast<const unsigned char*>(sample);
    switch (format) {
        case SampleFormat::S16:
            return static_cast<float>(readAs<SampleFormat::S16>(p));
        case SampleFormat::S24Packed:
            return static_cast<float>(readAs<SampleFormat::S24Packed>(p));
        case SampleFormat::S24In32:
            return static_cast<float>(readAs<SampleFormat::S24In32>(p));
        case SampleFormat::S32:
            return static_cast<float>(readAs<SampleFormat::S32>(p));
        case SampleFormat::Float32:
            return static_cast<float>(readAs<SampleFormat::Float32>(p));
        default:
            return 0.0f;
    }
}

}  // namespace platform::audio
