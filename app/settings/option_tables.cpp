/*
 * Turns stored numbers into display texts by scanning the constant tables from the top, the first
 * matching row winning. A number in no row gets a fixed fallback text, except that sample rates
 * and speed limits are written out from the number itself. Nothing is kept between calls and
 * nothing is stored, so an unknown number is only displayed differently, never corrected.
 */
#include "app/settings/option_tables.h"

#include <string>

namespace vorlind {
namespace {

template <typename Table, typename V>
const char* labelOf(const Table& table, V value, const char* fallback) {
    for (const auto& row : table)
        if (row.value == value) return row.label;
    return fallback;
}

template <typename Table, typename V>
const char* nameOf(const Table& table, V value, const char* fallback) {
    for (const auto& row : table)
        if (row.value == value) return row.name;
    return fallback;
}

}  // namespace

std::string SampleRateOptions::formatRate(int64_t rate) {
    for (const auto& row : options)
        if (row.value == rate) return row.label;
    // 50000 is in no row and reads "50000 Hz".
    return std::to_string(rate) + " Hz";
}

std::string ResamplerQualityOptions::qualityName(int64_t value) {
    return nameOf(options, value, "Balanced");
}

// An unknown cutoff reads like row 2, not like Off.
std::string DsdFilterOptions::cutoffName(int64_t value) { return nameOf(options, value, "30 kHz"); }

std::string ChannelModeOptions::displayName(int64_t mode, int64_t fixedChannels) {
    constexpr const char* kFallback = "Match Source";
    if (mode < 0 || mode > 255 || fixedChannels < 0 || fixedChannels > 255) return kFallback;
    for (const auto& option : options) {
        if (option.mode != mode) continue;
        // Mode 1 ignores the count; mode 0 with 8 gives "7.1 Surround".
        if (mode == 1 || option.fixedChannels == fixedChannels) return option.name;
    }
    return kFallback;
}

std::string DacSettlingDelayOptions::displayName(uint32_t ms) {
    return labelOf(options, ms, "Off");
}

std::string PrecacheCountOptions::displayName(uint32_t count) {
    return labelOf(options, count, "2 tracks ahead");
}

std::string PrecacheSpeedLimitOptions::displayName(uint32_t kbps) {
    for (const auto& row : options)
        if (row.value == kbps) return row.label;
    // Integer division: 1000 / 128 gives "7 Mbps".
    return std::to_string(kbps / 128) + " Mbps";
}

std::string StreamQualityOptions::displayName(int64_t kbps) {
    return labelOf(options, kbps, "Original");
}

std::string ConversionBitrateOptions::displayName(int64_t kbps) {
    return labelOf(options, kbps, "128 kbps");
}

std::string RaymarchDetailSettingsView::detailName(int64_t value) {
    return nameOf(options, value, "Full");
}

std::string VizAdvanceModeSettingsView::modeName(int64_t value) {
    return nameOf(options, value, "Manual");
}

}  // namespace vorlind
