/*
 * Streams a track from an HTTP body, keeping the byte position, the total length and the end mark
 * in step with the connection. open() and most seeks go through connect(), which replaces the
 * client and starts a request at the wanted byte. read() pulls from that client and reconnects at
 * the current position if the body breaks off. When a server ignores the range, skipTo() reads and
 * discards bytes until the position is reached, so callers see the same result.
 */
#include "engine/audio/source/http_source.h"

#include <chrono>
#include <cinttypes>
#include <thread>
#include <vector>

#include "engine/audio/source/streaming_log_url.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/logger.h"

namespace player {

HttpSource::HttpSource(std::string u) : url(std::move(u)) {}

HttpSource::~HttpSource() {
    if (client_) client_->abort();
}

std::string HttpSource::logUrl() const { return shortUrlForLog(url); }

// Each attempt gets a client of its own, so the certificates and the stop check have to be set
// again every time.
std::unique_ptr<platform::HttpClient> HttpSource::newClient() const {
    auto c = std::make_unique<platform::CurlHttpClient>();
    if (!caPem_.empty()) c->setExtraCaCertificates(caPem_);
    if (shouldStop) c->setShouldStop(shouldStop);
    return c;
}

bool HttpSource::open() {
    if (client_ && client_->isActive()) return true;
    if (url.empty()) {
        lastError = "No URL set";
        return false;
    }
    if (client_) {
        client_->abort();
        client_.reset();
    }
    position = 0;
    // Forgotten here because connect() overwrites the length only when the reply states one.
    contentLength = -1;
    rangeSupported = false;
    return connect(0);
}

bool HttpSource::connect(int64_t startPos) {
    if (client_) client_->abort();
    logInfo(logTag.c_str(), "Connecting from pos %" PRId64 ": %s", startPos, logUrl().c_str());
    client_ = newClient();
    platform::HttpRequest request;
    request.url = url;
    request.timeoutMs = static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0);
    // A start at byte 0 is normally sent as a range too, so a 206 reply shows at once that seeking
    // will work. noRangeFromStart gives that up for a plain request.
    if (!(startPos == 0 && noRangeFromStart)) {
        request.rangeStart = startPos;
        request.rangeEnd = -1;
    }
    platform::HttpResponse response;
    int status = 0;
    // A negative maxRetries sends no request at all; status stays 0 and the check after the loop
    // reports failure.
    if (maxRetries >= 0) {
        for (int k = 0;; ++k) {
            // Cleared for each attempt, so a status left by an earlier one is not taken for a
            // reply to this one.
            response = platform::HttpResponse();
            if (client_->startRequest(request, response)) {
                status = response.statusCode;
                break;
            }
            if (response.statusCode != 0) {
                // A reply outside 200-299 is final; no retry.
                status = response.statusCode;
                break;
            }
            // k counts the retries already made: maxRetries of 3 allows four attempts in all.
            if (k >= maxRetries) {
                lastError = client_->getLastError();
                logError(logTag.c_str(), "Connect failed after %d retries: %s", k + 1,
                         lastError.c_str());
                return false;
            }
            logWarn(logTag.c_str(), "Retry %d/%d after failure: %s (%s)", k + 1, maxRetries,
                    client_->getLastError(), logUrl().c_str());
            // Doubles with each retry: a base of 100 ms waits 100, 200 and then 400 ms. The wait
            // blocks the calling thread.
            const int64_t delay = static_cast<int64_t>(retryDelayMs) << k;
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            client_ = newClient();
        }
    }
    if (status < 200 || status > 299) {
        lastError = "HTTP request failed with status " + std::to_string(status);
        logError(logTag.c_str(), "HTTP %d for %s", status, logUrl().c_str());
        return false;
    }
    rangeSupported = status == 206 || response.acceptsRanges;
    contentType = response.contentType;
    etag = response.etag;
    // Position, length and end mark change only after a good reply, so a failed connect leaves the
    // old position in place.
    position = startPos;
    eof = false;
    ++connectCount;
    // A 206 reply counts only the bytes from startPos on: 600 remaining from byte 400 make a total
    // of 1000. Other replies carry the full length already. Without a stated length the earlier
    // value stays.
    if (response.contentLength >= 0)
        contentLength = (status == 206 && startPos > 0) ? response.contentLength + startPos
                                                        : response.contentLength;
    logInfo(logTag.c_str(), "Connected: content_length=%" PRId64 ", range=%s", contentLength,
            rangeSupported ? "yes" : "no");
    if (startPos > 0 && status != 206) {
        // The server ignored the range: the body starts at byte 0, not at startPos, and
        // ranges cannot be trusted from now on.
        logWarn(logTag.c_str(), "Range from %" PRId64 " answered with HTTP %d: skipping to it",
                startPos, status);
        rangeSupported = false;
        position = 0;
        return skipTo(startPos);
    }
    return true;
}

bool HttpSource::skipTo(int64_t target) {
    std::vector<uint8_t> scratch(65536);
    while (position < target) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(scratch.size()), target - position));
        // The request is capped at the distance left, so the skip ends exactly on target.
        const int64_t n = client_->read(scratch.data(), want);
        if (n > 0) {
            position += n;
            continue;
        }
        // Zero bytes from a client that is still active means nothing has arrived yet, not the
        // end.
        if (n == 0 && client_->isActive()) continue;
        lastError = n < 0 ? client_->getLastError() : "Body ended before the requested position";
        eof = n == 0;
        return false;
    }
    return true;
}

int64_t HttpSource::read(uint8_t* buffer, size_t length) {
    if (!buffer || length == 0) return 0;
    if (!client_) {
        lastError = "Not connected";
        return -1;
    }
    if (eof) return 0;
    if (contentLength >= 0) {
        if (position >= contentLength) {
            eof = true;
            return 0;
        }
        // Keeps a read from running past the stated length, so position never overshoots it.
        length = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(length), contentLength - position));
    }
    // Allows one reconnect per call; a later read may reconnect again.
    bool reconnected = false;
    for (;;) {
        // Checked on every turn, so a loop that keeps getting zero bytes can still be ended.
        if (shouldStop && shouldStop()) {
            lastError = "Stopped";
            return -1;
        }
        const int64_t n = client_->read(buffer, length);
        if (n > 0) {
            position += n;
            return n;
        }
        if (n == 0 && client_->isActive()) continue;
        // An ended body counts as the real end only if the stated length was reached or is
        // unknown; otherwise the connection broke.
        const bool shortBody = contentLength >= 0 && position < contentLength;
        if (n == 0 && !shortBody) {
            eof = true;
            return 0;
        }
        // A dropped connection: resume once from where the body broke off.
        if (!reconnected && rangeSupported && position > 0) {
            reconnected = true;
            if (connect(position)) continue;
            return -1;
        }
        lastError =
            n < 0 ? client_->getLastError() : "Connection ended before the whole body arrived";
        return -1;
    }
}

bool HttpSource::seek(int64_t offset, int whence) {
    int64_t target = offset;
    if (whence == 1) {
        target = position + offset;
    } else if (whence == 2) {
        if (contentLength < 0) {
            lastError = "Cannot seek from end - size unknown";
            return false;
        }
        target = contentLength + offset;
    } else if (whence != 0) {
        lastError = "Invalid whence";
        return false;
    }
    if (target < 0) {
        lastError = "Seek position cannot be negative";
        return false;
    }
    // Comes before the range check, so a server without ranges still accepts a seek to where the
    // reader already is.
    if (target == position && client_) return true;
    if (!rangeSupported) {
        lastError = "Server does not support Range requests";
        return false;
    }
    // There are no bytes to ask for at or past the end, so no request is sent and reads return 0.
    // Seeking back later connects again, which clears the end mark.
    if (contentLength >= 0 && target >= contentLength) {
        if (client_) client_->abort();
        position = target;
        eof = true;
        return true;
    }
    return connect(target);
}

}  // namespace player
