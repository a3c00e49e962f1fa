#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/source/data_source.h"

namespace vorlind {

// A 16-bit PCM WAV file of a sine tone, made in memory, so that the host has something to
// play through the whole pipeline (decoder included) when it is given nothing.
std::vector<uint8_t> makeToneWav(double seconds, uint32_t rate, uint8_t channels, double hz,
                                 double amplitude);

// Bytes held in memory as a seekable source. One reader thread at a time.
class MemorySource : public player::DataSource {
public:
    MemorySource(std::vector<uint8_t> bytes, std::string name, std::string contentType);

    int64_t read(uint8_t* buffer, size_t length) override;
    bool seek(int64_t offset, int whence) override;
    int64_t tell() const override { return position_; }
    int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
    bool isEof() const override { return position_ >= size(); }
    bool isSeekable() const override { return true; }
    const char* getLastError() const override { return ""; }
    std::string getContentType() const override { return contentType_; }
    std::string getSourceUrl() const override { return name_; }

private:
    std::vector<uint8_t> bytes_;
    std::string name_;
    std::string contentType_;
    int64_t position_ = 0;
};

}  // namespace vorlind
