#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/data_source.h"

namespace platform {
class CurlHttpClient;
}

namespace vorlind {

// A track read over HTTP with byte ranges through the blocking client: a connection that
// ends before the announced size is taken up again from the byte where it stopped, and a
// seek starts a new ranged request. The host plays URLs through it until the streaming
// cache source takes its place on this road.
//
// Threads: one reader thread at a time (the decoder's fill thread); requestCount() and
// size() from any thread.
class HttpRangeSource : public player::DataSource {
public:
    static constexpr int kMaxResumes = 8;  // per read position, so a dead server ends the track

    explicit HttpRangeSource(std::string url);
    ~HttpRangeSource() override;

    int64_t read(uint8_t* buffer, size_t length) override;
    bool seek(int64_t offset, int whence) override;
    int64_t tell() const override { return position_; }
    int64_t size() const override { return size_.load(); }
    bool isEof() const override { return size_ >= 0 && position_ >= size_; }
    bool isSeekable() const override { return size_ >= 0 && acceptsRanges_; }
    const char* getLastError() const override { return error_.c_str(); }
    std::string getContentType() const override { return contentType_; }
    std::string getSourceUrl() const override { return url_; }

    // Connects and learns the size and type; false (with the last error) when the server
    // refuses or cannot be reached.
    bool open();
    int requestCount() const { return requests_.load(); }

private:
    bool connectAt(int64_t offset);

    std::string url_;
    std::unique_ptr<platform::CurlHttpClient> client_;
    bool connected_ = false;
    int64_t position_ = 0;
    std::atomic<int64_t> size_{-1};
    bool acceptsRanges_ = false;
    std::string contentType_;
    std::string error_;
    std::atomic<int> requests_{0};
};

}  // namespace vorlind
