/*
 * Applies setting changes while the session runs. The setters pass a value to the live controller,
 * the stored output format or the preferences, as the setting needs, and do without a missing
 * controller or store. applyPrefLive, which the companion calls when a preference changes, picks
 * the setter by key and JSON type. Repeat mode goes round through the controller: applyRepeatMode
 * asks for the change, and onRepeatModeChanged then reports and stores it.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/companion/plex_companion.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"

namespace player {

namespace {

// Null when either the engine or its store is missing, so callers need a single test.
Preferences* prefsOf(SessionEngine* engine) { return engine ? engine->preferences() : nullptr; }

}  // namespace

// The value goes to output_ first, so it is kept even when there is no controller to edit.
void BriskenSession::setResamplerQuality(uint8_t quality) {
    output_.storeResamplerQuality(quality);
    if (auto c = controller())
        c->editSettings([quality](PlaybackController::Config& s) { s.resamplerQuality = quality; });
}

void BriskenSession::setDsdFilterCutoff(uint8_t cutoff) {
    output_.storeDsdFilterCutoff(cutoff);
    if (auto c = controller())
        c->editSettings([cutoff](PlaybackController::Config& s) { s.dsdFilter = cutoff; });
}

// The three fade setters change the live transport only; nothing is written to the preferences
// here.
void BriskenSession::setSeekFadeDurationMs(uint32_t ms) {
    if (auto c = controller()) c->transportSettings().setSeekFadeMs(ms);
}
void BriskenSession::setPauseFadeDurationMs(uint32_t ms) {
    if (auto c = controller()) c->transportSettings().setPauseFadeMs(ms);
}
void BriskenSession::setResumeFadeDurationMs(uint32_t ms) {
    if (auto c = controller()) c->transportSettings().setResumeFadeMs(ms);
}

// The running cache takes the new limit at once, and the preference keeps it.
void BriskenSession::setCacheMaxSizeBytes(uint64_t bytes) {
    if (auto c = controller()) c->precache().setCacheMaxSizeBytes(bytes);
    if (auto* p = prefsOf(engine_)) p->set("cache.maxSizeBytes", static_cast<long long>(bytes));
}

// Only the preference is written here, with no call to the controller; the same holds for the
// speed limit below.
void BriskenSession::setPrecacheCount(uint32_t count) {
    if (auto* p = prefsOf(engine_)) p->set("cache.precacheCount", static_cast<long long>(count));
}

void BriskenSession::setPrecacheSpeedLimitKbps(uint32_t kbps) {
    if (auto* p = prefsOf(engine_))
        p->set("cache.precacheSpeedLimitKbps", static_cast<long long>(kbps));
}

void BriskenSession::setSkipDisablesRepeatOne(bool on) {
    if (auto c = controller()) c->transportSettings().setSkipDisablesRepeatOne(on);
    if (auto* p = prefsOf(engine_)) p->set("player.skipDisablesRepeatOne", on);
}

void BriskenSession::setRepeatMode(uint8_t mode) { applyRepeatMode(mode); }

// Asking for the mode already set ends here, which stops a change from echoing between the
// companion and the controller. Nothing is stored at this point, as that is left to
// onRepeatModeChanged.
void BriskenSession::applyRepeatMode(uint8_t mode) {
    auto c = controller();
    if (!c || c->getRepeatMode() == mode) return;
    // The controller resets the crossover for repeat-one, sets the queue's looping,
    // reconciles a playing pipeline and tells its observers (this session among them).
    c->transport().setRepeatMode(mode);
}

// Reached through the controller's observers, so a change is stored and reported whoever asked for
// it.
void BriskenSession::onRepeatModeChanged(unsigned char mode) {
    if (!context_.isAlive()) return;
    if (companion_) companion_->setReportedRepeat(mode);
    if (auto* p = prefsOf(engine_)) p->set("player.repeatMode", static_cast<int>(mode));
}

PlaybackController::DiskCacheStats BriskenSession::getDiskCacheStats() const {
    auto c = controller();
    return c ? c->precache().getDiskCacheStats() : PlaybackController::DiskCacheStats{};
}

// A known key with a value of the wrong JSON type matches no branch and changes nothing; a string
// for audio.sampleRate is ignored, for example.
void BriskenSession::applyPrefLive(const std::string& key, const nlohmann::json& value) {
    const bool number = value.is_number();
    auto c = controller();
    // The event is posted only while sound is running; when paused or stopped the edited settings
    // are left in place without it.
    const auto reconfigureIfPlaying = [&] {
        if (c && c->isPlaying() && !c->isPaused())
            c->postEvent(PlaybackController::EventType::ReconfigureAudio, {});
    };
    if (key == "audio.masterVolume" && number) {
        setMasterVolume(static_cast<uint8_t>(value.get<int>()));
    } else if (key == "audio.sampleRate" && number) {
        const auto v = value.get<uint32_t>();
        // Zero stands for no fixed rate. 48000 becomes setSampleRateMode(0, 48000), which may also
        // rebuild an idle output; 0 stores mode 1 and, having no rate to rebuild for, just edits
        // the controller and reconfigures a playing pipeline.
        if (v != 0) {
            setSampleRateMode(0, v);
        } else {
            output_.storeSampleRateMode(1, 0);
            if (c) {
                c->editSettings([](PlaybackController::Config& s) { s.sampleRateMode = 1; });
                reconfigureIfPlaying();
            }
        }
    } else if (key == "audio.channels" && number) {
        const auto v = static_cast<uint8_t>(value.get<int>());
        // Same rule as the sample rate: 2 fixes two channels through mode 0, while 0 selects mode
        // 1.
        if (v != 0) {
            setChannelMode(0, v);
        } else {
            output_.storeChannelMode(1, 0);
            if (c) {
                c->editSettings([](PlaybackController::Config& s) { s.channelMode = 1; });
                reconfigureIfPlaying();
            }
        }
    } else if (key == "audio.dsdFilterCutoff" && number) {
        setDsdFilterCutoff(static_cast<uint8_t>(value.get<int>()));
    } else if (key == "audio.resamplerQuality" && number) {
        setResamplerQuality(static_cast<uint8_t>(value.get<int>()));
    } else if (key == "player.sweetFades" && value.is_boolean()) {
        const bool on = value.get<bool>();
        if (c) c->editSettings([on](PlaybackController::Config& s) { s.overlap.sweetFades = on; });
    } else if (key == "player.sweetFadeMaxDuration" && number) {
        // The preference is in milliseconds and the controller's setting in seconds, so 2500
        // becomes 2.5.
        const float s = static_cast<float>(value.get<double>() / 1000.0);
        if (c)
            c->editSettings(
                [s](PlaybackController::Config& cfg) { cfg.overlap.sweetFadeMaxSec = s; });
    } else if (key == "player.seekFadeDuration" && number) {
        setSeekFadeDurationMs(value.get<uint32_t>());
    } else if (key == "player.pauseFadeDuration" && number) {
        setPauseFadeDurationMs(value.get<uint32_t>());
    } else if (key == "player.resumeFadeDuration" && number) {
        setResumeFadeDurationMs(value.get<uint32_t>());
    } else if (key == "player.loudnessLeveling" && value.is_boolean()) {
        const bool on = value.get<bool>();
        if (c)
            c->editSettings(
                [on](PlaybackController::Config& s) { s.overlap.loudnessLeveling = on; });
    } else if (key == "cache.maxSizeBytes" && number) {
        setCacheMaxSizeBytes(value.get<uint64_t>());
    } else if (key == "audio.idleReleaseMs" && number) {
        const auto ms = value.get<uint32_t>();
        // The value is captured by copy because the task may run after this call has returned.
        runOnLoop([this, ms] { output_.setIdleReleaseMs(ms); });
    } else if (key == "audio.outputDeviceUid" && value.is_string()) {
        // A sample rate of 0 makes setOutputDevice ask for a plain device swap instead of a swap
        // at a given format.
        setOutputDevice(value.get<std::string>(), 0, 32, true);
    } else if (key == "network.ovraBufferMs" && number) {
        // The host's thread changes the live buffer, as the host's own setter does.
        // Held to a span an int holds; updateOvraBufferMs brings it into the live range.
        const int ms = static_cast<int>(std::clamp(value.get<double>(), 0.0, 1e6));
        // The session may end before the host's thread gets to this, so the flag is tested there
        // and not here.
        postToMain([this, alive = context_.alive(), ms] {
            if (alive->load()) updateOvraBufferMs(ms);
        });
    }
    // companion.clientName and unknown keys: nothing.
}

}  // namespace player
