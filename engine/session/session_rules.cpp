/*
 * Turns settings, volume steps, equaliser input and saved times into values the session can act
 * on, and builds the URIs its load operations use. Each function works from its arguments and
 * constant tables alone, so calls need no lock and no order. Out-of-range input is mostly bent
 * into range rather than refused: table indexes, gains and band counts are clamped, and unknown
 * filter types or names fall back to peaking.
 */
#include "engine/session/session_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace player::session_rules {

namespace {

// Indexed by volume step, so it needs 101 entries for steps 0 to 100. The spacing is uneven: the
// first step up adds about 2 dB, the last 0.25 dB.
constexpr float kVolumeCurveDb[101] = {
    -62.4f,   -60.417f, -58.505f, -56.664f, -54.89f,  -53.181f, -51.536f, -49.951f, -48.426f,
    -46.959f, -45.546f, -44.186f, -42.878f, -41.62f,  -40.408f, -39.243f, -38.122f, -37.043f,
    -36.005f, -35.006f, -34.045f, -33.119f, -32.228f, -31.369f, -30.541f, -29.744f, -28.975f,
    -28.233f, -27.516f, -26.824f, -26.156f, -25.509f, -24.883f, -24.277f, -23.689f, -23.119f,
    -22.565f, -22.026f, -21.502f, -20.991f, -20.493f, -20.006f, -19.53f,  -19.065f, -18.608f,
    -18.16f,  -17.72f,  -17.287f, -16.86f,  -16.44f,  -16.025f, -15.615f, -15.209f, -14.807f,
    -14.409f, -14.014f, -13.622f, -13.233f, -12.845f, -12.46f,  -12.077f, -11.695f, -11.315f,
    -10.936f, -10.559f, -10.184f, -9.809f,  -9.436f,  -9.065f,  -8.696f,  -8.328f,  -7.962f,
    -7.599f,  -7.238f,  -7.0f,    -6.75f,   -6.5f,    -6.25f,   -6.0f,    -5.666f,  -5.333f,
    -5.0f,    -4.666f,  -4.333f,  -4.0f,    -3.75f,   -3.5f,    -3.25f,   -3.0f,    -2.75f,
    -2.5f,    -2.25f,   -2.0f,    -1.75f,   -1.5f,    -1.25f,   -1.0f,    -0.75f,   -0.5f,
    -0.25f,   0.0f};

constexpr float kDefaultFrequencies[10] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

void appendShuffle(std::string& uri, bool shuffle) {
    if (!shuffle) return;
    uri += uri.find('?') == std::string::npos ? "?" : "&";
    uri += "shuffle=1";
}

// The start key goes in first, so that appendShuffle finds its question mark and joins with an
// ampersand: "playlist:12" with start 34 becomes "playlist:12?startKey=34&shuffle=1", and without
// a start "playlist:12?shuffle=1".
std::string withStart(std::string uri, const std::string& startKey, bool shuffle) {
    if (!startKey.empty()) uri += "?startKey=" + startKey;
    appendShuffle(uri, shuffle);
    return uri;
}

}  // namespace

uint64_t mixerBufferMs(uint64_t configuredMs, uint32_t sampleRate, uint32_t callbackFrames) {
    uint64_t ms = configuredMs;
    if (sampleRate >= 96001) ms = ms * sampleRate / 96000;
    if (sampleRate != 0 && callbackFrames != 0) {
        // Rounds a callback's length up to whole milliseconds: 1024 frames at 48000 Hz last 21.3
        // ms, count as 22 and demand at least 110 ms. The test above also keeps a rate of 0 out of
        // the division.
        const uint64_t perCallback =
            (static_cast<uint64_t>(callbackFrames) * 1000 + sampleRate - 1) / sampleRate;
        ms = std::max(ms, perCallback * 5);
    }
    return ms;
}

float volumeCurveDb(uint8_t step) { return kVolumeCurveDb[std::min<uint8_t>(step, 100)]; }

float volumeGain(uint8_t volume) {
    // The curve's lowest entry, -62.4 dB, is still a non-zero gain, so silence needs its own case.
    // Step 92 is -2 dB, a gain of about 0.79.
    if (volume == 0) return 0.0f;
    return std::pow(10.0f, volumeCurveDb(volume) / 20.0f);
}

float limitEqFrequency(float frequency, uint32_t sampleRate) {
    // One hertz below half the sample rate: 22049 Hz at 44100. At a rate of 0 the limit is
    // negative and the frequency passes unchanged.
    const float limit = static_cast<float>(sampleRate) * 0.5f - 1.0f;
    if (limit > 1.0f && frequency > limit) return limit;
    return frequency;
}

EqBandValue normaliseEqBand(EqBandValue band, uint32_t sampleRate) {
    band.frequency = limitEqFrequency(std::max(band.frequency, 1.0f), sampleRate);
    band.gain = std::min(std::max(band.gain, -24.0f), 24.0f);
    band.q = std::clamp(band.q, 0.1f, 10.0f);
    if (band.filterType != 1 && band.filterType != 2) band.filterType = 0;
    return band;
}

float clampEqPreGainDb(float dB) { return std::clamp(dB, -24.0f, 24.0f); }

float eqPreGainLinear(float dB) {
    const float clamped = clampEqPreGainDb(dB);
    return clamped == 0.0f ? 1.0f : std::pow(10.0f, clamped / 20.0f);
}

int32_t eqBandCountFor(size_t given) {
    return static_cast<int32_t>(std::clamp<size_t>(given, 1, 10));
}

float defaultEqFrequency(size_t slot) { return kDefaultFrequencies[std::min<size_t>(slot, 9)]; }

const char* eqFilterName(int32_t type) {
    if (type == 2) return "highshelf";
    if (type == 1) return "lowshelf";
    return "peaking";
}

int32_t eqFilterType(const std::string& name) {
    if (name == "lowshelf") return 1;
    if (name == "highshelf") return 2;
    return 0;
}

float outsideFloat(double value) {
    // Comparisons with NaN are false, so the clamp below could not bound it; infinities do end at
    // the largest finite float.
    if (std::isnan(value)) return 0.0f;
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -kMax, kMax));
}

bool outsideLowByteSet(double value) {
    // From 2^63 on every double is a multiple of 2^11, so its low 8 bits are 0 (NaN: none).
    if (!(std::fabs(value) < 9223372036854775808.0)) return false;
    // The cast drops the fraction first: 256.9 becomes 256 and gives false, 257 gives true, and so
    // does -1, whose low bits are all set.
    return (static_cast<int64_t>(value) & 0xff) != 0;
}

bool positionSaveDue(int64_t nowMs, int64_t lastMs) {
    return lastMs < 0 || nowMs - lastMs >= kPositionSaveThrottleMs;
}

// A save exactly 604800 s old is still fresh, and so is one dated later than now, whose age is
// negative.
bool restoreFresh(int64_t nowS, int64_t savedAtS) { return nowS - savedAtS <= kRestoreMaxAgeS; }

std::string albumUri(const std::string& ratingKey, bool shuffle) {
    return shuffle ? ratingKey + "?shuffle=1" : ratingKey;
}
std::string playlistUri(const std::string& ratingKey, bool shuffle) {
    return "playlist:" + ratingKey + (shuffle ? "?shuffle=1" : "");
}
std::string playlistAtUri(const std::string& ratingKey, const std::string& startKey, bool shuffle) {
    return withStart("playlist:" + ratingKey, startKey, shuffle);
}
std::string keyUri(const std::string& key, bool shuffle) {
    return "key:" + key + (shuffle ? "&shuffle=1" : "");
}
std::string keyAtUri(const std::string& key, const std::string& startKey, bool shuffle) {
    return withStart("key:" + key, startKey, shuffle);
}
std::string radioUri(const std::string& artistKey) { return "radio:" + artistKey; }
// The section leads in the URI although it is the second parameter: album 12 in section 3 gives
// "albumradio:3/12".
std::string albumRadioUri(const std::string& albumKey, const std::string& sectionKey) {
    return "albumradio:" + sectionKey + "/" + albumKey;
}
std::string trackRadioUri(const std::string& trackKey) { return "trackradio:" + trackKey; }
std::string existingQueueUri(const std::string& queueId) { return "queue:" + queueId; }

}  // namespace player::session_rules
