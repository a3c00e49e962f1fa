/*
 * Builds a sine tone as a complete WAV file in memory and serves byte buffers through the data
 * source interface. The generator writes a 44-byte header and then interleaved samples; its result
 * can be handed to a MemorySource, which copies from the buffer at a single shared position that
 * both read and seek move.
 */
#include "app/player/tone_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorlind {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    // WAV fields are little-endian, so the lowest byte goes first whatever the host's byte order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> makeToneWav(double seconds, uint32_t rate, uint8_t channels, double hz,
                                 double amplitude) {
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t dataBytes = frames * channels * 2;
    std::vector<uint8_t> out;
    out.reserve(44 + dataBytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    put32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, static_cast<uint16_t>(channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, dataBytes);
    const double fadeFrames =
        rate * 0.01;  // 10 ms in and out, so the tone starts and ends without a click
    for (uint32_t f = 0; f < frames; ++f) {
        // The smallest of the three is the gain. At 48000 Hz fadeFrames is 480, so frame 240 gets
        // 0.5, and the first and last frames get 0.
        const double edge = std::min({1.0, f / fadeFrames, (frames - 1 - f) / fadeFrames});
        const double v = amplitude * edge * std::sin(2.0 * M_PI * hz * f / rate);
        const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
        for (uint8_t c = 0; c < channels; ++c) put16(out, static_cast<uint16_t>(s));
    }
    return out;
}

MemorySource::MemorySource(std::vector<uint8_t> bytes, std::string name, std::string contentType)
    : bytes_(std::move(bytes)), name_(std::move(name)), contentType_(std::move(contentType)) {}

int64_t MemorySource::read(uint8_t* buffer, size_t length) {
    // Cannot wrap, because seek keeps position_ within 0 and size(). At the end n is 0, which
    // tells the reader there is no more.
    const size_t left = bytes_.size() - static_cast<size_t>(position_);
    const size_t n = std::min(left, length);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

bool MemorySource::seek(int64_t offset, int whence) {
    const int64_t base = whence == 1 ? position_ : whence == 2 ? size() : 0;
    const int64_t target = base + offset;
    // The end itself is a valid target; a refused seek leaves the position as it was.
    if (target < 0 || target > size()) return false;
    position_ = target;
    return true;
}

}  // namespace vorlind
