/*
 * Turns an HttpRequest into options on a curl easy handle and reads results back from it.
 * applyRequestOptions does most of the work; for a request with a token it also installs
 * checkRedirectOrigin, which compares urlOrigin of each URL about to be requested with the origin
 * stored in the fence. Body, fence and the returned lists are used by curl in place, so they must
 * stay where they are until the transfer has ended.
 */
#include "engine/foundation/curl_request_options.h"

#include <curl/curl.h>

#include <strings.h>

#include <cctype>
#include <cstring>

#include "engine/foundation/http_direct_resolve.h"

namespace platform {

// Both ends are inclusive and a negative end leaves the range open: (500, -1) gives "500-", (0,
// 499) gives "0-499", and (0, 0) asks for one byte.
std::string formatByteRange(int64_t start, int64_t end) {
    std::string range = std::to_string(start) + "-";
    if (end >= 0) range += std::to_string(end);
    return range;
}

std::string urlOrigin(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin = std::string(scheme) + "://" + host + ":" + port;
        for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // This runs after a failure too: parts the chain above never reached are still null, which
    // curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return origin;
}

namespace {

constexpr long kStallSeconds = 20;

// Header names are case-insensitive in HTTP, so "x-plex-token" counts as well.
bool carriesToken(const HttpRequest& request) {
    for (const auto& header : request.headers) {
        if (strcasecmp(header.first.c_str(), "X-Plex-Token") == 0) return true;
    }
    return false;
}

// Called before every request of the transfer, the first one and each redirect's; the
// effective URL is the one about to be requested.
int checkRedirectOrigin(void* clientp, char*, char*, int, int) {
    auto* fence = static_cast<RedirectFence*>(clientp);
    const char* url = nullptr;
    // A URL that cannot be read ends the transfer, since its origin cannot be compared. The string
    // belongs to curl and is not freed here.
    if (curl_easy_getinfo(fence->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return CURL_PREREQFUNC_ABORT;
    return urlOrigin(url) == fence->origin ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

// Must be called before easy is cleaned up or reset, because the status and the body size are read
// from it.
std::string transferErrorText(CURL* easy, int curlCode) {
    const auto code = static_cast<CURLcode>(curlCode);
    if (code == CURLE_OUT_OF_MEMORY) {
        // curl refuses a header line beyond its limit that way, and says no more: a reply
        // that has its status but not one byte of body was still in its header.
        long status = 0;
        curl_off_t body = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
        if (status > 0 && body == 0) return "Reply header too large";
    }
    return curl_easy_strerror(code);
}

curl_slist* applyRequestOptions(CURL* easy, const HttpRequest& request, const std::string& body,
                                ConnectTimeoutRule rule, RedirectFence& fence) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // The fence and the callback are set or cleared on each call, so a handle used again does not
    // keep the check of an earlier request.
    fence = RedirectFence{};
    if (carriesToken(request)) {
        fence.easy = easy;
        fence.origin = urlOrigin(request.url);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &checkRedirectOrigin);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &fence);
    } else {
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
    }

    const long timeout = static_cast<long>(request.timeoutMs);
    const long explicitConnect =
        rule == ConnectTimeoutRule::FromRequest ? static_cast<long>(request.connectTimeoutMs) : 0L;
    // With timeoutMs 10000 and no explicit connect limit, Total allows 10 s for the whole transfer
    // and as much for connecting. The other mode allows 5 s for connecting and sets no overall
    // limit; it ends a transfer that stays below 1024 bytes/s for 30 s.
    if (request.timeoutMode == HttpTimeoutMode::Total) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         explicitConnect > 0 ? explicitConnect : timeout);
        // A reply that stops moving ends before its deadline: nothing for kStallSeconds.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    } else {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         explicitConnect > 0 ? explicitConnect : timeout / 2);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 30L);
    }

    switch (request.method) {
        case HttpMethod::Post:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            break;
        case HttpMethod::Put:
        case HttpMethod::Patch:
            // CUSTOMREQUEST replaces only the method word; it is POSTFIELDS that makes curl send a
            // body.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                             request.method == HttpMethod::Put ? "PUT" : "PATCH");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            break;
        case HttpMethod::Delete:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case HttpMethod::Get:
            break;
    }

    if (request.rangeStart >= 0) {
        const std::string range = formatByteRange(request.rangeStart, request.rangeEnd);
        // curl copies string options such as this one, so range may go out of scope. POSTFIELDS is
        // the exception and is not copied.
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers, line.c_str());
        // A failed append returns null and leaves the old list intact; storing that null would
        // lose the list and leak it.
        if (next) headers = next;
    }
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    return headers;
}

// The list must be freed only after the transfer, as curl keeps the pointer.
curl_slist* applyDirectResolve(CURL* easy, const std::string& url) {
    const std::string entry = parsePlexDirectResolve(url);
    if (entry.empty()) return nullptr;
    curl_slist* list = curl_slist_append(nullptr, entry.c_str());
    if (list) curl_easy_setopt(easy, CURLOPT_RESOLVE, list);
    return list;
}

std::string headerLineValue(const char* line, size_t len) {
    const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
    if (!colon) return {};
    const char* b = colon + 1;
    const char* e = line + len;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && ws(*b)) ++b;
    while (e > b && ws(e[-1])) --e;
    return std::string(b, e);
}

}  // namespace platform
