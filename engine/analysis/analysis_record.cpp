/*
 * Turns an analysis result into its JSON record and back, and loads stored records from the
 * loudness cache. Writer and reader depend on each other: a non-finite level goes out as null and
 * comes back as minus infinity, and vectors left out when empty come back empty. Loading checks
 * the version first, when the caller wants it for levelling, and only then the shape of the
 * members.
 */
#include "engine/analysis/analysis_record.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/foundation/logger.h"
#include "engine/state/app_state_cache.h"

namespace player {

namespace {

nlohmann::json rampJson(const std::vector<RampPoint>& ramp) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : ramp)
        out.push_back({{"db", static_cast<double>(p.db)}, {"t", static_cast<double>(p.t)}});
    return out;
}

// A number, or the minus infinity that a non-finite value was written as.
bool readLevel(const nlohmann::json& v, float& out) {
    if (v.is_number()) {
        out = v.get<float>();
        return true;
    }
    if (v.is_null()) {
        out = -std::numeric_limits<float>::infinity();
        return true;
    }
    return false;
}

// A number, 0 when missing; anything else is the wrong shape.
bool readMember(const nlohmann::json& object, const char* key, float& out) {
    // Unlike readLevel this refuses null, so a record whose peak is null is rejected as a whole.
    auto it = object.find(key);
    if (it == object.end()) {
        out = 0.0f;
        return true;
    }
    if (!it->is_number()) return false;
    out = it->get<float>();
    return true;
}

// A ramp that is missing or not an array counts as empty and succeeds; only a bad element fails.
// Points read before the bad one stay in `out`, so the caller must drop it on false.
bool readRamp(const nlohmann::json& record, const char* key, std::vector<RampPoint>& out) {
    auto it = record.find(key);
    if (it == record.end()) return true;
    if (!it->is_array()) return true;
    for (const auto& element : *it) {
        if (!element.is_object()) return false;
        RampPoint p;
        if (!readMember(element, "t", p.t) || !readMember(element, "db", p.db)) return false;
        out.push_back(p);
    }
    return true;
}

}  // namespace

nlohmann::json analysisRecordJson(const AnalysisResult& result) {
    nlohmann::json record = nlohmann::json::object();
    // nlohmann writes a non-finite number as null.
    record["lufs"] = static_cast<double>(result.lufs);
    record["peak"] = static_cast<double>(result.peak);
    if (!result.seekprint.empty()) {
        nlohmann::json levels = nlohmann::json::array();
        for (float v : result.seekprint) levels.push_back(static_cast<double>(v));
        record["seekprint"] = std::move(levels);
    }
    if (!result.startRamp.empty()) record["startRamp"] = rampJson(result.startRamp);
    if (!result.endRamp.empty()) record["endRamp"] = rampJson(result.endRamp);
    record["version"] = kAnalysisRecordVersion;
    return record;
}

bool analysisFromRecord(const nlohmann::json& record, AnalysisResult& result) {
    result = AnalysisResult{};
    if (!record.is_object()) return false;
    auto lufs = record.find("lufs");
    if (lufs == record.end()) return false;
    // Filled on the side and moved out only when every member has passed, so a failure halfway
    // leaves the caller with the default, invalid result.
    AnalysisResult r;
    if (!readLevel(*lufs, r.lufs) || !readMember(record, "peak", r.peak)) return false;
    auto seekprint = record.find("seekprint");
    if (seekprint != record.end() && seekprint->is_array()) {
        for (const auto& v : *seekprint) {
            float level = 0;
            if (!readLevel(v, level)) return false;
            r.seekprint.push_back(level);
        }
    }
    if (!readRamp(record, "startRamp", r.startRamp) || !readRamp(record, "endRamp", r.endRamp))
        return false;
    // The flag is not stored in the record; reading one back successfully is what sets it.
    r.valid = true;
    result = std::move(r);
    return true;
}

bool loadAnalysisFromCache(AppStateCache* cache, const std::string& key, AnalysisResult& result,
                           RecordUse use) {
    // Cleared before the first early return, so that no values of an earlier track survive a miss.
    result = AnalysisResult{};
    if (!cache || !cache->loudnessCache()) return false;
    nlohmann::json record;
    if (!cache->loudnessCache()->loadJson(key, record)) return false;
    // A record that is not an object skips this check and is refused by analysisFromRecord below.
    if (use == RecordUse::Levelling && record.is_object()) {
        auto version = record.find("version");
        // The version has to be a JSON integer: a missing one, 1 or 2.0 counts as stale, while 2
        // and anything higher passes.
        if (version == record.end() || !version->is_number_integer() ||
            version->get<int64_t>() < kAnalysisRecordVersion) {
            logInfo("TrackAnalyzer",
                    "Stale analysis %s (narrow-band loudness, sample peak): "
                    "measuring again",
                    key.c_str());
            return false;
        }
    }
    return analysisFromRecord(record, result);
}

}  // namespace player
