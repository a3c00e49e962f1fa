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

double readSample(const unsigned char* p, SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::S16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v / 32768.0;
        }
        case SampleFormat::S24Packed: {
            std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) |
                                                       (static_cast<std::uint32_t>(p[2]) << 16));
            if (v & 0x800000) v -= 0x1000000;
            return v / 8388608.0;
        }
        case SampleFormat::S24In32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8) >> 8;
            return v / 8388608.0;
        }
        case SampleFormat::S32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return v / 2147483648.0;
        }
        case SampleFormat::Float32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default:
            return 0.0;
    }
}

std::int64_t scaled(double v, double scale, std::int64_t lo, std::int64_t hi) noexcept {
    double s = std::nearbyint(v * scale);
    if (!(s > static_cast<double>(lo))) return lo;  // also catches NaN
    if (s > static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(s);
}

void writeSample(double v, unsigned char* p, SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::S16: {
            auto s = static_cast<std::int16_t>(scaled(v, 32768.0, -32768, 32767));
            std::memcpy(p, &s, 2);
            break;
        }
        case SampleFormat::S24Packed: {
            auto s = static_cast<std::int32_t>(scaled(v, 8388608.0, -8388608, 8388607));
            p[0] = static_cast<unsigned char>(s & 0xff);
            p[1] = static_cast<unsigned char>((s >> 8) & 0xff);
            p[2] = static_cast<unsigned char>((s >> 16) & 0xff);
            break;
        }
        case SampleFormat::S24In32: {
            auto s = static_cast<std::int32_t>(scaled(v, 8388608.0, -8388608, 8388607));
            std::memcpy(p, &s, 4);
            break;
        }
        case SampleFormat::S32: {
            auto s = static_cast<std::int32_t>(scaled(v, 2147483648.0, INT32_MIN, INT32_MAX));
            std::memcpy(p, &s, 4);
            break;
        }
        case SampleFormat::Float32: {
            float f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
            break;
        }
        default:
            break;
    }
}

}  // namespace

void convertSamples(const void* in, SampleFormat inFormat, void* out, SampleFormat outFormat,
                    std::size_t samples) noexcept {
    const std::size_t inBytes = bytesPerSample(inFormat);
    const std::size_t outBytes = bytesPerSample(outFormat);
    if (inBytes == 0 || outBytes == 0) return;
    if (inFormat == outFormat) {
        std::memmove(out, in, samples * inBytes);
        return;
    }
    auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < samples; ++i) {
        writeSample(readSample(src + i * inBytes, inFormat), dst + i * outBytes, outFormat);
    }
}

float sampleToFloat(const void* sample, SampleFormat format) noexcept {
    return static_cast<float>(readSample(static_cast<const unsigned char*>(sample), format));
}

}  // namespace platform::audio
