// The overlap settings, which the default session's controller holds, and the streaming
// limits, which the preference store holds. Without a default session (only after
// removeSession) the overlap settings do nothing.
#include "engine/facade/brisken_engine.h"
#include "engine/foundation/preferences.h"

namespace player {

// The overlap settings live in the controller's settings record only; the host keeps the
// preference itself.
void BriskenEngine::setLoudnessLeveling(bool on) {
    auto s = sessionForCall();
    if (auto c = s ? s->controller() : nullptr)
        c->editSettings(
            [on](PlaybackController::Config& cfg) { cfg.overlap.loudnessLeveling = on; });
}
void BriskenEngine::setSweetFades(bool on) {
    auto s = sessionForCall();
    if (auto c = s ? s->controller() : nullptr)
        c->editSettings([on](PlaybackController::Config& cfg) { cfg.overlap.sweetFades = on; });
}
void BriskenEngine::setSweetFadeMaxDurationMs(uint32_t ms) {
    const float seconds = static_cast<float>(ms) / 1000.0f;
    auto s = sessionForCall();
    if (auto c = s ? s->controller() : nullptr)
        c->editSettings(
            [seconds](PlaybackController::Config& cfg) { cfg.overlap.sweetFadeMaxSec = seconds; });
}

// Streaming limits are read from the store when the next stream is requested.
void BriskenEngine::setMaxStreamBitrateWiFi(int32_t kbps) {
    if (prefs_) prefs_->set("streaming.maxBitrateWiFi", static_cast<long long>(kbps));
}
void BriskenEngine::setConversionBitrate(int32_t kbps) {
    if (prefs_) prefs_->set("streaming.conversionBitrate", static_cast<long long>(kbps));
}
void BriskenEngine::setDownmixToStereo(bool on) {
    if (prefs_) prefs_->set("streaming.downmixToStereo", on);
}

}  // namespace player
