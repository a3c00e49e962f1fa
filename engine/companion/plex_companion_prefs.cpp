/*
 * Serves the preference store over HTTP: the whole set, one value, the schema, the options of one
 * setting, and writing one value. A write goes through name, permission and encoding checks, then
 * parsing, typing and limiting, and only after those is it stored and announced, so onPrefChanged
 * receives the value in its final form. The routes that need the store answer 503 while the
 * preferences pointer is null; the options route does not use it.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/companion/byte_size.h"
#include "engine/companion/plex_companion.h"
#include "engine/companion/prefs_schema.h"
#include "engine/companion/query_params.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/known_prefs.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/pref_value_check.h"
#include "engine/foundation/preferences.h"
#include "engine/foundation/utf8.h"

namespace player {

namespace {

constexpr const char* kNoPrefs = "{\"error\":\"prefs not available\"}";
using nlohmann::json;

// Bytes that are not valid UTF-8 are replaced, where the default dump would throw.
std::string compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// handlePutPrefs accepts these keys even when findPref has no row for them, and checks their types
// itself.
bool isEqualizerKey(const std::string& key) {
    return key == kEqEnabledKey || key == kEqGainKey || key == kEqBandsKey;
}

}  // namespace

// The order is that of an HTTP response: status, headers, body. end finishes the reply, so nothing
// may be written to it afterwards.
void PlexCompanion::answerText(const net::ResponsePtr& reply, const char* status,
                               const std::string& body) {
    reply->writeStatus(status);
    writeCorsHeaders(*reply);
    reply->end(body);
}

// server_ must exist before this is called. The handlers capture this, so no request may be served
// after the companion is gone.
void PlexCompanion::registerPrefsRoutes() {
    auto& s = *server_;
    s.get("/api/prefs",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handleGetPrefs(r, q); });
    s.get("/api/prefs/schema", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        logRequest(q, AudioLogger::LogLevel::Info, "HTTP GET /api/prefs/schema");
        if (preferences == nullptr) return answerText(r, "503 Service Unavailable", kNoPrefs);
        Preferences* store = preferences;
        // The second member tells whether the key was stored, which keeps a stored null apart from
        // a missing key.
        const PrefReader reader = [store](const std::string& key) {
            auto v = store->getRaw(key);
            return v ? std::pair<json, bool>{std::move(*v), true} : std::pair<json, bool>{};
        };
        answerJson(r, prefsSchemaText_.text(reader));
    });
    s.get("/api/prefs/options", [this](const net::ResponsePtr& r, net::HttpRequest& q) {
        const auto params = parseQueryParams(q.query);
        const auto name = params.find("name");
        if (name == params.end())
            return answerText(r, "400 Bad Request", "missing 'name' query parameter");
        logRequestOn(q, name->second, AudioLogger::LogLevel::Info,
                     "HTTP GET /api/prefs/options name=%s", name->second.c_str());
        // Readers can count on an array: with no prefOptions callback, or when it returns
        // something else, the list is empty.
        json options = json::array();
        if (prefOptions) {
            json given = prefOptions(name->second);
            if (given.is_array()) options = std::move(given);
        }
        answerJson(r, compact({{"options", std::move(options)}}));
    });
    s.put("/api/prefs",
          [this](const net::ResponsePtr& r, net::HttpRequest& q) { handlePutPrefs(r, q); });
}

void PlexCompanion::handleGetPrefs(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    if (preferences == nullptr) return answerText(reply, "503 Service Unavailable", kNoPrefs);
    const auto name = params.find("name");
    // Without a name the answer is the store's snapshot, and defaults are not added to it here.
    if (name == params.end()) return answerJson(reply, compact(preferences->snapshot()));
    // A secret gets the same status and empty body as an unknown name, so the answer does not tell
    // them apart.
    if (isSecretPref(name->second)) return answerText(reply, "404 Not Found", "");
    std::optional<json> value = preferences->getRaw(name->second);
    // The default is asked for only when nothing is stored. The found flag decides, so a default
    // of null is still a valid answer.
    if (!value && prefDefault) {
        auto [fallback, found] = prefDefault(name->second);
        if (found) value = std::move(fallback);
    }
    if (!value) return answerText(reply, "404 Not Found", "");
    answerJson(reply, compact(*value));
}

void PlexCompanion::handlePutPrefs(const net::ResponsePtr& reply, net::HttpRequest& request) {
    const auto params = parseQueryParams(request.query);
    if (preferences == nullptr) return answerText(reply, "503 Service Unavailable", "");
    const auto nameIt = params.find("name");
    const auto valueIt = params.find("value");
    if (nameIt == params.end() || valueIt == params.end())
        return answerText(reply, "400 Bad Request", "missing 'name' or 'value' query parameter");
    const std::string& name = nameIt->second;
    const std::string& text = valueIt->second;

    // Remote editors change what the schema offers them, nothing else: no secret, no
    // read-only and no unknown keys (the token and the client identifier stay put).
    const PrefSpec* row = findPref(name);
    // An equalizer key may go on with a null row, so the code below has to test row before using
    // it.
    if (row == nullptr && !isEqualizerKey(name)) {
        logRequestOn(request, name, AudioLogger::LogLevel::Warn,
                     "PUT /api/prefs refused: unknown name %s", name.c_str());
        return answerText(reply, "404 Not Found", "unknown preference");
    }
    if (row != nullptr && (row->secret || row->readOnly)) {
        logRequestOn(request, name, AudioLogger::LogLevel::Warn,
                     "PUT /api/prefs refused: %s is not writable", name.c_str());
        return answerText(reply, "403 Forbidden", "preference is not writable");
    }
    if (!player::isUtf8(text)) return answerText(reply, "400 Bad Request", "value is not UTF-8");

    json value;
    bool haveValue = false;
    // Names ending in Bytes are first tried as a size; if that fails, the text goes on to the
    // ordinary parsing. The length test must come first, because for a four-letter name size() - 5
    // would wrap round to a huge position and compare would throw.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, "Bytes") == 0) {
        if (const auto bytes = parseByteSize(text)) {
            value = *bytes;
            haveValue = true;
        }
    }
    // Text that is not JSON, such as dark, becomes a string. For a text setting 123 is stored as
    // the string 123 and not as a number, while a quoted JSON string is taken without its quotes.
    if (!haveValue) {
        value = player::jsonParseOutside(text);
        // A text setting takes the text as it came, whatever it looks like.
        if (value.is_discarded() || (row != nullptr && isTextPref(*row) && !value.is_string()))
            value = text;
    }
    // What is stored is of the setting's type, for every reader of the file.
    std::optional<json> typed;
    if (row != nullptr) {
        typed = valueOfPrefType(*row, value);
    } else if (name == kEqEnabledKey) {
        // The text true parses to a boolean and passes, but 1 is a number, leaves typed empty and
        // is answered with 400 below.
        if (value.is_boolean()) typed = value;
    } else if (name == kEqGainKey) {
        // Only finite numbers pass, since the clamp further down could not bring NaN into range.
        if (value.is_number() && std::isfinite(value.get<double>())) typed = value;
    } else if (name == kEqBandsKey && value.is_array()) {
        typed = value;
    }
    if (!typed) {
        logRequestOn(request, name, AudioLogger::LogLevel::Warn,
                     "PUT /api/prefs refused: %s takes no such value", name.c_str());
        return answerText(reply, "400 Bad Request", "value does not fit the preference's type");
    }
    value = std::move(*typed);
    bool clamped = false;
    value = clampPrefValue(name, value, &clamped);
    if (name == kEqGainKey && value.is_number()) {
        // The value is replaced only if the limit changes it, so a whole number within range stays
        // an integer in the store. A gain 3 above kEqPreampLimitDb is stored as the limit itself.
        const double g = value.get<double>();
        const double c = std::clamp(g, -kEqPreampLimitDb, kEqPreampLimitDb);
        if (c != g) {
            value = c;
            clamped = true;
        }
    }
    // Too many bands are refused rather than cut off, and this comes before the store is touched.
    if (name == kEqBandsKey && value.is_array() && value.size() > kEqMaxBands)
        return answerText(reply, "400 Bad Request", "too many bands");
    logRequestOn(request, name + "=" + compact(value), AudioLogger::LogLevel::Info,
                 "PUT /api/prefs name=%s value=%s%s", name.c_str(), compact(value).c_str(),
                 clamped ? " (clamped)" : "");
    // An unchanged value leaves the file alone.
    const std::optional<json> stored = preferences->getRaw(name);
    if (!stored || *stored != value) preferences->set(name, value);
    // Called even when the value equals the stored one. It comes after set, so a listener that
    // reads the store finds the new value.
    if (onPrefChanged) onPrefChanged(name, value);
    // The answer does not say whether the value was clamped; a client has to read it back to know.
    reply->writeStatus("204 No Content");
    answerEmpty(reply);
}

}  // namespace player
