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

// The request settings every client shares: no signals, at most 5 redirects (never from
// https to http), the time-out mode, the method with `body` (read in place by curl: it must
// outlive the transfer), the byte range and the header lines. Returns the header list for the
// caller to free.
curl_slist* applyRequestOptions(CURL* easy, const HttpRequest& request, const std::string& body,
                                ConnectTimeoutRule rule);

// Pins a direct-connection host name to the address it spells, as the single entry of the
// resolve list. Returns the list for the caller to free (null when there is none).
curl_slist* applyDirectResolve(CURL* easy, const std::string& url);

// The value of one received header line ("Name: value\r\n"), without surrounding white
// space; empty when the line has no colon.
std::string headerLineValue(const char* line, size_t len);

// "start-" or "start-end" in full 64-bit decimal.
std::string formatByteRange(int64_t start, int64_t end);

}  // namespace platform
