#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/foundation/http_types.h"

namespace platform {

// The blocking HTTP interface: start a request, wait for its headers, pull the body, or
// collect a whole body with executeRequest. Used by one thread at a time; shouldStop is
// called on that thread before every wait step.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // True only for a final status 200-299; `response` is filled whenever a reply arrived.
    virtual bool startRequest(const HttpRequest& request, HttpResponse& response) = 0;
    // Bytes copied (at least 1); 0 when nothing arrived within one wait step or the body is
    // complete (isActive turns false); -1 on failure or cancellation.
    virtual int64_t read(uint8_t* buffer, size_t length) = 0;
    virtual void abort() = 0;
    virtual bool isActive() const = 0;
    virtual const char* getLastError() const = 0;
    virtual void setShouldStop(std::function<bool()> check) { shouldStop = std::move(check); }
    // The whole body of a 2xx reply, at most maxBodyBytes of it (beyond: false with
    // kBodyTooLargeError); false for anything else.
    virtual bool executeRequest(const HttpRequest& request, HttpResponse& response,
                                std::string& body);

    void setMaxBodyBytes(uint64_t limit) { maxBodyBytes_ = limit; }
    uint64_t maxBodyBytes() const { return maxBodyBytes_; }

protected:
    // Lets executeRequest leave its own failure text where getLastError finds it.
    virtual void setLastError(const char* text) = 0;

    std::function<bool()> shouldStop;

private:
    uint64_t maxBodyBytes_ = kMaxInMemoryBodyBytes;
};

}  // namespace platform
