#include "engine/foundation/net/request_reader.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <climits>

namespace player::net {

namespace {

RequestReader* self(http_parser* parser) { return static_cast<RequestReader*>(parser->data); }

// What a request's head must hold for every reader on its way to agree where it ends and
// whom it is for: one Host (HTTP/1.1 asks for it), and no transfer coding on HTTP/1.0,
// which has none.
bool framingIsSound(const HttpRequest& request, unsigned major, unsigned minor) {
    int hosts = 0;
    bool transferCoded = false;
    for (const auto& [name, value] : request.headers) {
        if (name == "host") ++hosts;
        if (name == "transfer-encoding") transferCoded = true;
    }
    const bool http11 = major > 1 || (major == 1 && minor >= 1);
    if (hosts > 1 || (hosts == 0 && http11)) return false;
    return http11 || !transferCoded;
}

// The origin form ("/path?query") of a request target. A client talking to a proxy, or any
// client at all, may send the absolute form ("http://host:port/path?query"), which every
// server must take; the authority in it is not used for anything (routes are per server).
std::string originForm(const std::string& target) {
    if (target.empty() || target[0] == '/') return target;
    const std::size_t scheme = target.find("://");
    if (scheme == std::string::npos || scheme == 0) return target;
    if (!std::isalpha(static_cast<unsigned char>(target[0]))) return target;
    for (std::size_t i = 0; i < scheme; ++i) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return target;
    }
    const std::size_t rest = target.find_first_of("/?#", scheme + 3);
    if (rest == std::string::npos || target[rest] == '#') return "/";
    return target[rest] == '/' ? target.substr(rest) : "/" + target.substr(rest);
}

}  // namespace

RequestReader::RequestReader(const Limits& limits) : limits_(limits) {
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = &RequestReader::onMessageBegin;
    settings_.on_url = &RequestReader::onUrl;
    settings_.on_header_field = &RequestReader::onHeaderField;
    settings_.on_header_value = &RequestReader::onHeaderValue;
    settings_.on_headers_complete = &RequestReader::onHeadersComplete;
    settings_.on_body = &RequestReader::onBody;
    settings_.on_message_complete = &RequestReader::onMessageComplete;
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
}

std::size_t RequestReader::feed(const char* data, std::size_t size) {
    if (state_ != State::kNeedMore || size == 0) return 0;
    std::size_t used = http_parser_execute(&parser_, &settings_, data, size);
    if (state_ == State::kError) return used;
    http_errno error = HTTP_PARSER_ERRNO(&parser_);
    if (error == HPE_PAUSED) {
        // Paused at the end of a request: the bytes after it wait for next().
        return used;
    }
    if (error != HPE_OK) {
        fail(error == HPE_HEADER_OVERFLOW ? 431 : 400);
        return used;
    }
    if (parser_.upgrade != 0) {
        // The parser stops at the end of the header block; what follows is the new protocol.
        if (state_ == State::kNeedMore) state_ = State::kUpgrade;
        return used;
    }
    return used;
}

bool RequestReader::takeContinueRequest() {
    bool requested = continueRequested_;
    continueRequested_ = false;
    return requested;
}

void RequestReader::next() {
    if (state_ != State::kRequest) return;
    state_ = State::kNeedMore;
    http_parser_pause(&parser_, 0);
}

int RequestReader::fail(int status) {
    state_ = State::kError;
    phase_ = Phase::kIdle;
    errorStatus_ = status;
    return 1;
}

bool RequestReader::countHeaderBytes(std::size_t length) {
    headerBytes_ += length;
    return headerBytes_ <= limits_.maxHeaderBytes;
}

int RequestReader::onMessageBegin(http_parser* parser) {
    RequestReader* r = self(parser);
    r->request_ = HttpRequest{};
    r->url_.clear();
    r->headerBytes_ = 0;
    r->inValue_ = false;
    r->continueRequested_ = false;
    r->phase_ = Phase::kHeaders;
    return 0;
}

int RequestReader::onUrl(http_parser* parser, const char* at, std::size_t length) {
    RequestReader* r = self(parser);
    if (r->url_.size() + length > r->limits_.maxUrlBytes) return r->fail(414);
    if (!r->countHeaderBytes(length)) return r->fail(431);
    r->url_.append(at, length);
    return 0;
}

int RequestReader::onHeaderField(http_parser* parser, const char* at, std::size_t length) {
    RequestReader* r = self(parser);
    if (!r->countHeaderBytes(length)) return r->fail(431);
    // The parser lets a space into a field name, so "Content-Length : 5" would pass as some
    // other field and leave the body's length to whoever reads the stream next.
    if (std::find_if(at, at + length, [](char c) { return c == ' ' || c == '\t'; }) != at + length)
        return r->fail(400);
    if (r->inValue_ || r->request_.headers.empty()) {
        r->request_.headers.emplace_back();
        r->inValue_ = false;
    }
    std::string& name = r->request_.headers.back().first;
    for (std::size_t i = 0; i < length; ++i) {
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(at[i]))));
    }
    return 0;
}

int RequestReader::onHeaderValue(http_parser* parser, const char* at, std::size_t length) {
    RequestReader* r = self(parser);
    if (!r->countHeaderBytes(length)) return r->fail(431);
    if (r->request_.headers.empty()) r->request_.headers.emplace_back();
    r->inValue_ = true;
    r->request_.headers.back().second.append(at, length);
    return 0;
}

int RequestReader::onHeadersComplete(http_parser* parser) {
    RequestReader* r = self(parser);
    r->phase_ = Phase::kBody;
    HttpRequest& request = r->request_;
    request.method = http_method_str(static_cast<http_method>(parser->method));
    const std::string target = originForm(r->url_);
    const std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    request.query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
    r->keepAlive_ = http_should_keep_alive(parser) != 0;
    if (!framingIsSound(request, parser->http_major, parser->http_minor)) {
        r->fail(400);
        return -1;
    }
    bool chunked = (parser->flags & F_CHUNKED) != 0;
    if (!chunked && parser->content_length != ULLONG_MAX &&
        parser->content_length > r->limits_.maxBodyBytes) {
        // 1 would mean "no body" to the parser: any other value stops it.
        r->fail(413);
        return -1;
    }
    std::string_view expect = request.header("expect");
    if (expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
        r->continueRequested_ = true;
    }
    return 0;
}

int RequestReader::onBody(http_parser* parser, const char* at, std::size_t length) {
    RequestReader* r = self(parser);
    if (r->request_.body.size() + length > r->limits_.maxBodyBytes) return r->fail(413);
    r->request_.body.append(at, length);
    return 0;
}

int RequestReader::onMessageComplete(http_parser* parser) {
    RequestReader* r = self(parser);
    r->continueRequested_ = false;
    r->phase_ = Phase::kIdle;
    if (parser->upgrade != 0) {
        r->state_ = State::kUpgrade;
        return 0;
    }
    r->state_ = State::kRequest;
    http_parser_pause(parser, 1);
    return 0;
}

}  // namespace player::net
