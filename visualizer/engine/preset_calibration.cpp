/*
 * Turns measured frame times into a limit on preset cost that fits a time budget. The sampler
 * collects frames of one preset at a steady resolution, scales their median to a reference
 * resolution and passes it to the calibration, which keeps one smoothed time per preset. From
 * those times it fits ln(ms) = a * ln(cost) + b, and the cutoff is the highest cost from 1 to 100
 * whose predicted time stays within the budget. The fit and cutoff are saved as text bound to a
 * cost table's id; the per-preset times are not saved.
 */
#include "visualizer/engine/preset_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace visualizer {

namespace {

constexpr float kDefaultSlope = 0.873f;
constexpr float kMaxSlope = 3.0f;
constexpr float kFullSpread = 4.605f;  // about ln 100
// Below this many points no fit is made, and a saved fit with a lower count is not restored.
constexpr int32_t kMinFitPoints = 6;
constexpr int32_t kLowestCutoff = 20;
constexpr int32_t kCutoffDeadband = 8;
constexpr int32_t kCutoffMaxStep = 15;

// A line shorter than the prefix compares unequal, so callers may then read past the prefix
// without a length check.
bool startsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// The first time is taken whole and later ones move it by a bounded step: with 10 ms stored, a 20
// ms window gives 11 ms. Below 0.5 ms the 0.05 ms floor sets the step, so tiny times can still
// move. The cost is replaced at once.
void PresetCalibration::observe(const std::string& name, int32_t cost, float frameMs) {
    if (cost < 0 || !std::isfinite(frameMs) || !(frameMs > 0.0f)) return;
    PresetCostObservation& o = observations[name];
    o.cost = cost;
    if (o.count == 0) {
        o.frameMs = frameMs;
        o.count = 1;
        return;
    }
    // One odd window moves a preset's time by at most a tenth.
    const float step = std::max(0.1f * o.frameMs, 0.05f);
    if (frameMs > o.frameMs) {
        o.frameMs = std::min(frameMs, o.frameMs + step);
    } else if (frameMs < o.frameMs) {
        o.frameMs = std::max(frameMs, o.frameMs - step);
    }
    o.count += 1;
}

// Adds the count restored from a saved fit, whose presets have no observations here. The sum is
// 64-bit so that it cannot overflow before the cap.
int32_t PresetCalibration::presetCount() const {
    const int64_t count = static_cast<int64_t>(observations.size()) + priorCount;
    return static_cast<int32_t>(std::min<int64_t>(count, kMaxPresetCount));
}

float PresetCalibration::medianX(const std::vector<Point>& points, std::size_t from,
                                 std::size_t to) {
    std::vector<float> values;
    for (std::size_t i = from; i < to; ++i) values.push_back(points[i].x);
    return medianOf(values);
}

float PresetCalibration::medianY(const std::vector<Point>& points, std::size_t from,
                                 std::size_t to) {
    std::vector<float> values;
    for (std::size_t i = from; i < to; ++i) values.push_back(points[i].y);
    return medianOf(values);
}

float PresetCalibration::medianOf(std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

PresetCalibrationFit PresetCalibration::computeFit() const {
    std::vector<Point> points;
    for (const auto& [name, o] : observations) {
        if (o.count <= 0 || o.cost < 0 || !(o.frameMs > 0.0f)) continue;
        // The logarithm of 0 is minus infinity, so cost 0 shares x = 0 with cost 1.
        const float x = o.cost == 0 ? 0.0f : std::log(static_cast<float>(o.cost));
        points.push_back({x, std::log(o.frameMs)});
    }
    PresetCalibrationFit result;
    result.points = static_cast<int32_t>(points.size());
    if (result.points < kMinFitPoints) return result;

    std::sort(points.begin(), points.end(),
              [](const Point& l, const Point& r) { return l.x < r.x; });
    const std::size_t n = points.size();
    // The slope runs between the medians of the cheapest and the dearest third, so one odd preset
    // barely tilts it. Six points give k = 2.
    const std::size_t k = std::max<std::size_t>(n / 3, 1);
    const float lowX = medianX(points, 0, k);
    const float lowY = medianY(points, 0, k);
    const float highX = medianX(points, n - k, n);
    const float highY = medianY(points, n - k, n);
    result.spread = std::max(points.back().x - points.front().x, 0.0f);

    // Thirds with nearly equal costs would divide by almost zero. The default slope stands in for
    // that, and for a flat or falling slope, which would predict that dearer presets run no
    // slower.
    float s = highX - lowX > 0.05f ? (highY - lowY) / (highX - lowX) : kDefaultSlope;
    if (!std::isfinite(s) || !(s > 0.0f)) s = kDefaultSlope;
    s = std::min(s, kMaxSlope);
    // A slope below the default counts only as far as the observed costs spread; a steeper
    // one counts fully.
    const float w = std::clamp(result.spread / kFullSpread, 0.0f, 1.0f);
    // For s = 0.4 and a spread of 2.3025, w is 0.5 and a = 0.25 * 0.4 + 0.75 * 0.873, about 0.755.
    // When s is at least the default, both terms use s and a equals s.
    result.a = w * w * s + (1.0f - w * w) * std::max(s, kDefaultSlope);
    std::vector<float> intercepts;
    // The intercepts use the final slope, so b centres the line on the points even where the slope
    // was pulled towards the default.
    for (const Point& p : points) intercepts.push_back(p.y - result.a * p.x);
    result.b = medianOf(intercepts);
    result.usable = true;
    return result;
}

// Without enough points the stored fit stays. Otherwise each refit moves a by at most 0.1 and b by
// at most 0.2 from a usable earlier fit, so a large change takes several calls.
void PresetCalibration::refit() {
    PresetCalibrationFit next = computeFit();
    if (!next.usable) return;
    if (fit.usable) {
        next.a = std::clamp(next.a, fit.a - 0.1f, fit.a + 0.1f);
        next.b = std::clamp(next.b, fit.b - 0.2f, fit.b + 0.2f);
    }
    next.points = presetCount();
    fit = next;
}

int32_t PresetCalibration::cutoffFor(const PresetCalibrationFit& f, float budgetMs,
                                     int32_t previous) const {
    int32_t raw = PresetCalibration::kNoFitCutoff;
    if (budgetMs > 0.0f && f.usable) {
        raw = 0;
        // Since a is positive, predicted time rises with n and the first hit from the top is the
        // largest. With a = 1, b = -2 and 8 ms, ln n may reach 4.079, giving 59. If even 1 is too
        // slow, raw stays 0 and the floor applies below.
        for (int32_t n = 100; n >= 1; --n) {
            if (std::exp(f.a * std::log(static_cast<float>(n)) + f.b) <= budgetMs) {
                raw = n;
                break;
            }
        }
    }
    // The fewer presets measured, the lower the highest cutoff allowed.
    const int32_t ceiling = PresetCalibration::kNoFitCutoff + std::min(f.points, kMaxPresetCount);
    const int32_t target = std::max(std::min(ceiling, raw), kLowestCutoff);
    // A previous value outside 0 to 100 means there is none, so the target is taken without
    // smoothing.
    if (previous < 0 || previous > 100) return target;
    const int32_t difference = target - previous;
    // From 40 with a target of 59, the step is held to 15 and gives 55; the next call differs by 4
    // and stays at 55. The cutoff may thus rest up to 7 away from its target.
    if (std::abs(difference) < kCutoffDeadband) return previous;
    return previous + std::clamp(difference, -kCutoffMaxStep, kCutoffMaxStep);
}

// Uses a fresh fit without storing it or applying the step limits of refit, and falls back to the
// stored fit when there are too few points.
int32_t PresetCalibration::previewCutoff(float budgetMs, int32_t previous) const {
    PresetCalibrationFit fresh = computeFit();
    if (fresh.usable) {
        fresh.points = presetCount();
        return cutoffFor(fresh, budgetMs, previous);
    }
    return cutoffFor(fit, budgetMs, previous);
}

std::string PresetCalibration::serialize(int32_t cutoff, uint64_t tableId) const {
    char table[64];
    std::snprintf(table, sizeof table, "table\t%llu\n", static_cast<unsigned long long>(tableId));
    char fitLine[256];
    std::snprintf(fitLine, sizeof fitLine, "fit\t%.6f\t%.6f\t%d\t%.6f\t%d\n",
                  static_cast<double>(fit.a), static_cast<double>(fit.b), presetCount(),
                  static_cast<double>(fit.spread), cutoff);
    return std::string(kHeader) + table + fitLine;
}

// Returns the saved cutoff, or -1 if there is none or the table id is absent or different. Lines
// may come in any order because the id is checked after the last one; until then the values are
// provisional.
int32_t PresetCalibration::deserialize(std::istream& input, uint64_t expectedTableId) {
    discarded = false;
    observations.clear();
    fit = PresetCalibrationFit{};
    int32_t result = -1;
    bool tableSeen = false;
    uint64_t textTableId = 0;
    std::string line;
    while (std::getline(input, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (startsWith(line, "table\t")) {
            unsigned long long id = 0;
            if (std::sscanf(line.c_str() + 6, "%llu", &id) == 1) {
                textTableId = id;
                tableSeen = true;
            }
        } else if (startsWith(line, "fit\t")) {
            float a = 0.0f;
            float b = 0.0f;
            int points = 0;
            float spread = 0.0f;
            int cutoff = -1;
            const int scanned = std::sscanf(line.c_str() + 4, "%f\t%f\t%d\t%f\t%d", &a, &b, &points,
                                            &spread, &cutoff);
            // Four fields are enough: the cutoff is optional and stays -1 when absent.
            if (scanned < 4) continue;
            if (std::isfinite(a) && a > 0.0f && std::isfinite(b) && points >= kMinFitPoints) {
                fit = {a, b, points, spread, true};
                priorCount = points;
            }
            // Judged apart from the fit, so a valid cutoff survives a rejected fit.
            if (cutoff >= 0 && cutoff <= 100) result = cutoff;
        }
    }
    if (tableSeen && textTableId == expectedTableId) return result;
    discarded = true;
    observations.clear();
    priorCount = 0;
    fit = PresetCalibrationFit{};
    return -1;
}

void PresetCalibrationSampler::resetWindow() {
    stableFrames = 0;
    samples.clear();
    lastMegapixels = 0.0f;
}

// Checks run before any sample is taken. Those that change the measuring conditions restart the
// window, while a frame with an unusable time or size is just passed over and leaves the window as
// it was.
int32_t PresetCalibrationSampler::onFrame(const CalibrationFrame& frame,
                                          const PresetCostTable& table,
                                          PresetCalibration& calibration) {
    if (!frame.sampling) {
        presetName.clear();
        resetWindow();
        return kCalibrationOff;
    }
    if (frame.presetName.empty() || !(frame.frameMs > 0.0f)) return kCalibrationUnusable;
    if (frame.presetName != presetName) {
        presetName = frame.presetName;
        resetWindow();
    }
    const auto found = table.entries.find(presetName);
    if (found == table.entries.end() || found->second.cost < 0) return kCalibrationNotInTable;
    const PresetCostEntry& entry = found->second;
    if (!frame.detailIntact) {
        resetWindow();
        return kCalibrationDetailReduced;
    }
    if (frame.halfRate && !frame.acceptHalfRate) {
        resetWindow();
        return kCalibrationHalfRate;
    }
    if (!(frame.currentMegapixels > 0.0f) || !(frame.referenceMegapixels > 0.0f)) {
        return kCalibrationUnusable;
    }
    // Without a pixel cost, a time taken at reduced resolution cannot be scaled to the reference.
    if (!(entry.pixelCost > 0.0f) && !frame.atFullResolution) {
        resetWindow();
        return kCalibrationNoPixelModel;
    }

    if (stableFrames == 0) {
        lastMegapixels = frame.currentMegapixels;
        stableFrames = 1;
        return kCalibrationTaken;
    }
    // Compared with the size at the window's start, not the previous frame's, so a slow drift also
    // restarts the window.
    if (std::fabs(frame.currentMegapixels - lastMegapixels) > 0.0001f) {
        resetWindow();
        lastMegapixels = frame.currentMegapixels;
        stableFrames = 1;
        return kCalibrationTaken;
    }
    const int32_t before = stableFrames;
    stableFrames += 1;
    // The first kSettleFrames frames at a new preset or size are counted but not sampled.
    if (before < kSettleFrames) return kCalibrationTaken;

    if (samples.capacity() < kWindow) samples.reserve(kWindow);
    samples.push_back(frame.frameMs);
    if (samples.size() < kWindow) return kCalibrationTaken;

    std::vector<float> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    float value = sorted[sorted.size() / 2];
    const float measured = entry.pixelCost * lastMegapixels + entry.fixedCost;
    const float reference = entry.pixelCost * frame.referenceMegapixels + entry.fixedCost;
    // With a pixel cost of 4 and a fixed cost of 2, going from 1 to 2 megapixels scales by 10 / 6,
    // so 12 ms becomes 20 ms.
    if (measured > 0.0f && reference > 0.0f) value = value * reference / measured;
    // The name is kept, so the same preset can be measured again, after settling anew.
    resetWindow();
    calibration.observe(presetName, entry.cost, value);
    return kCalibrationObserved;
}

}  // namespace visualizer
