#include <chrono>
#include <thread>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/pref_output_device_uid.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"
#include "engine/session/device_picker_rules.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";
constexpr uint32_t kSwitchFadeMs = 50;
constexpr auto kSwitchFadeWait = std::chrono::milliseconds(60);

std::string pinnedFormOf(const std::string& uid) {
    return normalizeOutputDeviceUid(uid) == "default" ? std::string() : uid;
}
}  // namespace

std::vector<platform::AudioDevice> BriskenSession::getOutputDevices() {
    platform::AudioDeviceEnumerator* enumerator = nullptr;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (!deviceEnumerator_ && config_.deviceEnumeratorFactory)
            deviceEnumerator_ = config_.deviceEnumeratorFactory();
        enumerator = deviceEnumerator_.get();
    }
    return enumerator ? enumerator->getOutputDevices() : std::vector<platform::AudioDevice>{};
}

void BriskenSession::refreshDeviceOptions() {
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (!deviceEnumerator_) return;
    }
    const platform::DevicePickerModel model =
        platform::buildDevicePickerModel(getOutputDevices(), getOutputDeviceSelection());
    std::vector<DeviceOption> options;
    options.reserve(model.uids.size());
    for (size_t i = 0; i < model.uids.size(); ++i)
        options.emplace_back(model.uids[i], model.labels[i]);
    std::lock_guard<std::mutex> lock(deviceOptionsMutex_);
    deviceOptions_ = std::move(options);
}

std::vector<BriskenSession::DeviceOption> BriskenSession::deviceOptions() const {
    std::lock_guard<std::mutex> lock(deviceOptionsMutex_);
    return deviceOptions_;
}

std::string BriskenSession::pinnedOutputDeviceUid() const {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return pinnedFormOf(config_.outputDeviceUid);
}

std::string BriskenSession::getOutputDeviceSelection() const {
    const std::string pinned = pinnedOutputDeviceUid();
    return pinned.empty() ? "default" : pinned;
}

void BriskenSession::setDeviceChangedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    deviceChangedCallback_ = std::move(callback);
    if (!deviceEnumerator_ && config_.deviceEnumeratorFactory) {
        deviceEnumerator_ = config_.deviceEnumeratorFactory();
        if (deviceEnumerator_) {
            Alive alive = context_.alive();
            deviceEnumerator_->setDeviceChangeCallback([this, alive] {
                if (alive->load()) onDeviceChanged();
            });
        }
    }
}

void BriskenSession::notifyDeviceChanged() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        cb = deviceChangedCallback_;
    }
    if (cb) postToMain(std::move(cb));
}

bool BriskenSession::setOutputDevice(const std::string& uid, uint32_t sampleRate,
                                     uint8_t bitsPerSample, bool isFloat) {
    const std::string pinned = pinnedFormOf(uid);
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        config_.outputDeviceUid = pinned;
        followingDefaultAfterFallback_ = false;
    }
    bool ok = true;
    const platform::AudioDeviceFormat format{sampleRate, bitsPerSample, isFloat};
    onLoopSync([&] { ok = switchOutputDevice(pinned, sampleRate ? &format : nullptr); });
    return ok;
}

// Engine loop.
bool BriskenSession::switchOutputDevice(const std::string& pinned,
                                        const platform::AudioDeviceFormat* format) {
    platform::AudioOutputBackend* backend = backendPtr();
    if (!backend) return true;  // the next creation opens the pinned device
    auto c = controller();
    auto mixer = mixerStream();
    const auto queue = currentQueue();
    const bool playing = c && c->isPlaying();
    const bool active = c && (c->isPlaying() || c->isPaused());
    const uint32_t positionMs = c ? c->getPositionMs() : 0;
    const bool faded = mixer && active;
    if (faded) {
        mixer->pause(kSwitchFadeMs);
        std::this_thread::sleep_for(kSwitchFadeWait);
    }
    if (format) {
        // An exact device format: the chain is built anew around it.
        if (active) c->stop();
        if (mixer) mixer->stop();
        if (const std::string old = backend->getDeviceUID(); !old.empty())
            output_.rateCache().invalidate(old);
        if (mixer) mixer->outputBackend = nullptr;
        if (!backend->setOutputDevice(pinned, format)) return false;
        backend->setRequestedDevice(pinned);  // what a later recovery reopens
        backend->stop();  // the new real-time mixer is connected while the device is halted
        buildMixerAndController(format->sampleRate, backend->getConfig().channels);
        c.reset();  // the old controller goes now, before anything it queued can run
        mixer.reset();
        dressRealtimeMixer();
        applyDacSettling();
        auto fresh = mixerStream();
        if (fresh) fresh->pause(0);
        if (!backend->start()) logError(kTag, "Failed to start audio backend");
        if (fresh) fresh->outputBackend = backend;
        if (playing && queue) {
            reactivateAudio();
            if (auto nc = controller()) nc->play(queue, positionMs);
        }
        if (fresh) fresh->resume(kSwitchFadeMs);
        return true;
    }
    if (const std::string old = backend->getDeviceUID(); !old.empty())
        output_.rateCache().invalidate(old);
    if (!backend->setOutputDevice(pinned, nullptr)) {
        if (faded) mixer->resume(kSwitchFadeMs);
        return false;
    }
    backend->setRequestedDevice(pinned);
    applyDacSettling();
    if (mixer) {
        const auto& bc = backend->getConfig();
        const AudioFormat f = mixer->getFormat();
        if (bc.sampleRate != f.sampleRate || bc.channels != f.channels)
            reconfigureForBackend(bc.sampleRate, bc.channels);
    }
    if (faded) mixer->resume(kSwitchFadeMs);
    return true;
}

// Engine loop (back-end creation and recovery).
bool BriskenSession::adoptSystemDefaultAfterFallback(const std::string& requested) {
    platform::AudioOutputBackend* backend = backendPtr();
    if (requested.empty() || !backend || !backend->isUsingFallbackDevice()) return false;
    bool adopted = false;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (normalizeOutputDeviceUid(config_.outputDeviceUid) == requested) {
            config_.outputDeviceUid.clear();
            followingDefaultAfterFallback_ = true;
            adopted = true;
        }
    }
    if (!adopted) return false;
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr)
        prefs->setOutputDeviceUid("default");
    backend->setRequestedDevice("");
    logWarn(kTag, "Pinned output device became unavailable; now following System Default");
    refreshDeviceOptions();
    return true;
}

// Host's main thread: the list and the log here, the back end on the loop.
void BriskenSession::onDeviceChanged() {
    refreshDeviceOptions();
    std::string defaultUid;
    platform::AudioDeviceEnumerator* enumerator = nullptr;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        enumerator = deviceEnumerator_.get();
    }
    if (enumerator) {
        for (const platform::AudioDevice& d : getOutputDevices()) {
            if (d.isDefault && !d.uid.empty()) {
                logInfo(kTag, "Default device changed: \"%s\" (transport: %s)", d.name.c_str(),
                        transportName(d.transportType));
                defaultUid = d.uid;
                break;
            }
        }
    }
    runOnLoop([this, defaultUid] { handleDeviceChangeOnLoop(defaultUid); });
}

void BriskenSession::handleDeviceChangeOnLoop(const std::string& defaultUid) {
    platform::AudioOutputBackend* backend = backendPtr();
    if (!backend) {
        output_.retryOnDeviceChange();
        backend = backendPtr();
    }
    if (backend && backend->isDeviceLost()) {
        recoverLostAudioDevice();  // tells the host itself
        return;
    }
    output_.rateCache().clear();
    const std::string pinned = pinnedOutputDeviceUid();
    if (pinned.empty() && backend) {
        bool move = false;
        bool fromFallback = false;
        const std::string current = backend->getDeviceUID();
        {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            fromFallback =
                followingDefaultAfterFallback_ && !defaultUid.empty() && current != defaultUid;
        }
        if (fromFallback) {
            move = true;
        } else if (!output_.exclusiveMode()) {
            move = true;
        } else if (!current.empty()) {
            // Exclusive output stays on the device it holds while that device exists.
            bool listed = false;
            for (const platform::AudioDevice& d : getOutputDevices())
                if (d.uid == current) listed = true;
            move = !listed;
        }
        if (move && backend->setOutputDevice("", nullptr) && fromFallback) {
            std::lock_guard<std::mutex> lock(deviceMutex_);
            followingDefaultAfterFallback_ = false;
        }
    }
    notifyDeviceChanged();
}

// Engine loop.
void BriskenSession::recoverLostAudioDevice() {
    platform::AudioOutputBackend* backend = backendPtr();
    if (!backend || !backend->isDeviceLost()) return;
    const std::string pinned = pinnedOutputDeviceUid();
    logInfo(kTag, "Output device was invalidated; rebuilding audio backend");
    if (backend->recover()) {
        adoptSystemDefaultAfterFallback(pinned);
        if (auto mixer = mixerStream()) {
            const auto& bc = backend->getConfig();
            const AudioFormat f = mixer->getFormat();
            if (bc.sampleRate != f.sampleRate || bc.channels != f.channels) {
                logInfo(kTag,
                        "Recovered device format changed (%u Hz/%u ch -> %u Hz/%u ch); "
                        "rebuilding pipeline",
                        f.sampleRate, static_cast<unsigned>(f.channels), bc.sampleRate,
                        static_cast<unsigned>(bc.channels));
                reconfigureForBackend(bc.sampleRate, bc.channels);
            }
        }
    } else {
        logWarn(kTag, "Audio device recovery failed; will retry on next device change");
    }
    output_.rateCache().clear();
    notifyDeviceChanged();
}

}  // namespace player
