#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/audio/source/data_source.h"

namespace platform {
class HttpClient;
}

namespace player {

// A track read straight from an HTTP response body through the blocking client, without
// disk cache or read-ahead. connect() opens the body from a byte position with a ranged
// request and retries failed attempts with a doubling delay.
//
// Threads: one thread at a time (the decoder's fill thread); shouldStop runs on it.
class HttpSource : public DataSource {
public:
    static constexpr int32_t kDefaultTimeoutMs = 30000;
    static constexpr int32_t kDefaultMaxRetries = 3;
    static constexpr int32_t kDefaultRetryDelayMs = 100;

    explicit HttpSource(std::string url = std::string());
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    // What the decoder stream does when it opens the source: connect from byte 0 unless a
    // connection is already active.
    bool open();
    bool connect(int64_t startPos);
    std::string logUrl() const;

    int64_t read(uint8_t* buffer, size_t length) override;
    bool seek(int64_t offset, int whence) override;
    int64_t tell() const override { return position; }
    int64_t size() const override { return contentLength; }
    bool isEof() const override { return eof; }
    bool isSeekable() const override { return rangeSupported; }
    const char* getLastError() const override { return lastError.c_str(); }
    std::string getContentType() const override { return contentType; }
    std::string getSourceUrl() const override { return url; }

    int32_t timeoutMs = kDefaultTimeoutMs;
    int32_t maxRetries = kDefaultMaxRetries;
    int32_t retryDelayMs = kDefaultRetryDelayMs;
    bool noRangeFromStart = false;
    std::string url;
    std::function<bool()> shouldStop;
    int64_t position = 0;
    int64_t contentLength = -1;
    bool rangeSupported = false;
    bool eof = false;
    std::string contentType;
    std::string etag;
    uint32_t connectCount = 0;
    std::string lastError;
    std::string logTag = "HttpSource";

    // Only for tests that trust a private certificate authority.
    void setExtraCaCertificates(const std::string& pem) { caPem_ = pem; }

private:
    std::unique_ptr<platform::HttpClient> newClient() const;
    bool skipTo(int64_t target);

    std::unique_ptr<platform::HttpClient> client_;
    std::string caPem_;
};

}  // namespace player
