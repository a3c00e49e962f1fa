/*
 * Presents a remote file as a stream of bytes with a position. open() makes the first request at
 * byte 0, which sets the size, range support and content type; read() then takes bytes from the
 * live connection and advances the position. seek() only moves the position and drops the
 * connection. The next read() makes the new request, on the same path it uses to resume after an
 * early end.
 */
#include "app/road/http_range_source.h"

#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/http_types.h"

namespace vorlind {

HttpRangeSource::HttpRangeSource(std::string url)
    : url_(std::move(url)), client_(std::make_unique<platform::CurlHttpClient>()) {}

HttpRangeSource::~HttpRangeSource() {
    if (client_->isActive()) client_->abort();
}

bool HttpRangeSource::open() { return connectAt(0); }

bool HttpRangeSource::connectAt(int64_t offset) {
    if (client_->isActive()) client_->abort();
    connected_ = false;
    platform::HttpRequest request;
    request.url = url_;
    // Byte 0 is requested without a range, so a server without range support can still answer.
    if (offset > 0) request.rangeStart = offset;
    platform::HttpResponse response;
    ++requests_;
    if (!client_->startRequest(request, response)) {
        error_ = client_->getLastError();
        return false;
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        error_ = "HTTP " + std::to_string(response.statusCode);
        client_->abort();
        return false;
    }
    if (offset > 0 && response.statusCode != 206) {
        // A server that ignores the range sends the whole body again: reading on would
        // splice the start of the file in at the offset.
        error_ = "server ignored the byte range";
        client_->abort();
        return false;
    }
    // Taken only from a request for the whole body: the length of a ranged answer covers just the
    // rest, so a 1,000-byte file resumed at 400 would seem to have 600.
    if (offset == 0) {
        size_ = response.contentLength;
        acceptsRanges_ = response.acceptsRanges;
        contentType_ = response.contentType;
    }
    connected_ = true;
    return true;
}

int64_t HttpRangeSource::read(uint8_t* buffer, size_t length) {
    if (length == 0) return 0;
    if (size_ >= 0 && position_ >= size_) return 0;
    int resumes = 0;
    for (;;) {
        if (!connected_ && !connectAt(position_)) return -1;
        const int64_t n = client_->read(buffer, length);
        if (n > 0) {
            position_ += n;
            return n;
        }
        if (n == 0 && client_->isActive()) continue;  // one empty wait step
        connected_ = false;
        if (size_ < 0) return n < 0 ? -1 : 0;  // no size to resume towards
        if (position_ >= size_) return 0;
        // Any bytes received end the call, so this counts breaks in a row without data: eight
        // reconnects are tried and the ninth break fails. A refused reconnect fails at once.
        if (!acceptsRanges_ || ++resumes > kMaxResumes) {
            error_ = n < 0 ? client_->getLastError() : "connection ended before the end of the data";
            return -1;
        }
    }
}

// whence works as in fseek: 1 counts from the position, 2 from the end, so with a size of 1,000 an
// offset of -100 means byte 900. A target equal to the size is allowed, and the next read()
// returns 0.
bool HttpRangeSource::seek(int64_t offset, int whence) {
    int64_t target = offset;
    if (whence == 1) target = position_ + offset;
    if (whence == 2) {
        if (size_ < 0) return false;
        target = size_ + offset;
    }
    if (target < 0 || (size_ >= 0 && target > size_)) return false;
    if (target == position_) return true;
    if (!acceptsRanges_) return false;
    if (client_->isActive()) client_->abort();
    connected_ = false;
    position_ = target;
    return true;
}

}  // namespace vorlind
