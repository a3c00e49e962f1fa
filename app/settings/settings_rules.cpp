/*
 * Turns raw numbers into the values and texts the settings controls use, and keeps no state, so
 * each result depends only on the arguments. Sizes pass between bytes and whole gigabytes, slider
 * positions are put on a grid and then narrowed to integer widths, and outcomes become short
 * texts. Input out of range is either held at a limit or answered with no value, and checks come
 * before casts and arithmetic that could overflow.
 */
#include "app/settings/settings_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vorlind::settings_rules {

// Never gives 0, even for zero bytes, and sets no upper limit: 250 gigabytes show as 250, beyond
// what the stepper can reach.
uint64_t cacheGigabytes(uint64_t bytes) { return bytes < kGigabyte ? 1 : bytes / kGigabyte; }

uint64_t cacheBytes(uint64_t gigabytes) {
    // The largest count whose product still fits is 17179869183; one more would wrap round to 0
    // bytes.
    constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max() / kGigabyte;
    return gigabytes > kMost ? std::numeric_limits<uint64_t>::max() : gigabytes * kGigabyte;
}

std::optional<uint64_t> cacheStep(uint64_t shown, int direction) {
    if (direction > 0) {
        if (shown >= kCacheMaxGigabytes) return std::nullopt;
        return std::max(shown + 1, kCacheMinGigabytes);
    }
    if (direction < 0) {
        // Returning here first also keeps the unsigned subtraction below from wrapping at 0. From
        // 250 a step down lands on 100, not 249.
        if (shown <= kCacheMinGigabytes) return std::nullopt;
        return std::min(shown - 1, kCacheMaxGigabytes);
    }
    return std::nullopt;
}

double snapToStep(double value, double lower, double upper, double step) {
    // Not a number would pass through the clamp unchanged. Infinities take this way too, so even
    // positive infinity gives the lower bound.
    if (!std::isfinite(value)) return lower;
    double v = std::clamp(value, lower, upper);
    // The second clamp matters when the range is no whole number of steps: with 0 to 10 in steps
    // of 4, a value of 10 rounds to 3 steps, 12, and is held at 10.
    if (step > 0) v = std::clamp(lower + std::round((v - lower) / step) * step, lower, upper);
    return v;
}

int64_t sliderInteger(double value) {
    if (!std::isfinite(value)) return 0;
    const double t = std::trunc(value);
    // 2^63 is the first double beyond the range.
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // Strictly less, because -2^63 itself fits. Converting a double outside the range is
    // undefined, hence both checks before the cast.
    if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

std::optional<uint32_t> asUnsigned32(int64_t value) {
    if (value < 0 || value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<uint8_t> asUnsigned8(int64_t value) {
    if (value < 0 || value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
}

uint32_t secondsToMilliseconds(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0;  // also not a number
    if (ms >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

std::string secondsText(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f s", seconds);
    return text;
}

std::string millisecondsText(int64_t ms) { return std::to_string(ms) + " ms"; }

std::string percentText(double fraction) {
    // Positive infinity also becomes 0 here, not 100.
    if (!std::isfinite(fraction) || fraction < 0) fraction = 0;
    // A fraction such as 0.29 is a hair below its decimal value in binary; without the
    // nudge it would show one percent less than it is.
    const double percent = std::floor(std::min(fraction, 1.0) * 100.0 + 1e-9);
    return std::to_string(static_cast<int>(percent)) + "%";
}

std::string fileSizeText(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Kilobytes whole, megabytes with one decimal, larger units with two; trailing zeros of
    // the decimals dropped. A count that rounds up to 1000 of a unit is written in the next.
    struct Unit {
        const char* name;
        double size;
        int decimals;
    };
    constexpr Unit kUnits[] = {{"KB", 1e3, 0},  {"MB", 1e6, 1},  {"GB", 1e9, 2},
                               {"TB", 1e12, 2}, {"PB", 1e15, 2}, {"EB", 1e18, 2}};
    constexpr int kCount = sizeof kUnits / sizeof kUnits[0];
    for (int i = 0; i < kCount; ++i) {
        const Unit& u = kUnits[i];
        const double scale = std::pow(10.0, u.decimals);
        // Rounding comes before the unit is settled: 999999 bytes round to 1000 KB, so the loop
        // moves on and gives "1 MB".
        const double rounded = std::round(static_cast<double>(bytes) / u.size * scale) / scale;
        if (rounded >= 1000.0 && i + 1 < kCount) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", u.decimals, rounded);
        std::string number = text;
        // Without this test the zeros of a whole number would go too, turning "500" into "5".
        if (number.find('.') != std::string::npos) {
            while (number.back() == '0') number.pop_back();
            if (number.back() == '.') number.pop_back();
        }
        return number + " " + u.name;
    }
    return std::to_string(bytes) + " bytes";  // not reached: the last unit takes any count
}

std::string clearCachesMessage(uint64_t bytesFreed, uint32_t filesInUse) {
    // Freed bytes decide first: 1500000 bytes with 2 files in use give "Cleared 1.5 MB (kept
    // active tracks)".
    if (bytesFreed > 0) {
        std::string text = "Cleared " + fileSizeText(bytesFreed);
        if (filesInUse != 0) text += " (kept active tracks)";
        return text;
    }
    return filesInUse != 0 ? "Only active tracks remain" : kNothingToClear;
}

std::string versionText(const std::optional<std::string>& version) {
    return version.value_or("1.0");
}

std::string buildText(const std::optional<std::string>& build) { return build.value_or("1"); }

}  // namespace vorlind::settings_rules
