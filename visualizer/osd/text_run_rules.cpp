/*
 * Builds the cache keys of text runs and reads sizes back out of them, beside the size and UTF-8
 * rules. runKey and substituteSizeOf share headOf and tailOf, so a change to the key's format
 * reaches both.
 */
#include "visualizer/osd/text_run_rules.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace visualizer::osd {
namespace {

constexpr double kStepLog = 0.0606246218;  // ln 1.0625

// Channels are cut to 8 bits, so colours that differ by less can share a run. Opaque red in bold
// gives "|1|ff0000ff".
std::string tailOf(bool bold, const OsdColor& colour) {
    const auto byte = [](float channel) {
        const int value = static_cast<int>(channel * 255.0f);
        return value < 0 ? 0 : (value > 255 ? 255 : value);
    };
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "|%d|%02x%02x%02x%02x", bold ? 1 : 0, byte(colour.r),
                  byte(colour.g), byte(colour.b), byte(colour.a));
    return buffer;
}

std::string headOf(uint64_t fontSet, const std::string& text) {
    return std::to_string(fontSet) + "\x1F" + text + "|";
}

}  // namespace

float quantizeSize(float size) {
    if (size <= 1.0f) {
        return size;
    }
    // Size 20 lies at about 49.4 steps, snaps to 49 and comes back as about 19.5.
    const double n = std::round(std::log(static_cast<double>(size)) / kStepLog);
    return static_cast<float>(std::pow(1.0625, n));
}

std::vector<uint32_t> decodeUtf8(const std::string& text) {
    std::vector<uint32_t> points;
    points.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t point = lead;
        size_t length = 1;
        if ((lead & 0xE0) == 0xC0) {
            point = lead & 0x1Fu;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            point = lead & 0x0Fu;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            point = lead & 0x07u;
            length = 4;
        }
        // Each following byte adds its low six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

std::string runKey(uint64_t fontSet, const std::string& text, float quantizedSize, bool bold,
                   const OsdColor& colour) {
    // The size enters as a whole number, so small steps such as 1.0625 and 1.129 share a key.
    return headOf(fontSet, text) + std::to_string(std::lround(quantizedSize)) +
           tailOf(bold, colour);
}

std::optional<int> substituteSizeOf(const std::string& key, uint64_t fontSet,
                                    const std::string& text, bool bold, const OsdColor& colour) {
    const std::string head = headOf(fontSet, text);
    const std::string tail = tailOf(bold, colour);
    if (key.size() <= head.size() + tail.size() || key.compare(0, head.size(), head) != 0 ||
        key.compare(key.size() - tail.size(), tail.size(), tail) != 0) {
        return std::nullopt;
    }
    const std::string middle = key.substr(head.size(), key.size() - head.size() - tail.size());
    char* end = nullptr;
    const long value = std::strtol(middle.c_str(), &end, 10);
    // The text may itself contain '|'. Asked for "a", a key made for "a|3" passes the head and
    // tail tests but leaves "3|20" in the middle, which is refused here.
    if (end == middle.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

bool betterSubstitute(int candidate, std::optional<int> best, float wanted) {
    if (!best) {
        return true;
    }
    const float candidateDistance = std::fabs(static_cast<float>(candidate) - wanted);
    const float bestDistance = std::fabs(static_cast<float>(*best) - wanted);
    // For a wanted 20, 18 beats 23 by distance and 22 by the tie rule.
    return candidateDistance < bestDistance ||
           (candidateDistance == bestDistance && candidate < *best);
}

}  // namespace visualizer::osd
