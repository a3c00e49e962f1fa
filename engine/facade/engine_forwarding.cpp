// Settings with engine behaviour of their own: the engine keeps them and tells the default
// session, when there is one.
#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/facade/brisken_engine.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/preferences.h"

namespace player {

namespace {
// Used in place of a requested 0, so the stored buffer length is never zero: 0 becomes 50, while
// 20 stays 20.
constexpr uint32_t kFallbackAudioBufferMs = 50;
constexpr int32_t kDefaultConversionBitrate = 128;
}  // namespace

void BriskenEngine::setClientName(const std::string& name) {
    {
        // Held for the assignment only. The preference store and the companion are called after it
        // is released.
        std::lock_guard<std::mutex> lock(identityMutex_);
        config_.clientName = name;
    }
    if (prefs_) prefs_->set("companion.clientName", name);
    if (auto s = sessionForCall())
        if (auto c = s->companion()) c->setClientName(name);
}

std::string BriskenEngine::getClientName() const {
    // The name is copied out under the lock, because setClientName may be replacing the string on
    // another thread.
    std::lock_guard<std::mutex> lock(identityMutex_);
    return config_.clientName;
}

void BriskenEngine::setAudioBufferMs(uint32_t ms) {
    audioBufferMs_ = ms ? ms : kFallbackAudioBufferMs;
    // Follows the assignment, so the rebuild can pick up the new length.
    if (auto s = sessionForCall()) s->rebuildAudioBackend();
}

int32_t BriskenEngine::getMaxStreamBitrateWiFi() const {
    return prefs_ ? prefs_->maxStreamBitrateWiFi() : 0;
}

int32_t BriskenEngine::getConversionBitrate() const {
    return prefs_ ? prefs_->conversionBitrate() : kDefaultConversionBitrate;
}

bool BriskenEngine::getDownmixToStereo() const { return prefs_ ? prefs_->downmixToStereo() : true; }

void BriskenEngine::notifyNetworkMonitor() {
    if (!networkMonitor_ || !config_.loop) return;
    auto token = gate_.token();
    // The posted task may run after the engine has begun to go away. It enters the gate before
    // touching any member, then tests the monitor again.
    config_.loop->post([this, token] {
        if (auto pass = token.enter())
            if (networkMonitor_) networkMonitor_->notifySocketsInvalidated();
    });
}

}  // namespace player
