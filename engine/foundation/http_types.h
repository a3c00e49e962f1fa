#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class HttpMethod : int32_t { Get = 0, Post = 1, Put = 2, Delete = 3, Patch = 4 };

enum class HttpTimeoutMode : uint8_t {
    // No bound on the whole exchange; connection set-up within connectTimeoutMs (or half of
    // timeoutMs), and abandoned when it moves under 1024 bytes/s for 30 s. For media.
    LowSpeed = 0,
    // The whole exchange, redirects included, within timeoutMs; set-up within
    // connectTimeoutMs (or timeoutMs).
    Total = 1,
};

// Replies collected into memory (whole-body requests, the asynchronous loops) stop at this
// size, whatever length the server announces, and fail with kBodyTooLargeError.
inline constexpr uint64_t kMaxInMemoryBodyBytes = 64ull * 1024 * 1024;
inline constexpr const char* kBodyTooLargeError = "Reply body exceeds the in-memory limit";

struct HttpRequest {
    std::string url;
    HttpMethod method = HttpMethod::Get;
    std::string body;         // sent for Post, Put and Patch only
    int64_t rangeStart = -1;  // negative: no range
    int64_t rangeEnd = -1;    // inclusive; negative: open to the end
    uint32_t timeoutMs = 30000;
    HttpTimeoutMode timeoutMode = HttpTimeoutMode::LowSpeed;
    uint32_t connectTimeoutMs = 0;                             // 0: derived from timeoutMs
    std::vector<std::pair<std::string, std::string>> headers;  // sent in order

    // Sets the body and appends ("Content-Type", "application/json"); leaves the method.
    void setJsonBody(const std::string& json);
};

struct HttpResponse {
    int32_t statusCode = 0;
    int64_t contentLength = -1;
    bool acceptsRanges = false;  // only when the server says so: a 206 or "Accept-Ranges: bytes"
    std::string contentType;
    std::string etag;
};

}  // namespace platform
