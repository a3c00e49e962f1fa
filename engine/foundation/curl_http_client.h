#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/curl_request_options.h"
#include "engine/foundation/http_client.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace platform {

// The blocking client on one curl easy handle, pumped by the calling thread through a
// private multi handle in waits of at most 100 ms, so shouldStop can end every wait.
// One thread at a time; distinct clients may run on different threads.
class CurlHttpClient : public HttpClient {
public:
    CurlHttpClient();
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    bool startRequest(const HttpRequest& request, HttpResponse& response) override;
    int64_t read(uint8_t* buffer, size_t length) override;
    void abort() override;
    bool isActive() const override { return active_; }
    const char* getLastError() const override { return lastError_; }

    // Trusts these PEM certificates besides the public roots, from the next request on.
    void setExtraCaCertificates(const std::string& pem);

protected:
    void setLastError(const char* text) override;

private:
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    bool pump();               // false with lastError on a multi failure
    bool finishedWithError();  // reads curl's completion; true (with lastError) on failure
    size_t takeReceived(uint8_t* buffer, size_t length);
    void setError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* headerList_ = nullptr;
    RedirectFence redirectFence_;
    curl_slist* resolveList_ = nullptr;
    std::string urlCopy_;
    std::string bodyCopy_;
    std::shared_ptr<const std::string> caBundle_;
    HttpResponse reply_;
    bool headersDone_ = false;
    bool inRedirect_ = false;  // the header block being received is not the final one
    bool active_ = false;
    bool transferRunning_ = false;
    bool transferDone_ = false;
    int doneCode_ = 0;
    int running_ = 0;
    std::vector<uint8_t> received_;
    uint64_t readOffset_ = 0;
    char lastError_[256] = {};
};

}  // namespace platform
