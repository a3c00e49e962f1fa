#include "engine/foundation/curl_request_options.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstring>

#include "engine/foundation/http_direct_resolve.h"

namespace platform {

std::string formatByteRange(int64_t start, int64_t end) {
    std::string range = std::to_string(start) + "-";
    if (end >= 0) range += std::to_string(end);
    return range;
}

curl_slist* applyRequestOptions(CURL* easy, const HttpRequest& request, const std::string& body,
                                ConnectTimeoutRule rule) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // A request that started on https never follows a redirect to plain http: its headers
    // (tokens among them) would go out in clear.
    const bool tls =
        request.url.size() >= 8 && strncasecmp(request.url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");

    const long timeout = static_cast<long>(request.timeoutMs);
    const long explicitConnect =
        rule == ConnectTimeoutRule::FromRequest ? static_cast<long>(request.connectTimeoutMs) : 0L;
    if (request.timeoutMode == HttpTimeoutMode::Total) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         explicitConnect > 0 ? explicitConnect : timeout);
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
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (next) headers = next;
    }
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    return headers;
}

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
