#pragma once

#include <cstdint>
#include <string>

// The session's pure decisions, kept apart from its threads and members so that they can
// be checked as tables.
namespace player::session_rules {

// Mixer ring length for one output format: the configured length, scaled up above 96 kHz
// and never shorter than five device callbacks (callbackFrames 0 = unknown).
uint64_t mixerBufferMs(uint64_t configuredMs, uint32_t sampleRate, uint32_t callbackFrames);

// The master gain of a volume step (0 is silence; steps beyond 100 play at full level).
float volumeGain(uint8_t volume);
// The volume curve in dB, steps 0 to 100.
float volumeCurveDb(uint8_t step);

// An equaliser band as the user gave it, brought into the range the filters accept.
struct EqBandValue {
    float frequency = 0.0f;
    float gain = 0.0f;
    float q = 1.0f;
    int32_t filterType = 0;
};
EqBandValue normaliseEqBand(EqBandValue band, uint32_t sampleRate);
// The frequency limit of a default band at this rate.
float limitEqFrequency(float frequency, uint32_t sampleRate);
float clampEqPreGainDb(float dB);
float eqPreGainLinear(float dB);  // of the clamped value
int32_t eqBandCountFor(size_t given);
float defaultEqFrequency(size_t slot);
const char* eqFilterName(int32_t type);
int32_t eqFilterType(const std::string& name);
// A number from outside (a peer, a file) as a float: values beyond the float range are held
// at its largest finite value, so the narrowing is always defined.
float outsideFloat(double value);
// Whether the low 8 bits of a number from outside, read as an integer (toward zero), are not
// all 0; defined for every double.
bool outsideLowByteSet(double value);

// Position saves: at most one per throttle period of the monotonic clock (lastMs < 0:
// nothing saved yet).
inline constexpr int64_t kPositionSaveThrottleMs = 15000;
bool positionSaveDue(int64_t nowMs, int64_t lastMs);

// A saved session older than a week is not restored.
inline constexpr int64_t kRestoreMaxAgeS = 604800;
bool restoreFresh(int64_t nowS, int64_t savedAtS);

// The queue URIs of the load operations.
std::string albumUri(const std::string& ratingKey, bool shuffle);
std::string playlistUri(const std::string& ratingKey, bool shuffle);
std::string playlistAtUri(const std::string& ratingKey, const std::string& startKey, bool shuffle);
std::string keyUri(const std::string& key, bool shuffle);
std::string keyAtUri(const std::string& key, const std::string& startKey, bool shuffle);
std::string radioUri(const std::string& artistKey);
std::string albumRadioUri(const std::string& albumKey, const std::string& sectionKey);
std::string trackRadioUri(const std::string& trackKey);
std::string existingQueueUri(const std::string& queueId);

// The error texts queue loading reports to the host.
inline constexpr const char* kErrNoServer = "Could not connect to server";
inline constexpr const char* kErrNoAnyServer = "Could not connect to any Plex server";
inline constexpr const char* kErrLoadQueuePrefix = "Failed to load queue: ";
inline constexpr const char* kErrStartPlayback = "Failed to start playback";
inline constexpr const char* kErrNoEngine = "Audio engine not initialized";

}  // namespace player::session_rules
