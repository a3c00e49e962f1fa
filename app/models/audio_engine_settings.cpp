// The engine model's settings pushes: each setter logs, applies its value to the running
// engine and, for some settings, keeps it in the user defaults for the next start.

#include <climits>
#include <string>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/audio_engine.h"
#include "app/models/settings_keys.h"
#include "app/seam/user_defaults.h"

namespace vorlind {
namespace {

// Log lines that use this wrap their first part in std::string, because two plain C strings cannot
// be joined with +.
const char* flag(bool on) { return on ? "true" : "false"; }

}  // namespace

namespace k = settings_keys;

// The return leaves the setter that uses the macro, not just the loop: without an engine, whatever
// the setter does after this line is skipped, including its write to the user defaults. It
// therefore fits only functions that return void. The do/while makes it one statement that takes
// its own semicolon, and the commas inside the inner call do not split the argument, since they
// sit within its parentheses.
#define VORLIND_ENGINE_CALL(call) \
    do {                          \
        if (!handle) return;      \
        handle->api().call;       \
    } while (false)
// Dereferences the handle, so it belongs inside VORLIND_ENGINE_CALL, where the null check has
// already run.
#define VORLIND_RAW handle->raw()

// Mode 0 is the fixed rate. The engine gets the mode and the rate together, even a rate of 0; the
// defaults treat them separately.
void AudioEngine::setSampleRateMode(uint8_t mode, uint32_t fixedRate) {
    log(1, std::string("setSampleRateMode: ") + (mode == 0 ? "fixed" : "matchSource") +
               " rate=" + std::to_string(fixedRate));
    VORLIND_ENGINE_CALL(setSampleRateMode(VORLIND_RAW, mode, fixedRate));
    if (!config_.defaults) return;
    config_.defaults->setInt(k::kSampleRateMode, mode);
    // A zero rate leaves the stored one alone: after (0, 96000) and then (1, 0), the defaults hold
    // mode 1 and still 96000, ready for a return to the fixed mode.
    if (fixedRate != 0) config_.defaults->setInt(k::kFixedSampleRate, fixedRate);
}

// The 8-bit quality is promoted to int by std::to_string, so the log shows a number and not a
// character.
void AudioEngine::setResamplerQuality(uint8_t quality) {
    log(1, "setResamplerQuality: " + std::to_string(quality));
    VORLIND_ENGINE_CALL(setResamplerQuality(VORLIND_RAW, quality));
    if (config_.defaults) config_.defaults->setInt(k::kResamplerQuality, quality);
}

void AudioEngine::setCacheMaxSizeBytes(uint64_t bytes) {
    log(1, "setCacheMaxSizeBytes: " + std::to_string(bytes));
    VORLIND_ENGINE_CALL(setCacheMaxSizeBytes(VORLIND_RAW, bytes));
    // Stored through setUnsigned, since the size is a full 64-bit unsigned number.
    if (config_.defaults) config_.defaults->setUnsigned(k::kCacheMaxSizeBytes, bytes);
}

void AudioEngine::setDsdFilterCutoff(uint8_t cutoff) {
    log(1, "setDsdFilterCutoff: " + std::to_string(cutoff));
    VORLIND_ENGINE_CALL(setDsdFilterCutoff(VORLIND_RAW, cutoff));
    if (config_.defaults) config_.defaults->setInt(k::kDsdFilterCutoff, cutoff);
}

void AudioEngine::setChannelMode(uint8_t mode, uint8_t fixedChannels) {
    log(1,
        "setChannelMode: mode=" + std::to_string(mode) + " fixed=" + std::to_string(fixedChannels));
    VORLIND_ENGINE_CALL(setChannelMode(VORLIND_RAW, mode, fixedChannels));
    if (!config_.defaults) return;
    config_.defaults->setInt(k::kChannelMode, mode);
    // Stricter than the sample rate: the count is stored only along with mode 0. A call with (1,
    // 2) stores mode 1 and keeps the earlier count, while (0, 6) stores both.
    if (mode == 0 && fixedChannels != 0) config_.defaults->setInt(k::kFixedChannels, fixedChannels);
}

void AudioEngine::setPlayerName(const std::string& name) {
    log(1, "setPlayerName: " + name);
    // The pointer from c_str() belongs to name, which the caller keeps alive for the length of
    // this call.
    VORLIND_ENGINE_CALL(setPlayerName(VORLIND_RAW, name.c_str()));
    if (config_.defaults) config_.defaults->setString(k::kPlayerName, name);
}

// Goes to the engine alone and is not written to the defaults here, so without an engine the call
// leaves nothing but its log line.
void AudioEngine::setLoudnessLeveling(bool on) {
    log(1, std::string("setLoudnessLeveling: ") + flag(on));
    VORLIND_ENGINE_CALL(setLoudnessLeveling(VORLIND_RAW, on));
}

// Kept even without an engine: the flat interface reads the choice when it opens a device.
void AudioEngine::setExclusiveMode(bool on) {
    log(1, std::string("setExclusiveMode: ") + flag(on));
    // Has to stay ahead of the engine call, whose macro returns at once when there is no handle;
    // below it, a choice made without an engine would be lost.
    if (config_.defaults) config_.defaults->setBool(k::kExclusiveMode, on);
    VORLIND_ENGINE_CALL(setExclusiveMode(VORLIND_RAW, on));
}

void AudioEngine::setSweetFades(bool on) {
    log(1, std::string("setSweetFades: ") + flag(on));
    VORLIND_ENGINE_CALL(setSweetFades(VORLIND_RAW, on));
}

void AudioEngine::setPrecacheCount(uint32_t count) {
    log(1, "setPrecacheCount: " + std::to_string(count));
    VORLIND_ENGINE_CALL(setPrecacheCount(VORLIND_RAW, count));
}

void AudioEngine::setPrecacheSpeedLimitKbps(uint32_t kbps) {
    log(1, "setPrecacheSpeedLimitKbps: " + std::to_string(kbps));
    VORLIND_ENGINE_CALL(setPrecacheSpeedLimitKbps(VORLIND_RAW, kbps));
}

// The rate is signed and passed on unchanged, so a negative number reaches the engine as given.
// setConversionBitrate() does the same.
void AudioEngine::setMaxStreamBitrateWiFi(int32_t kbps) {
    log(1, "setMaxStreamBitrateWiFi: " + std::to_string(kbps));
    VORLIND_ENGINE_CALL(setMaxStreamBitrateWifi(VORLIND_RAW, kbps));
}

void AudioEngine::setConversionBitrate(int32_t kbps) {
    log(1, "setConversionBitrate: " + std::to_string(kbps));
    VORLIND_ENGINE_CALL(setConversionBitrate(VORLIND_RAW, kbps));
}

void AudioEngine::setDownmixToStereo(bool on) {
    log(1, std::string("setDownmixToStereo: ") + flag(on));
    VORLIND_ENGINE_CALL(setDownmixToStereo(VORLIND_RAW, on));
}

// The engine takes the receiver's buffer as a signed 32-bit number: a larger one would turn
// negative, so it is held at the largest the engine takes.
void AudioEngine::setOvraBufferMs(uint32_t ms) {
    log(1, "setOvraBufferMs: " + std::to_string(ms));
    // The comparison is made on unsigned numbers, before the cast. For example 3000000000 gives
    // 2147483647, where a plain cast would give -1294967296; 200 passes through as 200.
    const int32_t value =
        ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms);
    VORLIND_ENGINE_CALL(setOvraBufferMs(VORLIND_RAW, value));
}

// Applied without a log line and without being stored, like the four fade setters that follow.
void AudioEngine::setDacSettlingDelayMs(uint32_t ms) {
    VORLIND_ENGINE_CALL(setDacSettlingDelayMs(VORLIND_RAW, ms));
}

void AudioEngine::setSweetFadeMaxMs(uint32_t ms) {
    VORLIND_ENGINE_CALL(setSweetFadeMaxMs(VORLIND_RAW, ms));
}

void AudioEngine::setPauseFadeMs(uint32_t ms) {
    VORLIND_ENGINE_CALL(setPauseFadeMs(VORLIND_RAW, ms));
}

void AudioEngine::setResumeFadeMs(uint32_t ms) {
    VORLIND_ENGINE_CALL(setResumeFadeMs(VORLIND_RAW, ms));
}

void AudioEngine::setSeekFadeMs(uint32_t ms) {
    VORLIND_ENGINE_CALL(setSeekFadeMs(VORLIND_RAW, ms));
}

// Checks the handle itself, because the macro's bare return does not fit a function with a result.
// Without an engine the snapshot keeps its zero defaults.
DiskCacheStatsSnapshot AudioEngine::diskCacheStatsSnapshot() {
    DiskCacheStatsSnapshot s;
    if (handle)
        handle->api().getCacheStatsSummary(handle->raw(), &s.totalBytes, &s.limitBytes,
                                           &s.fileCount);
    return s;
}

#undef VORLIND_ENGINE_CALL
#undef VORLIND_RAW

}  // namespace vorlind
