/*
 * Serves the HTTP routes for audio levels, software updates and cache clearing. Each handler turns
 * a request into a call on a callback member that may be unset, then writes the reply, so the work
 * itself lies with whoever set the callback. The first three routes finish inside their handler.
 * Cache clearing passes its work to offLoop and replies from a second callable, with
 * clearingCaches_ turning away requests that overlap.
 */
#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/companion/query_params.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_server.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";
using nlohmann::json;

}  // namespace

void PlexCompanion::registerSystemRoutes() {
    auto& s = *server_;
    s.get("/library/levels", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        const auto params = parseQueryParams(q.query);
        const auto source = params.find("source");
        const auto ratingKey = params.find("ratingKey");
        std::vector<float> levels;
        // Missing or empty parameters and an unset levelsLookup leave the vector empty, so they
        // end in the same 404 as a lookup that finds nothing.
        if (source != params.end() && !source->second.empty() && ratingKey != params.end() &&
            !ratingKey->second.empty() && levelsLookup)
            levels = levelsLookup(source->second, ratingKey->second);
        if (levels.empty()) {
            r->writeStatus("404 Not Found");
            answerJson(r, "{\"MediaContainer\":{}}");
            return;
        }
        json list = json::array();
        // The double braces make each entry an object: a level of 0.5 becomes {"v":0.5}, not the
        // array ["v",0.5].
        for (const float v : levels) list.push_back({{"v", static_cast<double>(v)}});
        answerJson(r, json({{"MediaContainer", {{"Level", std::move(list)}}}}).dump());
    });
    s.get("/system/checkForUpdates", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        logRequest(q, AudioLogger::LogLevel::Info, "HTTP GET /system/checkForUpdates");
        if (onCheckForUpdates) onCheckForUpdates();
        answerEmpty(r);
    });
    s.get("/system/updateSoftware", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        logRequest(q, AudioLogger::LogLevel::Info, "HTTP GET /system/updateSoftware");
        if (onUpdateSoftware) onUpdateSoftware();
        answerEmpty(r);
    });
    s.post("/api/cache/clear", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        logRequest(q, AudioLogger::LogLevel::Info, "POST /api/cache/clear");
        if (!onClearCaches) {
            answerText(r, "503 Service Unavailable",
                       "{\"error\":\"clear-cache callback not wired\"}");
            return;
        }
        // Deleting files may take long: it runs off the loop, one clear at a time, and the
        // reply goes out when it is done.
        if (clearingCaches_) {
            answerText(r, "409 Conflict", "{\"error\":\"cache clear already running\"}");
            return;
        }
        // Set before offLoop, so a request arriving during the clear gets the 409; the completion
        // callable resets it.
        clearingCaches_ = true;
        // Shared by both callables: the first fills it, the second reads it afterwards.
        auto stats = std::make_shared<network::CacheManager::ClearStats>();
        auto clear = onClearCaches;
        offLoop([clear, stats] { *stats = clear(); },
                [this, r, stats] {
                    clearingCaches_ = false;
                    // A negative count is reported as 0, because the cast alone would turn -1 into
                    // a huge unsigned number.
                    const uint64_t freed =
                        stats->freedBytes > 0 ? static_cast<uint64_t>(stats->freedBytes) : 0;
                    answerJson(r, json({{"deleted_count", stats->deletedCount},
                                        {"freed_bytes", freed},
                                        {"protected_count", stats->protectedCount}})
                                      .dump());
                });
    });
}

}  // namespace player
