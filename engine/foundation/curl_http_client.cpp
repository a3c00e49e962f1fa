/*
 * Performs one HTTP request at a time on the caller's thread, with a curl easy handle driven
 * through a private multi handle. startRequest sets the transfer up and pumps until the final
 * header block is in; read then pumps further and hands out the body. onBody and onHeader run
 * inside pump and fill received_, reply_ and the header flags, which the two public calls turn
 * into results. startRequest goes through abort first, so one client can serve one request after
 * another.
 */
#include "engine/foundation/curl_http_client.h"

#include <strings.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include <curl/curl.h>

#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_request_options.h"
#include "engine/foundation/http_ca_bundle.h"
#include "engine/foundation/http_redact.h"

namespace platform {
namespace {

bool startsWith(const char* line, size_t len, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(line, prefix, n) == 0;
}

bool startsWithNoCase(const char* line, size_t len, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return len >= n && strncasecmp(line, prefix, n) == 0;
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
    ensureCurlGlobalInit();
    caBundle_ = systemCaBundle();
    easy_ = curl_easy_init();
    if (!easy_) setError("Failed to init curl");
}

// The easy handle must leave the multi handle before it is cleaned up, and abort does that.
CurlHttpClient::~CurlHttpClient() {
    abort();
    if (easy_) curl_easy_cleanup(easy_);
}

void CurlHttpClient::setExtraCaCertificates(const std::string& pem) {
    caBundle_ = caBundleWith(pem);
}

void CurlHttpClient::setLastError(const char* text) {
    std::snprintf(lastError_, sizeof lastError_, "%s", text);
}

// Text beyond 255 characters is cut off, since lastError_ holds 256 bytes with the terminator.
void CurlHttpClient::setError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(lastError_, sizeof lastError_, format, args);
    va_end(args);
}

// The easy handle leaves the multi handle before the lists are freed, because a running transfer
// reads them. The freed pointers are set to null, so a second call finds nothing to free.
// lastError_ is kept, which lets startRequest set its message and then abort.
void CurlHttpClient::abort() {
    if (multi_) {
        if (easy_) curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    if (headerList_) curl_slist_free_all(headerList_);
    if (resolveList_) curl_slist_free_all(resolveList_);
    headerList_ = nullptr;
    resolveList_ = nullptr;
    active_ = false;
    transferRunning_ = false;
    received_.clear();
    readOffset_ = 0;
}

size_t CurlHttpClient::onBody(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<CurlHttpClient*>(self);
    const size_t n = size * count;
    c->received_.insert(c->received_.end(), reinterpret_cast<uint8_t*>(data),
                        reinterpret_cast<uint8_t*>(data) + n);
    return n;
}

size_t CurlHttpClient::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<CurlHttpClient*>(self);
    const size_t len = size * count;
    // A status line opens each header block, so a reply behind one redirect passes here twice. For
    // "HTTP/1.1 302 Found" the number after the first space is 302, inRedirect_ becomes true, and
    // the blank line that ends the block does not set headersDone_.
    if (startsWith(data, len, "HTTP/")) {
        c->headersDone_ = false;
        const char* space = static_cast<const char*>(std::memchr(data, ' ', len));
        const int status = space ? std::atoi(space + 1) : 0;
        // Informational (1xx) and redirect (3xx) blocks are followed by the block that counts.
        c->inRedirect_ = (status >= 300 && status <= 399) || (status >= 100 && status <= 199);
        c->reply_.acceptsRanges = false;
    } else if (startsWith(data, len, "Content-Type:") || startsWith(data, len, "content-type:")) {
        c->reply_.contentType = headerLineValue(data, len);
    } else if (startsWith(data, len, "ETag:") || startsWith(data, len, "etag:")) {
        c->reply_.etag = headerLineValue(data, len);
    } else if (startsWithNoCase(data, len, "accept-ranges:")) {
        const std::string v = headerLineValue(data, len);
        c->reply_.acceptsRanges = strncasecmp(v.c_str(), "bytes", 5) == 0;
    } else if (len <= 2) {
        // A line of at most two bytes is the bare line end that closes a block.
        if (!c->inRedirect_) c->headersDone_ = true;
    }
    return len;
}

bool CurlHttpClient::pump() {
    CURLMcode mc;
    do {
        mc = curl_multi_perform(multi_, &running_);
    } while (mc == CURLM_CALL_MULTI_PERFORM);
    if (mc != CURLM_OK) {
        setError("curl_multi_perform failed: %s", curl_multi_strerror(mc));
        return false;
    }
    transferRunning_ = running_ > 0;
    return true;
}

// curl hands out a completion message once, so the result is kept in transferDone_ and doneCode_
// and later calls give the same answer. False means still running or finished well.
bool CurlHttpClient::finishedWithError() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
            transferDone_ = true;
            doneCode_ = msg->data.result;
        }
    }
    if (transferDone_ && doneCode_ != CURLE_OK) {
        setError("curl error: %s", transferErrorText(easy_, doneCode_).c_str());
        return true;
    }
    return false;
}

// With 10 bytes waiting and a length of 4, three calls return 4, 4 and 2; the last finds
// readOffset_ at the end and empties the buffer. Until then only readOffset_ moves and no bytes
// are shifted.
size_t CurlHttpClient::takeReceived(uint8_t* buffer, size_t length) {
    const size_t available = received_.size() - static_cast<size_t>(readOffset_);
    const size_t n = std::min(available, length);
    std::memcpy(buffer, received_.data() + readOffset_, n);
    readOffset_ += n;
    if (readOffset_ == received_.size()) {
        received_.clear();
        readOffset_ = 0;
    }
    return n;
}

bool CurlHttpClient::startRequest(const HttpRequest& request, HttpResponse& response) {
    if (!easy_) return false;
    abort();
    curl_easy_reset(easy_);
    reply_ = HttpResponse{};
    response = reply_;  // a transport failure leaves status 0, never a previous reply
    headersDone_ = false;
    inRedirect_ = false;
    transferDone_ = false;
    doneCode_ = 0;

    urlCopy_ = request.url;
    curl_easy_setopt(easy_, CURLOPT_URL, urlCopy_.c_str());
    resolveList_ = applyDirectResolve(easy_, urlCopy_);

    bodyCopy_ = request.body;
    headerList_ = applyRequestOptions(easy_, request, bodyCopy_,
                                      ConnectTimeoutRule::FromTimeoutOnly, redirectFence_);
    applyCaBundle(easy_, *caBundle_);

    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlHttpClient::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlHttpClient::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

    multi_ = curl_multi_init();
    if (!multi_) {
        setError("Failed to init curl multi");
        abort();
        return false;
    }
    curl_multi_add_handle(multi_, easy_);

    if (!pump()) return false;
    while (!headersDone_ && transferRunning_) {
        if (shouldStop && shouldStop()) {
            setError("Request cancelled");
            abort();
            return false;
        }
        int ready = 0;
        if (curl_multi_wait(multi_, nullptr, 0, 100, &ready) != CURLM_OK) break;
        // curl_multi_wait can return at once when curl has no socket to wait on yet, so this pause
        // keeps the loop from spinning.
        if (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!pump()) return false;
    }
    if (finishedWithError()) {
        active_ = false;
        transferRunning_ = false;
        return false;
    }

    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    reply_.statusCode = static_cast<int32_t>(status);
    reply_.contentLength = length;
    // A 206 shows range support even when the server sent no Accept-Ranges line.
    if (status == 206) reply_.acceptsRanges = true;
    response = reply_;

    // response is already filled, so the caller sees the status although the result is false. The
    // multi handle and the received bytes stay, and read can still hand out the body of an error
    // reply.
    if (status < 200 || status > 299) {
        active_ = false;
        if (status == 0) {
            long httpVersion = 0, osErrno = 0;
            char* effective = nullptr;
            curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &httpVersion);
            curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
            curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
            const std::string shown = effective ? redactTokens(effective) : std::string("null");
            setError(
                "No HTTP response (status 0): http_ver=%ld, os_errno=%ld, running=%d, "
                "headers_rx=%d, url=%s",
                httpVersion, osErrno, running_, headersDone_ ? 1 : 0, shown.c_str());
        } else {
            setError("HTTP request failed with status %ld", status);
        }
        return false;
    }
    active_ = true;
    return true;
}

// Returns the byte count, or -1 on failure. For a nonzero length, 0 means either that one wait
// brought no data or that the body is finished; after a 2xx reply isActive tells the two apart.
int64_t CurlHttpClient::read(uint8_t* buffer, size_t length) {
    if (!easy_ || !multi_) return -1;
    if (length == 0) return 0;
    if (received_.size() > readOffset_) return static_cast<int64_t>(takeReceived(buffer, length));
    if (!transferRunning_ && !active_) return 0;
    if (shouldStop && shouldStop()) {
        setError("Request cancelled");
        active_ = false;
        return -1;
    }
    int ready = 0;
    const CURLMcode wc = curl_multi_wait(multi_, nullptr, 0, 100, &ready);
    if (wc != CURLM_OK) {
        setError("curl_multi_wait failed: %s", curl_multi_strerror(wc));
        active_ = false;
        return -1;
    }
    if (!pump()) {
        active_ = false;
        return -1;
    }
    if (finishedWithError()) {
        active_ = false;
        return -1;
    }
    if (transferDone_) transferRunning_ = false;
    // active_ stays true here, so a transfer that ended with data still buffered is reported as
    // finished only by a later read that finds nothing left.
    if (received_.size() > readOffset_) return static_cast<int64_t>(takeReceived(buffer, length));
    if (!transferRunning_) active_ = false;
    return 0;
}

}  // namespace platform
