#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/foundation/http_types.h"

typedef void CURL;
struct curl_slist;

namespace platform {

// How a client fills curl's connect time-out from a request.
enum class ConnectTimeoutRule {
    FromRequest,     // connectTimeoutMs when set, else derived from timeoutMs
    FromTimeoutOnly  // always derived from timeoutMs (the blocking client)
};

// Keeps a request that carries the account token ("X-Plex-Token" header) on the origin it
// was sent to: curl sends a request's custom headers to whatever host a redirect names, so
// a redirect to another scheme, host or port is refused before anything is sent there.
// Owned by the transfer; curl reads it until the transfer ends.
struct RedirectFence {
    CURL* easy = nullptr;
    std::string origin;  // "scheme://host:port" of the request's URL; empty: no fence
};

// The "scheme://host:port" of a URL (lower case, the scheme's default port filled in);
// empty when the URL cannot be parsed.
std::string urlOrigin(const std::string& url);

// The request settings every client shares: no signals, at most 5 redirects, the time-out
// mode, the method with `body` (read in place by curl: it must outlive the transfer), the
// byte range, the header lines and, for token-bearing requests, `fence`. Returns the header
// list for the caller to free.
curl_slist* applyRequestOptions(CURL* easy, const HttpRequest& request, const std::string& body,
                                ConnectTimeoutRule rule, RedirectFence& fence);

// What a failed transfer of `easy` reports: curl's text for the code, except where curl's is
// misleading: a reply header beyond curl's limit ends the transfer as "Out of memory".
std::string transferErrorText(CURL* easy, int curlCode);

// Pins a direct-connection host name to the address it spells, as the single entry of the
// resolve list. Returns the list for the caller to free (null when there is none).
curl_slist* applyDirectResolve(CURL* easy, const std::string& url);

// The value of one received header line ("Name: value\r\n"), without surrounding white
// space; empty when the line has no colon.
std::string headerLineValue(const char* line, size_t len);

// "start-" or "start-end" in full 64-bit decimal.
std::string formatByteRange(int64_t start, int64_t end);

}  // namespace platform
