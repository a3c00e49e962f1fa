/*
 * Turns GET requests into calls on the visualizer controller, the mesh command hooks and the
 * player's own equaliser hooks. The two register functions dereference server_, so it must exist
 * before they run. Each handler parses its own query string, checks it and makes the call before
 * it returns. Visualizer handlers first fetch the controller through requireVizController, while
 * sink and equaliser handlers test their hook and give the same empty reply when it is not
 * installed. Since the hooks return nothing, that reply tells the client that the request was
 * taken, not that anything changed.
 */
#include <climits>

#include <nlohmann/json.hpp>

#include "engine/companion/eq_bands.h"
#include "engine/companion/plex_companion.h"
#include "engine/companion/query_params.h"
#include "engine/companion/viz_controller.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_server.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";
using nlohmann::json;

// An indent of -1 puts the output on one line. The replace handler substitutes U+FFFD for invalid
// UTF-8, where the default handler would throw, so a preset name or path with stray bytes still
// gives a reply.
std::string compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The range test comes before the cast, so a value too large for int is rejected instead of being
// changed into another number: "3000000000" gives nullopt.
std::optional<int> intParam(const std::string& text) {
    const auto v = leadingSigned(text);
    if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

// A missing key and a key with an empty value both come back as an empty string. Handlers that
// must tell them apart, as for index, position and filters, use find instead.
std::string valueOf(const std::map<std::string, std::string>& params, const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// The braces fill EqBandParam by position. Its first three fields are all double, so reordering
// them in the struct would still compile and silently swap frequency, gain and q.
std::vector<PlexCompanion::EqBandParam> toParams(const std::vector<ParsedBand>& parsed) {
    std::vector<PlexCompanion::EqBandParam> out;
    out.reserve(parsed.size());
    for (const auto& b : parsed) out.push_back({b.frequency, b.gain, b.q, b.filterType});
    return out;
}

}  // namespace

// The pointer is loaded once, so the value tested is the value returned even if another thread
// clears the member meanwhile. On null the request has already been answered, and the caller must
// return without touching the reply again. The handlers here use the pointer only until they
// return and keep no copy of it.
VizController* PlexCompanion::requireVizController(const net::ResponsePtr& reply) {
    VizController* viz = vizController_.load();
    if (viz == nullptr) {
        reply->writeStatus("503 Service Unavailable");
        answerEmpty(reply);
    }
    return viz;
}

void PlexCompanion::registerVisualizerRoutes() {
    auto& s = *server_;
    using Step = void (VizController::*)();
    // The helper is gone once registration ends, so the stored handler copies the log pointer and
    // the member function pointer. The log text is not copied and must outlive the server, which
    // string literals do.
    auto step = [this, &s](const char* path, const char* log, Step action) {
        s.get(path, [this, log, action](const net::ResponsePtr& r, net::HttpRequest& q) {
            logRequestOn(q, q.query, AudioLogger::LogLevel::Info, "%s", log);
            VizController* viz = requireVizController(r);
            if (viz == nullptr) return;
            (viz->*action)();
            answerEmpty(r);
        });
    };
    step("/player/visualizer/next", "HTTP GET /player/visualizer/next", &VizController::next);
    step("/player/visualizer/previous", "HTTP GET /player/visualizer/previous",
         &VizController::previous);
    step("/player/visualizer/random", "HTTP GET /player/visualizer/random", &VizController::random);
    s.get("/player/visualizer/setPreset", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        // The query is the throttle's subject, so a client that sends index=3 and then index=4
        // within a minute gets both lines, while a repeated index=3 is logged once.
        logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                     "HTTP GET /player/visualizer/setPreset?%s", q.query.c_str());
        VizController* viz = requireVizController(r);
        if (viz == nullptr) return;
        const auto params = parseQueryParams(q.query);
        const auto index = params.find("index");
        const auto position = params.find("position");
        // nlohmann::json reads a list of pairs that each begin with a string as an object, so this
        // yields {"error":...,"ok":false}. Clients must look at "ok", because the handler sets no
        // error status for these cases.
        const auto failure = [](const char* error) {
            return compact({{"error", error}, {"ok", false}});
        };
        if (index != params.end() && position != params.end()) {
            answerJson(r, failure("specify index or position, not both"));
            return;
        }
        if (index == params.end() && position == params.end()) {
            answerJson(r, failure("missing index or position"));
            return;
        }
        // The two checks above leave exactly one parameter present, so byIndex also says which
        // iterator may be dereferenced; the other one is end().
        const bool byIndex = index != params.end();
        const auto value = intParam(byIndex ? index->second : position->second);
        if (!value) {
            answerJson(r, failure("invalid parameter"));
            return;
        }
        // Range checking is left to the controller, whose false result becomes the "out of range"
        // answer. Index and position are separate numbers, and the presets route lists both for
        // each entry.
        const bool ok = byIndex ? viz->setPresetByIndex(*value) : viz->setPresetByPosition(*value);
        if (ok)
            answerJson(r, compact({{"ok", true}}));
        else
            answerJson(r, failure(byIndex ? "index out of range" : "position out of range"));
    });
    s.get("/player/visualizer/state", [this](const net::ResponsePtr& r, net::HttpRequest&) {
        VizController* viz = requireVizController(r);
        if (viz == nullptr) return;
        const VizState st = viz->getState();
        answerJson(r, compact({{"activeName", st.activeName},
                               {"count", st.count},
                               {"index", st.index},
                               {"name", st.name},
                               {"path", st.path}}));
    });
    s.get("/player/visualizer/presets", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        VizController* viz = requireVizController(r);
        if (viz == nullptr) return;
        const auto params = parseQueryParams(q.query);
        // A negative count becomes 0, which keeps the bounds of the clamp below in order;
        // std::clamp is undefined when the low bound exceeds the high one.
        const int64_t total = std::max(viz->presetCount(), 0);
        int64_t start = 0;
        int64_t size = 100;
        // Text without a usable number leaves the default in place, so size=abc still means 100.
        if (const auto it = params.find("start"); it != params.end()) {
            if (const auto v = leadingSigned(it->second)) start = *v;
        }
        if (const auto it = params.find("size"); it != params.end()) {
            if (const auto v = leadingSigned(it->second)) size = *v;
        }
        // A start outside the list is pulled to its nearest end: with 250 presets, -5 becomes 0
        // and 300 becomes 250, which gives an empty page.
        const int64_t first = std::clamp<int64_t>(start, 0, total);
        // The size is limited to 0..total before the addition, so a huge value cannot overflow
        // int64_t. With total 250, start 200 and size 100, end is min(300, 250) = 250 and 50 items
        // are returned.
        const int64_t end = std::min(first + std::min(std::max<int64_t>(size, 0), total), total);
        json items = json::array();
        // p stays below total, which came from an int, so the narrowing cast loses nothing.
        for (int64_t p = first; p < end; ++p) {
            const VizPresetInfo info = viz->presetAt(static_cast<int>(p));
            items.push_back(
                {{"index", info.index}, {"name", info.name}, {"position", info.position}});
        }
        // The reply reports the start and size actually used, not those requested, so a client can
        // page on from start + size until it reaches total.
        answerJson(r, compact({{"items", std::move(items)},
                               {"size", end - first},
                               {"start", first},
                               {"total", total}}));
    });
}

// The setSink routes pass a sink or source name to meshCommands, while the setEqualizer routes
// drive this player's own hooks. Each hook is tested before use because calling an empty
// std::function throws.
void PlexCompanion::registerSinkRoutes() {
    auto& s = *server_;
    // Commands carry at most a bounded number of sinks and bands; beyond that they are
    // refused whole rather than cut short.
    const auto refuse = [this](const net::ResponsePtr& r, const net::HttpRequest& q,
                               const char* what) {
        logRequestOn(q, q.query, AudioLogger::LogLevel::Warn, "Refusing a command with too many %s",
                     what);
        // The status goes first because it leads the HTTP response, ahead of the headers and body.
        r->writeStatus("400 Bad Request");
        answerEmpty(r);
    };
    s.get("/player/playback/setSinksForSource",
          [this, refuse](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              const std::string source = valueOf(params, "source");
              const std::string sinks = valueOf(params, "sinks");
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setSinksForSource source=%s sinks=%s",
                           source.c_str(), sinks.c_str());
              const auto list = splitCsv(sinks);
              // Exactly kMaxSinks entries are still accepted. The check comes before the hook, so
              // a refused command leaves the routing untouched.
              if (list.size() > kMaxSinks) return refuse(r, q, "sinks");
              if (meshCommands.setSinksForSource) meshCommands.setSinksForSource(source, list);
              answerEmpty(r);
          });
    s.get("/player/playback/setSinkVolume", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        const auto params = parseQueryParams(q.query);
        const std::string sink = valueOf(params, "sink");
        const std::string volume = valueOf(params, "volume");
        logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                     "HTTP GET /player/playback/setSinkVolume sink=%s volume=%s", sink.c_str(),
                     volume.c_str());
        // A volume that is no number is ignored rather than read as silence.
        const auto v = intParam(volume);
        // Only the int range is checked here; the hook receives the number unclamped.
        if (v && meshCommands.setSinkVolume) meshCommands.setSinkVolume(sink, *v);
        answerEmpty(r);
    });
    s.get("/player/playback/setSinkEqualizerEnabled",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              const std::string sink = valueOf(params, "sink");
              const std::string enabled = valueOf(params, "enabled");
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setSinkEqualizerEnabled sink=%s enabled=%s",
                           sink.c_str(), enabled.c_str());
              // Only the exact text "1" enables; "true", an empty value or a missing parameter
              // disables.
              if (meshCommands.setSinkEqualizerEnabled)
                  meshCommands.setSinkEqualizerEnabled(sink, enabled == "1");
              answerEmpty(r);
          });
    s.get("/player/playback/setSinkEqualizerGain",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              const std::string sink = valueOf(params, "sink");
              const std::string gain = valueOf(params, "gain");
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setSinkEqualizerGain sink=%s gain=%s",
                           sink.c_str(), gain.c_str());
              // Without a readable number the hook is not called and the sink keeps its gain.
              const auto g = leadingDouble(gain);
              if (g && meshCommands.setSinkEqualizerGain)
                  meshCommands.setSinkEqualizerGain(sink, *g);
              answerEmpty(r);
          });
    s.get("/player/playback/setSinkEqualizerBands",
          [this, refuse](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              const std::string sink = valueOf(params, "sink");
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setSinkEqualizerBands sink=%s", sink.c_str());
              // parseBands gets null when filters is absent, which differs from a filters
              // parameter that is present but empty. The pointer refers into params, which lives
              // until the handler returns.
              const auto filters = params.find("filters");
              const auto bands = parseBands(valueOf(params, "bands"),
                                            filters == params.end() ? nullptr : &filters->second);
              if (bands.size() > kMaxBands) return refuse(r, q, "bands");
              // The converted vector is a temporary that lasts only for this call, so a hook that
              // hands the bands to another thread or a later task must copy them.
              if (meshCommands.setSinkEqualizerBands)
                  meshCommands.setSinkEqualizerBands(sink, toParams(bands));
              answerEmpty(r);
          });
    s.get("/player/playback/setEqualizerEnabled",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              const bool enabled = valueOf(params, "enabled") == "1";
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setEqualizerEnabled enabled=%s",
                           enabled ? "true" : "false");
              if (onSetEqualizerEnabled) onSetEqualizerEnabled(enabled);
              answerEmpty(r);
          });
    s.get("/player/playback/setEqualizerGain",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              // Unlike the sink route, a missing or unreadable gain becomes 0.0 and is still
              // passed to the hook.
              const double gain = leadingDouble(valueOf(params, "gain")).value_or(0.0);
              // The log shows the parsed gain rounded to two decimals, so -3.456 appears as -3.46
              // while the hook gets the full value.
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setEqualizerGain gain=%.2f", gain);
              if (onSetEqualizerGain) onSetEqualizerGain(gain);
              answerEmpty(r);
          });
    s.get("/player/playback/setEqualizerBands",
          [this, refuse](const net::ResponsePtr& r, net::HttpRequest& q) {
              const auto params = parseQueryParams(q.query);
              logRequestOn(q, q.query, AudioLogger::LogLevel::Info,
                           "HTTP GET /player/playback/setEqualizerBands");
              const auto filters = params.find("filters");
              const auto bands = parseBands(valueOf(params, "bands"),
                                            filters == params.end() ? nullptr : &filters->second);
              // As on the sink route, 64 bands pass and 65 are refused whole, before the hook
              // could apply part of a curve.
              if (bands.size() > kMaxBands) return refuse(r, q, "bands");
              if (onSetEqualizerBands) onSetEqualizerBands(toParams(bands));
              answerEmpty(r);
          });
}

}  // namespace player
