#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "engine/analysis/analysis_result.h"

namespace player {

class AppStateCache;

// The analysis record as the loudness cache stores it: {"lufs", "peak"} always,
// "seekprint", "startRamp" and "endRamp" ({"t", "db"} objects) when not empty. A value
// that is not finite is written as null.
nlohmann::json analysisRecordJson(const AnalysisResult& result);

// Reads a record back; false when it is not a JSON object with "lufs", or has a member of
// the wrong shape. A null "lufs" or seekprint value is the minus infinity of silence that
// the record was written with, so a silent track is analysed once and remembered.
bool analysisFromRecord(const nlohmann::json& record, AnalysisResult& result);

// The record stored under `key` in the state folder's loudness cache; false without a
// cache, without a record, or for a record of the wrong shape.
bool loadAnalysisFromCache(AppStateCache* cache, const std::string& key, AnalysisResult& result);

}  // namespace player
