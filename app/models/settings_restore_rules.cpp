/*
 * Turns the user's saved settings into a plan of engine calls in two steps that share no state.
 * readStoredSettings copies the raw values out of the user defaults without judging them;
 * planRestore then checks ranges, converts units and decides which calls are made. The second step
 * reads only the struct, so it can run without user defaults or an engine.
 */
#include "app/models/settings_restore_rules.h"

#include <cmath>
#include <limits>

#include "app/models/settings_keys.h"
#include "app/seam/user_defaults.h"

namespace vorlind::settings_restore_rules {
namespace {

// Both limits are signed 64-bit, so the range tests below compare like with like and a negative
// stored value stays negative.
constexpr int64_t kU8Max = std::numeric_limits<uint8_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The range is tested before the cast because the cast would wrap: 300 would come out as 44.
// Absent, negative and too large all give none.
std::optional<uint8_t> asU8(const std::optional<int64_t>& v) {
    if (!v || *v < 0 || *v > kU8Max) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

// Same rule for 32 bits, where 4294967296 would otherwise wrap to 0.
std::optional<uint32_t> asU32(const std::optional<int64_t>& v) {
    if (!v || *v < 0 || *v > kU32Max) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

}  // namespace

StoredSettings readStoredSettings(const UserDefaults& d) {
    namespace k = settings_keys;
    StoredSettings s;
    s.sampleRateMode = d.getInt(k::kSampleRateMode);
    s.fixedSampleRate = d.getInt(k::kFixedSampleRate);
    s.resamplerQuality = d.getInt(k::kResamplerQuality);
    s.dsdFilterCutoff = d.getInt(k::kDsdFilterCutoff);
    s.playerName = d.getString(k::kPlayerName);
    s.loudnessLeveling = d.getBool(k::kLoudnessLeveling);
    s.exclusiveMode = d.getBool(k::kExclusiveMode);
    s.sweetFades = d.getBool(k::kSweetFades);
    s.sweetFadeMaxSec = d.getDouble(k::kSweetFadeMaxSec);
    s.pauseFadeMs = d.getInt(k::kPauseFadeMs);
    s.resumeFadeMs = d.getInt(k::kResumeFadeMs);
    s.seekFadeMs = d.getInt(k::kSeekFadeMs);
    s.dacSettlingDelayMs = d.getInt(k::kDacSettlingDelayMs);
    s.ovraBufferMs = d.getInt(k::kOvraBufferMs);
    return s;
}

RestorePlan planRestore(const StoredSettings& s) {
    RestorePlan p;
    // Absent reads as 0 here, and 0 for both means "nothing chosen".
    const int64_t mode = s.sampleRateMode.value_or(0);
    const int64_t rate = s.fixedSampleRate.value_or(0);
    // Mode and rate go out as one call, so one value out of range drops both. Mode 0 with rate
    // 48000 gives {0, 48000}, and mode 1 without a rate gives {1, 44100}.
    if ((mode != 0 || rate != 0) && mode >= 0 && mode <= kU8Max && rate >= 0 && rate <= kU32Max)
        p.sampleRateMode = {static_cast<uint8_t>(mode),
                            rate == 0 ? 44100u : static_cast<uint32_t>(rate)};
    // A stored 0 counts as absent here, unlike the filter cutoff below, where 0 is passed on.
    if (auto q = asU8(s.resamplerQuality.value_or(0)); q && *q != 0) p.resamplerQuality = q;
    p.dsdFilterCutoff = asU8(s.dsdFilterCutoff);
    // An empty saved name is handled like a missing one, so either playerName or adoptEngineName
    // is set, never both.
    if (s.playerName && !s.playerName->empty())
        p.playerName = s.playerName;
    else
        p.adoptEngineName = true;
    // A stored false still makes a call; only an absent flag makes none.
    p.loudnessLeveling = s.loudnessLeveling;
    p.exclusiveMode = s.exclusiveMode;
    p.sweetFades = s.sweetFades;
    if (s.sweetFadeMaxSec) {
        const double ms = *s.sweetFadeMaxSec * 1000.0;
        // Converting a double outside the target's range is undefined, so the bounds admit just
        // what truncates into 32 bits. 2.5 s gives 2500, -0.0005 s gives 0, and NaN or infinity is
        // skipped.
        if (std::isfinite(ms) && ms > -1.0 && ms < 4294967296.0)
            p.sweetFadeMaxMs = static_cast<uint32_t>(ms < 0.0 ? 0.0 : ms);
    }
    // A stored 0 is in range and is sent as 0.
    p.pauseFadeMs = asU32(s.pauseFadeMs);
    p.resumeFadeMs = asU32(s.resumeFadeMs);
    p.seekFadeMs = asU32(s.seekFadeMs);
    p.dacSettlingDelayMs = asU32(s.dacSettlingDelayMs);
    // The engine takes the receiver's buffer as a signed 32-bit number.
    if (auto ms = asU32(s.ovraBufferMs); ms && *ms <= static_cast<uint32_t>(INT32_MAX))
        p.ovraBufferMs = static_cast<int32_t>(*ms);
    return p;
}

}  // namespace vorlind::settings_restore_rules
