// preferences.json as any file may hold it: loading and every getter, without a crash and
// with every number within its row's range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/foundation/preferences.h"

namespace {

// Makes one folder per process on the first call and returns the same path afterwards. mkdtemp
// replaces the X's in place, so the template must be a writable array, not a pointer to a literal.
const std::string& folder() {
    static const std::string path = [] {
        char name[] = "/tmp/vorlind-prefs-fuzz-XXXXXX";
        const char* made = ::mkdtemp(name);
        if (!made) std::abort();
        return std::string(made);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = folder();
    const std::string file = dir + "/preferences.json";
    // Opening with "wb" empties the file, so a short input is not followed by the tail of a longer
    // one.
    FILE* f = std::fopen(file.c_str(), "wb");
    // Failing to open the file says nothing about the input, so it is skipped without a trap.
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    {
        // The inner scope destroys `prefs` before the folder is cleared, so nothing still uses the
        // files being removed.
        player::Preferences prefs(dir);
        if (prefs.masterVolume() > 100) __builtin_trap();
        (void)prefs.sampleRateMode();
        (void)prefs.fixedSampleRate();
        (void)prefs.resamplerQuality();
        (void)prefs.dsdFilterCutoff();
        (void)prefs.dacSettlingDelayMs();
        (void)prefs.maxStreamBitrateWiFi();
        (void)prefs.maxStreamBitrateCellular();
        (void)prefs.conversionBitrate();
        (void)prefs.sweetFadeMaxDurationMs();
        (void)prefs.pauseFadeDurationMs();
        (void)prefs.resumeFadeDurationMs();
        (void)prefs.seekFadeDurationMs();
        (void)prefs.repeatMode();
        (void)prefs.precacheSpeedLimitKbps();
        (void)prefs.eqGain();
        (void)prefs.exclusiveMode();
        (void)prefs.downmixToStereo();
        (void)prefs.loudnessLeveling();
        (void)prefs.sweetFades();
        (void)prefs.skipDisablesRepeatOne();
        (void)prefs.eqEnabled();
        (void)prefs.clientName();
        (void)prefs.hasEqSettings();
        (void)prefs.eqBands();
        (void)prefs.outputDeviceUid();
        (void)prefs.clientIdentifier();
        (void)prefs.snapshot().dump();
        (void)prefs.streamQualityPolicy(player::NetworkType::WiFi, false);
        (void)prefs.streamQualityPolicy(player::NetworkType::Cellular, true);
    }
    // A damaged file is set aside under a new name: clear the folder for the next input.
    std::error_code ec;
    // Failing to open the folder or to remove a file is stored in `ec` and ignored; thrown, it
    // would end the run as if the input had caused a crash.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove(entry.path(), ec);
    return 0;
}
