#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "engine/analysis/analysis_result.h"

namespace player {

class AppStateCache;

// The analysis record as the loudness cache stores it: {"lufs", "peak", "version"} always,
// "seekprint", "startRamp" and "endRamp" ({"t", "db"} objects) when not empty. A value
// that is not finite is written as null.
nlohmann::json analysisRecordJson(const AnalysisResult& result);

// Records without this "version" were measured on the audio resampled to 11025 Hz with a
// sample peak: their loudness reads 2 LU or more low on music with treble and their peak
// misses inter-sample overs, so a gain taken from them plays too loud and may clip.
constexpr int kAnalysisRecordVersion = 2;

// What a stored record is read for: levelling takes only a current record (a stale one is
// measured again once the audio is cached); a seek-bar waveform is as good from either.
enum class RecordUse { Levelling, Display };

// Reads a record back; false when it is not a JSON object with "lufs", or has a member of
// the wrong shape. A null "lufs" or seekprint value is the minus infinity of silence that
// the record was written with, so a silent track is analysed once and remembered.
bool analysisFromRecord(const nlohmann::json& record, AnalysisResult& result);

// The record stored under `key` in the state folder's loudness cache; false without a
// cache, without a record, for a record of the wrong shape, or for levelling, a stale one.
bool loadAnalysisFromCache(AppStateCache* cache, const std::string& key, AnalysisResult& result,
                           RecordUse use = RecordUse::Levelling);

}  // namespace player
