#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlind {

// One request of the app's URL session: what Foundation's URL request holds, as far as the
// app uses it.
struct UrlRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Idle time-out: a connection that takes longer, or a transfer that goes this long
    // without a byte, fails with TimedOut.
    std::chrono::milliseconds timeout{60000};
    // Markers a URL protocol leaves on a request it has taken over (Foundation's request
    // properties), so that it can tell its own requests from new ones.
    std::map<std::string, std::string> properties;
};

// The reply of a request that reached an HTTP server.
struct UrlResponse {
    long statusCode = 0;
    std::string url;  // the URL the reply came from (after redirects)
    std::vector<std::pair<std::string, std::string>> headers;
};

enum class UrlErrorKind {
    BadUrl,                  // the URL does not parse, or a protocol could not rewrite it
    Cancelled,               // the task was cancelled (or the session went away)
    TimedOut,                // no connection or no data within the request's time-out
    CannotConnect,           // name not resolved, connection refused
    SecureConnectionFailed,  // TLS failed: also a certificate not valid for the host
    TooLarge,                // the body was larger than the session accepts
    Other,                   // any other transport failure
};

struct UrlError {
    UrlErrorKind kind = UrlErrorKind::Other;
    std::string description;  // for log lines; never carries the request's token
};

// What a data task's completion gets, as Foundation gives it: without an error there is
// data (maybe empty) and a response; with one, neither.
struct UrlResult {
    std::optional<std::string> data;
    std::optional<UrlResponse> response;
    std::optional<UrlError> error;
};

}  // namespace vorlind
