/*
 * Builds a WAV header with byte offsets fixed by hand, and streams float samples to disk behind
 * it. open() writes a header for zero frames to hold the place, append() adds samples and counts
 * frames, and finish() writes the header again from that count. Because both header forms have the
 * same length, the rewrite never moves the samples.
 */
#include "platform/linux/audio/wav_writer.h"

#include <cstring>

namespace platform::audio {

namespace {

// Low byte first whatever the host's order, as RIFF requires: 0x0102 is stored as 02 01.
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::size_t kWriteBuffer = std::size_t{1} << 16;

}  // namespace

std::array<unsigned char, kFloatWavHeaderBytes> floatWavHeader(std::uint64_t frames,
                                                               std::uint8_t channels,
                                                               std::uint32_t sampleRate) {
    std::array<unsigned char, kFloatWavHeaderBytes> h{};
    unsigned char* p = h.data();
    const std::uint64_t dataBytes = frames * channels * 4;
    const std::uint64_t riffBytes = kFloatWavHeaderBytes - 8 + dataBytes;
    // The RIFF size excludes its first 8 bytes, so it is 72 plus the data. In stereo, 536870902
    // frames give 4294967288, which still fits; one more frame gives 4294967296 and switches to
    // RF64.
    const bool wide = riffBytes > 0xFFFFFFFFull;
    std::memcpy(p, wide ? "RF64" : "RIFF", 4);
    put32(p + 4, wide ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riffBytes));
    std::memcpy(p + 8, "WAVE", 4);
    // Reserved for the 64-bit sizes: riff size, data size, sample count, no table.
    std::memcpy(p + 12, wide ? "ds64" : "JUNK", 4);
    // Three 8-byte sizes and a 4-byte table count, which stays zero from the array's
    // initialisation.
    put32(p + 16, 28);
    if (wide) {
        put64(p + 20, riffBytes);
        put64(p + 28, dataBytes);
        put64(p + 36, frames);
    }
    std::memcpy(p + 48, "fmt ", 4);
    put32(p + 52, 16);
    put16(p + 56, 3);  // IEEE float
    put16(p + 58, channels);
    put32(p + 60, sampleRate);
    put32(p + 64, sampleRate * channels * 4u);
    put16(p + 68, static_cast<std::uint16_t>(channels * 4));
    put16(p + 70, 32);
    std::memcpy(p + 72, "data", 4);
    put32(p + 76, wide ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dataBytes));
    return h;
}

FloatWavFile::~FloatWavFile() { close(); }

bool FloatWavFile::open(const std::string& path, std::uint8_t channels, std::uint32_t sampleRate) {
    close();
    if (channels == 0 || sampleRate == 0) return false;
    path_ = path;
    named_ = false;
    channels_ = channels;
    rate_ = sampleRate;
    frames_ = 0;
    file_ = std::fopen((path + ".tmp").c_str(), "w+b");
    if (!file_) return false;
    // The stream's own buffer, so that no write allocates one.
    buffer_ = std::make_unique<char[]>(kWriteBuffer);
    // Must come before any other operation on the stream.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
    const auto header = floatWavHeader(0, channels, sampleRate);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        close();
        return false;
    }
    return true;
}

bool FloatWavFile::append(const float* samples, std::size_t frames) {
    if (!file_ || frames == 0) return file_ != nullptr;
    const std::size_t n = frames * channels_;
    if (std::fwrite(samples, sizeof(float), n, file_) != n) return false;
    frames_ += frames;
    return true;
}

bool FloatWavFile::finish() {
    if (!file_) return false;
    const auto header = floatWavHeader(frames_, channels_, rate_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 &&
              std::fwrite(header.data(), 1, header.size(), file_) == header.size();
    // The call stands left of ok so that it runs even after an earlier failure.
    ok = std::fflush(file_) == 0 && ok;
    // Back to the end, or the next append() would overwrite the first samples.
    ok = std::fseek(file_, 0, SEEK_END) == 0 && ok;
    if (ok && !named_) {
        ok = std::rename((path_ + ".tmp").c_str(), path_.c_str()) == 0;
        named_ = ok;
    }
    return ok;
}

// Does not update the header: frames appended since the last finish() stay uncounted, and a file
// never finished is deleted.
void FloatWavFile::close() {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
    if (!named_) std::remove((path_ + ".tmp").c_str());
    // Only after fclose(), which still flushes from this buffer.
    buffer_.reset();
}

}  // namespace platform::audio
