#pragma once

// The settings window's pure rules: the cache size in whole gigabytes and its stepper, the
// sliders' grid and conversions, the texts of values and of the actions' outcomes.

#include <cstdint>
#include <optional>
#include <string>

namespace vorlind::settings_rules {

inline constexpr uint64_t kGigabyte = 1ULL << 30;
inline constexpr uint64_t kCacheMinGigabytes = 1;
inline constexpr uint64_t kCacheMaxGigabytes = 100;

// The cache size shown: 1 below one gigabyte, else the whole gigabytes (remainder dropped).
uint64_t cacheGigabytes(uint64_t bytes);
// n gigabytes in bytes (held at the largest count a byte count holds).
uint64_t cacheBytes(uint64_t gigabytes);
// The gigabytes after one stepper step up (+1) or down (-1) from the shown value, kept within
// 1 to 100; none when the stepper cannot step that way (up at 100 or beyond, down at 1).
std::optional<uint64_t> cacheStep(uint64_t shownGigabytes, int direction);

// A slider's value on its grid: lower + a whole number of steps, within the bounds.
double snapToStep(double value, double lower, double upper, double step);
// An integer setting from a slider's value: truncated towards zero, held to the 64-bit range.
int64_t sliderInteger(double value);
// The 32-bit and 8-bit engine widths of a stored integer; none when it does not fit.
std::optional<uint32_t> asUnsigned32(int64_t value);
std::optional<uint8_t> asUnsigned8(int64_t value);
// Seconds as an unsigned 32-bit count of milliseconds (truncated, held to the range).
uint32_t secondsToMilliseconds(double seconds);

// "%.0f s" of the crossfade seconds; "<n> ms" of a fade or buffer length.
std::string secondsText(double seconds);
std::string millisecondsText(int64_t ms);
// The upload progress as a whole percentage, truncated: 0.456 gives "45%".
std::string percentText(double fraction);
// A file size in decimal units as a file-size formatter writes it: "532 bytes", "2 KB",
// "1.5 MB", "3.25 GB".
std::string fileSizeText(uint64_t bytes);
// The outcome of a cache clearing from the engine's bytes freed and files kept in use.
std::string clearCachesMessage(uint64_t bytesFreed, uint32_t filesInUse);
inline constexpr const char* kNothingToClear = "Nothing to clear";

// The About card's values: the app's version and build, with fallbacks when none is known.
std::string versionText(const std::optional<std::string>& version);
std::string buildText(const std::optional<std::string>& build);

}  // namespace vorlind::settings_rules
