/*
 * Stores preference values as JSON under a service address and fetches them back when the service
 * holds a newer one. Both directions build the address first and stop there if it is not https,
 * before the token is attached. push sends without comparing stamps; pull makes the comparison,
 * against the caller's local stamp. Both calls block on the request, under a total time limit.
 */
#include "engine/state/cloud_prefs_sync.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/url_encode.h"

namespace player {

namespace {

constexpr const char* kTag = "CloudSync";

bool isHttpsBase(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

CloudPrefsSync::CloudPrefsSync(Config config)
    : baseUrl_(std::move(config.baseUrl)),
      token_(std::move(config.token)),
      http_(std::make_unique<platform::CurlHttpClient>()) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
    if (!config.extraCaPem.empty()) http_->setExtraCaCertificates(config.extraCaPem);
}

CloudPrefsSync::~CloudPrefsSync() = default;

std::string CloudPrefsSync::resourceUrl(const std::string& baseUrl, const std::string& key) {
    if (!isHttpsBase(baseUrl)) return {};
    std::string base = baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/prefs/" + urlEncode(key);
}

bool CloudPrefsSync::push(const std::string& key, const std::string& valueJson,
                          std::int64_t updatedAt) {
    nlohmann::json value = player::jsonParseOutside(valueJson);
    // A JSON null is refused along with unparsable text, so it is not sent as a value.
    if (value.is_discarded() || value.is_null()) {
        logWarn(kTag, "push(%s): invalid JSON value", key.c_str());
        return false;
    }
    platform::HttpRequest request;
    request.url = resourceUrl(baseUrl_, key);
    if (request.url.empty()) {
        logWarn(kTag, "push(%s): refused: the service address is not https", key.c_str());
        return false;
    }
    request.method = platform::HttpMethod::Put;
    request.timeoutMs = kTimeoutMs;
    request.timeoutMode = platform::HttpTimeoutMode::Total;
    const nlohmann::json body = {{"updated_at", updatedAt}, {"value", std::move(value)}};
    // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw from
    // dump.
    request.setJsonBody(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.headers.emplace_back("X-Plex-Token", token_);
    platform::HttpResponse response;
    std::string reply;
    if (http_->executeRequest(request, response, reply)) {
        logInfo(kTag, "push(%s): %d", key.c_str(), response.statusCode);
        return true;
    }
    logWarn(kTag, "push(%s): HTTP failed: %s", key.c_str(), http_->getLastError());
    return false;
}

CloudPrefsSync::PullResult CloudPrefsSync::pull(const std::string& key,
                                                std::int64_t localUpdatedAt) {
    PullResult result;
    platform::HttpRequest request;
    request.url = resourceUrl(baseUrl_, key);
    if (request.url.empty()) {
        logWarn(kTag, "pull(%s): refused: the service address is not https", key.c_str());
        return result;
    }
    request.method = platform::HttpMethod::Get;
    request.timeoutMs = kTimeoutMs;
    request.timeoutMode = platform::HttpTimeoutMode::Total;
    request.headers.emplace_back("X-Plex-Token", token_);
    platform::HttpResponse response;
    std::string reply;
    if (!http_->executeRequest(request, response, reply)) {
        logWarn(kTag, "pull(%s): HTTP failed: %s", key.c_str(), http_->getLastError());
        return result;
    }
    // Set before the reply is parsed: ok means that the request succeeded, and a malformed body
    // still returns it with nothing adopted.
    result.ok = true;
    const nlohmann::json doc = player::jsonParseOutside(reply);
    if (doc.is_discarded() || !doc.is_object()) {
        logWarn(kTag, "pull(%s): invalid JSON response", key.c_str());
        return result;
    }
    // A missing or non-numeric stamp counts as 0, which no local stamp of 0 or more loses to.
    std::int64_t serverStamp = 0;
    auto stamp = doc.find("updated_at");
    if (stamp != doc.end() && stamp->is_number()) {
        // The library's integer test also holds for unsigned values, and its parser stores
        // non-negative integers as unsigned, so this branch takes the negative ones.
        if (stamp->is_number_integer() && !stamp->is_number_unsigned()) {
            serverStamp = stamp->get<std::int64_t>();
        } else if (stamp->is_number_unsigned()) {
            const auto u = stamp->get<std::uint64_t>();
            // Clamped, since a plain cast of 9223372036854775808 would turn negative and look like
            // the oldest stamp.
            serverStamp = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                    : static_cast<std::int64_t>(u);
        } else {
            const double d = stamp->get<double>();
            // The limits lie just inside the int64 range, as casting a double beyond it is
            // undefined. NaN fails both comparisons and gives 0; 1700000000.9 becomes 1700000000.
            serverStamp = d >= 9.2e18    ? INT64_MAX
                          : d <= -9.2e18 ? INT64_MIN
                          : d != d       ? 0
                                         : static_cast<std::int64_t>(d);
        }
    }
    // Equal stamps keep the local value: local 100 against server 100 changes nothing, against 101
    // it adopts.
    if (localUpdatedAt < serverStamp) {
        result.changed = true;
        result.updatedAt = serverStamp;
        auto value = doc.find("value");
        // Without a "value" member the newer stamp is still reported, and valueJson keeps its
        // initial content.
        if (value != doc.end()) {
            result.valueJson =
                value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        logInfo(kTag, "pull(%s): adopted server (server=%lld > local=%lld)", key.c_str(),
                static_cast<long long>(serverStamp), static_cast<long long>(localUpdatedAt));
    } else {
        logInfo(kTag, "pull(%s): local is current (local=%lld >= server=%lld)", key.c_str(),
                static_cast<long long>(localUpdatedAt), static_cast<long long>(serverStamp));
    }
    return result;
}

}  // namespace player
