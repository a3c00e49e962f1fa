/*
 * Builds a track's short quality label in two stages: first a display name from the codec or
 * container, then the figures that suit it. DSD gets a rate multiple, lossy audio its bitrate, and
 * the remainder sample rate and bit depth when both are known.
 */
#include <cctype>
#include <cmath>
#include <cstdio>

#include "engine/plex/browse_records.h"

namespace player {
namespace {

std::string upper(const std::string& s) {
    std::string out = s;
    // The unsigned char cast is needed because toupper is undefined for negative char values, such
    // as UTF-8 bytes where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string formatQualityLabel(const MediaInfo& info) {
    if (info.codec.empty() && info.container.empty()) return {};
    std::string name = upper(info.codec);
    if (name.rfind("DSD", 0) == 0) {
        name = "DSD";
    } else if (name.rfind("MUSEPACK", 0) == 0) {
        name = "MPC";
    } else if (name == "OPUS") {
        name = "Opus";
    }
    if (info.container == "wav" || info.container == "aiff") {
        name = upper(info.container);
    } else if (name.empty() && !info.container.empty()) {
        name = upper(info.container);
    }
    if (name.empty()) return {};

    if (name == "DSD" && info.bitrate >= 1) {
        const int channels = info.channels > 0 ? info.channels : 2;
        long multiple =
            std::lround(static_cast<double>(info.bitrate) * 1000.0 / channels / 44100.0);
        // Near values snap to the standard multiple, so 70 shows as 64; a value between the bands,
        // such as 90, is shown unchanged.
        if (multiple >= 48 && multiple <= 80) {
            multiple = 64;
        } else if (multiple >= 96 && multiple <= 160) {
            multiple = 128;
        } else if (multiple >= 192 && multiple <= 320) {
            multiple = 256;
        } else if (multiple >= 384 && multiple <= 640) {
            multiple = 512;
        }
        return "DSD " + std::to_string(multiple);
    }
    if (!info.lossless && info.bitrate > 0) return name + " " + std::to_string(info.bitrate);
    if (info.sampleRate >= 1 && info.bitDepth >= 1) {
        char rate[32];
        // 96000 prints as "96" and 44100 as "44.1".
        if (info.sampleRate % 1000 == 0) {
            std::snprintf(rate, sizeof rate, "%d", info.sampleRate / 1000);
        } else {
            std::snprintf(rate, sizeof rate, "%.1f", info.sampleRate / 1000.0);
        }
        return name + " " + rate + " / " + std::to_string(info.bitDepth);
    }
    return info.lossless ? name : std::string();
}

}  // namespace player
