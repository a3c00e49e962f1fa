/*
 * Sends requests through the event loop and hands the outcome to a completion; playback reports
 * are built on this, while ratings, levels and lyrics use the blocking apiRequest. postApiRequest
 * picks an address and sendApiRequestAsync posts to it. A first failure that is worth retrying
 * drops the address and goes through resolveThenSend back to sendApiRequestAsync, this time with
 * attempt 1, which ends the cycle. Callbacks hold the client weakly, so a request in flight does
 * not keep it alive, and its completion is still told of the failure.
 */
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_media_browser_registry.h"
#include "engine/plex/url_encode.h"

namespace player {
namespace {

platform::HttpMethod methodFromText(const std::string& method) {
    if (method == "POST") return platform::HttpMethod::Post;
    if (method == "PUT") return platform::HttpMethod::Put;
    if (method == "DELETE") return platform::HttpMethod::Delete;
    return platform::HttpMethod::Get;
}

// Completions may be null, as they are for timeline reports.
void fail(const PlexMediaBrowser::Completion& completion) {
    if (completion) completion(false, std::string());
}

// Only failures another connection can mend are retried: no reply at all, or a server
// error. A 4xx answer would come back the same from any connection.
bool retryable(int status) { return status == 0 || status >= 500; }

}  // namespace

void PlexMediaBrowser::postAsync(std::function<void()> task) { loop_->postTask(std::move(task)); }

uint64_t PlexMediaBrowser::scheduleAsync(std::function<void()> task, uint32_t delayMs) {
    return loop_->setTimeout(std::move(task), delayMs);
}

// Does not block on an address search: when the registry has no address yet, the request is sent
// from the search's callback. With a registry attached, the configured address is not used here.
void PlexMediaBrowser::postApiRequest(const std::string& method, const std::string& path,
                                      Completion completion, const std::string& body) {
    if (hasRegistry()) {
        const std::string address = registry_->resolvedUri(deviceMachineId_);
        if (!address.empty()) {
            sendApiRequestAsync(address, method, path, std::move(completion), body, 0);
        } else {
            resolveThenSend(method, path, std::move(completion), body, 0);
        }
        return;
    }
    if (!config_.serverUrl.empty()) {
        sendApiRequestAsync(config_.serverUrl, method, path, std::move(completion), body, 0);
        return;
    }
    logError("Plex", "postApiRequest %s %s: no server URL%s", method.c_str(), path.c_str(),
             logSuffix().c_str());
    fail(completion);
}

void PlexMediaBrowser::resolveThenSend(const std::string& method, const std::string& path,
                                       Completion completion, const std::string& body,
                                       int attempt) {
    if (!hasRegistry()) {
        fail(completion);
        return;
    }
    // Empty if the client is not owned by a shared_ptr; the callback then fails the request
    // instead of sending it.
    std::weak_ptr<PlexMediaBrowser> weak = weak_from_this();
    registry_->findBestConnectionAsync(
        deviceMachineId_, kRaceBudgetMs,
        [weak, method, path, completion, body, attempt](const std::string& address) {
            auto self = weak.lock();
            if (!self) {
                fail(completion);
                return;
            }
            // Moves to the loop's thread, since the search may answer on another one. The task
            // holds the client strongly, so the last reference can be released on that thread, a
            // case the destructor allows for.
            self->postAsync([self, address, method, path, completion, body, attempt] {
                if (address.empty()) {
                    fail(completion);
                    return;
                }
                self->sendApiRequestAsync(address, method, path, completion, body, attempt);
            });
        });
}

// attempt is 0 for the first send and 1 for the resend after a new address search; only 0 may
// start another.
void PlexMediaBrowser::sendApiRequestAsync(const std::string& baseUrl, const std::string& method,
                                           const std::string& path, Completion completion,
                                           const std::string& body, int attempt) {
    // Copied into the callbacks, which may run after the client is gone.
    const std::string suffix = logSuffix();
    logInfo("Plex", "async %s %s%s", method.c_str(), path.c_str(), suffix.c_str());
    platform::HttpRequest request;
    request.url = baseUrl + path;
    request.method = methodFromText(method);
    request.body = body;
    request.timeoutMs = std::min(kRequestTimeoutMs, config_.requestTimeoutMs);
    request.timeoutMode = platform::HttpTimeoutMode::Total;
    addPlexHeaders(request);
    const auto start = std::chrono::steady_clock::now();
    std::weak_ptr<PlexMediaBrowser> weak = weak_from_this();
    auto elapsed = [start] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    };
    loop_->post(
        request,
        [method, path, suffix, completion, elapsed](const platform::HttpResponse& response,
                                                    const std::string& reply) {
            logInfo("Plex", "async %s %s → %d (%lldms, %zu bytes)%s", method.c_str(), path.c_str(),
                    response.statusCode, elapsed(), reply.size(), suffix.c_str());
            if (completion) completion(true, reply);
        },
        [weak, method, path, suffix, completion, body, attempt, elapsed](const std::string& error,
                                                                         int status) {
            logError("Plex", "async %s %s failed (%lldms): %s%s", method.c_str(), path.c_str(),
                     elapsed(), error.c_str(), suffix.c_str());
            auto self = weak.lock();
            // Told on every 401, before the retry decision. A 401 is not retryable, so the
            // completion then fails as well.
            if (self && status == 401 && self->observer_)
                self->observer_->onBrowserError("auth_expired");
            // With a registry, a 503 or a missing reply on attempt 0 leads to one resend, while a
            // 404 fails at once.
            if (self && attempt == 0 && self->hasRegistry() && retryable(status)) {
                self->registry_->resetConnection(self->deviceMachineId_);
                self->resolveThenSend(method, path, completion, body, 1);
                // The completion now belongs to the resend; going on to fail() would call it
                // twice.
                return;
            }
            fail(completion);
        });
}

void PlexMediaBrowser::reportTimeline(const std::string& ratingKey, const std::string& state,
                                      unsigned timeMs, unsigned durationMs,
                                      const std::string& playQueueItemId,
                                      const std::string& playQueueId) {
    // Thins out repeated "playing" reports for one item. With a throttle of 60000 ms and a report
    // sent at 0 s, one at 10 s is dropped and one at 60 s goes out. A different item passes at
    // once.
    if (timelineThrottleMs_ != 0) {
        const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
        if (state == "playing") {
            if (ratingKey == lastTimelineKey_ &&
                now - lastTimelineAt_ < std::chrono::milliseconds(timelineThrottleMs_)) {
                return;
            }
            // Noted before sending, so a report that later fails still counts against the
            // throttle.
            lastTimelineKey_ = ratingKey;
            lastTimelineAt_ = now;
        } else {
            // Any other state is always sent and forgets the item, so the next "playing" report
            // goes out at once after a pause or stop.
            lastTimelineKey_.clear();
        }
    }
    const std::string key = urlEncode(ratingKey);
    std::string path = "/:/timeline?ratingKey=" + key + "&key=/library/metadata/" + key +
                       "&state=" + urlEncode(state) + "&time=" + std::to_string(timeMs) +
                       "&duration=" + std::to_string(durationMs) +
                       "&playQueueItemID=" + urlEncode(playQueueItemId);
    // The queue is named only when known; id "9" adds "&playQueueID=9&containerKey=/playQueues/9".
    if (!playQueueId.empty()) {
        const std::string id = urlEncode(playQueueId);
        path += "&playQueueID=" + id + "&containerKey=/playQueues/" + id;
    }
    postApiRequest("GET", path, nullptr);
}

void PlexMediaBrowser::reportPlaybackStarted(const std::string& ratingKey) {
    reportTimeline(ratingKey, "playing", 0, 0, {}, {});
}

void PlexMediaBrowser::reportPlaybackProgress(const std::string& ratingKey, unsigned timeMs,
                                              unsigned durationMs) {
    reportTimeline(ratingKey, "playing", timeMs, durationMs, {}, {});
}

void PlexMediaBrowser::reportPlaybackStopped(const std::string& ratingKey, unsigned timeMs,
                                             unsigned durationMs) {
    reportTimeline(ratingKey, "stopped", timeMs, durationMs, {}, {});
}

bool PlexMediaBrowser::setRating(const std::string& ratingKey, float rating) {
    long whole = 0;
    // Converting NaN, infinity or a value too large for long would be undefined, so those are
    // ruled out first. The cast cuts toward zero: 7.9 is sent as 7, and NaN as 0.
    if (std::isfinite(rating)) whole = static_cast<long>(std::clamp(rating, -1.0e6f, 1.0e6f));
    const std::string path = "/:/rate?key=" + urlEncode(ratingKey) +
                             "&identifier=com.plexapp.plugins.library" +
                             "&rating=" + std::to_string(whole);
    std::string body;
    return apiRequest("PUT", path, body);
}

std::vector<float> PlexMediaBrowser::getLevels(const std::string& streamId) {
    if (streamId.empty()) return {};
    std::string body;
    // Each try is limited to 5 s, well below the usual 30 s.
    if (!apiRequest("GET",
                    "/library/streams/" + encodePathSegment(streamId) + "/levels?subsample=128",
                    body, {}, 5000, kRequestTries)) {
        return {};
    }
    nlohmann::json container = jsonParseRaw(body);
    // A reply that is neither object nor array is replaced by an empty object, so the parser
    // always gets a container.
    if (!container.is_object() && !container.is_array()) container = nlohmann::json::object();
    return parsePlexLevels(container);
}

// Turns levels into bar heights from 0 to 1, with the loudest at 1 and quiet ones pushed down.
// Levels 0 and -17.5 become 150 and 37.5, are scaled to about 40.9 and 10.2, and end as 1 and
// about 0.19.
std::vector<float> PlexMediaBrowser::processSeekprintData(const std::vector<float>& levels) {
    std::vector<float> out;
    out.reserve(levels.size());
    for (float level : levels) {
        // Maps -35 to 0 and 0 to 100; anything lower than -35 counts as -35.
        double v = (std::max(static_cast<double>(level), -35.0) + 35.0) / 35.0 * 100.0;
        out.push_back(static_cast<float>(1.5 * v * v / 100.0));
    }
    // max_element returns the end iterator for an empty list, which must not be read.
    if (out.empty()) return out;
    float largest = *std::max_element(out.begin(), out.end());
    // If every level is at or below -35, the largest is 0; the check avoids dividing by it and the
    // result stays all zeros.
    if (largest > 0) {
        for (float& v : out) v = v * 40.90909f / largest;
    }
    for (float& v : out) v = static_cast<float>(std::pow(std::max(v, 0.0f), 1.2) / 2.4);
    largest = *std::max_element(out.begin(), out.end());
    if (largest > 0) {
        for (float& v : out) v /= largest;
    }
    return out;
}

LyricFetchResult PlexMediaBrowser::fetchLyricStreamBody(const std::string& streamKey,
                                                        std::string& body) {
    body.clear();
    if (streamKey.empty()) return LyricFetchResult::Failed;
    // The key is joined directly to the server's base address, so it has to be a plain path on
    // that server.
    if (!isSafeServerPath(streamKey)) {
        setLastError("Invalid server path");
        return LyricFetchResult::Failed;
    }
    // The key may already carry a query: "/library/streams/7" gets "?", "/library/streams/7?a=1"
    // gets "&".
    const char* sep = streamKey.find('?') == std::string::npos ? "?" : "&";
    int status = 0;
    // A single try of at most 10 s, so a failure here does not reset the registry's connection.
    if (apiRequest("GET", streamKey + sep + "includeInlineAttribution=1", body, {}, 10000, 1,
                   &status)) {
        return LyricFetchResult::Ok;
    }
    body.clear();
    // A 404 is the server's answer that there is no such stream; every other failure, including no
    // reply, is reported as Failed.
    return status == 404 ? LyricFetchResult::NotFound : LyricFetchResult::Failed;
}

}  // namespace player
