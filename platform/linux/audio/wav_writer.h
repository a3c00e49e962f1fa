#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace platform::audio {

// The header of a 32-bit float WAV file (format tag 3) of `frames` frames: "RIFF" with a
// reserved "JUNK" chunk ahead of the format, or, once the data passes what RIFF's 32-bit
// sizes hold, "RF64" with that chunk as its "ds64". The data follows it.
constexpr std::size_t kFloatWavHeaderBytes = 80;
std::array<unsigned char, kFloatWavHeaderBytes> floatWavHeader(std::uint64_t frames,
                                                               std::uint8_t channels,
                                                               std::uint32_t sampleRate);

// A float WAV written as the audio comes, of any length: into "<path>.tmp", named `path` by
// finish(), which keeps it open for more (a later finish() brings it up to date in place).
// One thread at a time; append() never allocates.
class FloatWavFile {
public:
    FloatWavFile() = default;
    ~FloatWavFile();
    FloatWavFile(const FloatWavFile&) = delete;
    FloatWavFile& operator=(const FloatWavFile&) = delete;

    // Starts a new file (dropping an unfinished one). False when it cannot be made.
    bool open(const std::string& path, std::uint8_t channels, std::uint32_t sampleRate);
    bool isOpen() const { return file_ != nullptr; }
    std::uint8_t channels() const { return channels_; }
    std::uint32_t sampleRate() const { return rate_; }
    std::uint64_t frames() const { return frames_; }
    bool named() const { return named_; }  // finished at least once
    bool append(const float* samples, std::size_t frames);
    bool finish();
    void close();

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::string path_;
    bool named_ = false;  // renamed to path_ (else it is path_ + ".tmp")
    std::uint8_t channels_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace platform::audio
