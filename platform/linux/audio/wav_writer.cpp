#include "platform/linux/audio/wav_writer.h"

#include <cstdio>
#include <cstring>

namespace platform::audio {

namespace {

void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bool writeFloatWav(const std::string& path, const float* samples, std::size_t frames,
                   std::uint8_t channels, std::uint32_t sampleRate) {
    if (channels == 0 || sampleRate == 0) return false;
    const std::uint64_t dataBytes64 = static_cast<std::uint64_t>(frames) * channels * 4;
    if (dataBytes64 > 0xFFFFFFFFull - 36) return false;
    const auto dataBytes = static_cast<std::uint32_t>(dataBytes64);
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    put32(header + 4, 36 + dataBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 3);  // IEEE float
    put16(header + 22, channels);
    put32(header + 24, sampleRate);
    put32(header + 28, sampleRate * channels * 4u);
    put16(header + 32, static_cast<std::uint16_t>(channels * 4));
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, dataBytes);

    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    if (ok && dataBytes > 0) ok = std::fwrite(samples, 1, dataBytes, f) == dataBytes;
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace platform::audio
