/*
 * Keeps the pinned device uid and the list of options, and turns device reports into work on the
 * back end. A report enters at onDevicesChanged(), which rebuilds the options, looks up the
 * default's uid and hands both the decision and the back end to handleChangeOnLoop(). There a
 * missing back end is retried, a lost one goes to recoverLost(), and an unpinned one may move to
 * the default. followDefaultIfGone() drops a pin that could not be honoured and sets
 * followingDefaultAfterFallback_, which a later report or pin() clears.
 */
#include "engine/session/output_device_choice.h"

#include "engine/foundation/logger.h"
#include "engine/foundation/pref_output_device_uid.h"
#include "engine/foundation/preferences.h"
#include "engine/session/device_picker_rules.h"
#include "engine/session/session_context.h"
#include "engine/session/session_engine.h"
#include "engine/session/session_output.h"

namespace player {

namespace {
constexpr const char* kTag = "Session";

// Folds each spelling that normalizes to "default" into the empty string, so the rest of the class
// can test for "no pin" with empty(). Other uids come back exactly as given, not in their
// normalized form.
std::string pinnedFormOf(const std::string& uid) {
    return normalizeOutputDeviceUid(uid) == "default" ? std::string() : uid;
}
}  // namespace

OutputDeviceChoice::OutputDeviceChoice(SessionContext& context, SessionEngine* engine,
                                       SessionOutput& output, EnumeratorFactory factory,
                                       const std::string& pinnedUid)
    : context_(context),
      engine_(engine),
      output_(output),
      factory_(std::move(factory)),
      pinned_(pinnedUid) {}

void OutputDeviceChoice::watchDevices() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An enumerator that already exists is left alone, so a repeated call does nothing; an empty
    // factory means there are no device reports.
    if (enumerator_ || !factory_) return;
    enumerator_ = factory_();
    if (!enumerator_) return;
    SessionContext::Alive alive = context_.alive();
    // The alive flag is captured by value, so the callback can test it before it touches `this`,
    // even when a report comes in late.
    enumerator_->setDeviceChangeCallback([this, alive] {
        if (alive->load()) onDevicesChanged();
    });
}

// Only records the choice; the back end and the stored preference are not touched here. An
// explicit choice also ends the state left by an earlier fallback, so the next device report does
// not force a move because of it.
std::string OutputDeviceChoice::pin(const std::string& uid) {
    const std::string form = pinnedFormOf(uid);
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_ = form;
    followingDefaultAfterFallback_ = false;
    return form;
}

std::vector<platform::AudioDevice> OutputDeviceChoice::devices() {
    platform::AudioDeviceEnumerator* enumerator = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!enumerator_ && factory_) enumerator_ = factory_();
        enumerator = enumerator_.get();
    }
    // The listing runs on a raw pointer after the lock is released, so a slow enumeration does not
    // block the other users of mutex_. This relies on enumerator_ not being replaced once it is
    // set.
    return enumerator ? enumerator->getOutputDevices() : std::vector<platform::AudioDevice>{};
}

void OutputDeviceChoice::refreshOptions() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without this test devices() would create an enumerator through factory_ just to fill the
        // list. The lock ends with the block because devices() and pinned() take the same
        // non-recursive mutex.
        if (!enumerator_) return;
    }
    const platform::DevicePickerModel model =
        platform::buildDevicePickerModel(devices(), selection());
    std::vector<Option> options;
    options.reserve(model.uids.size());
    for (size_t i = 0; i < model.uids.size(); ++i)
        options.emplace_back(model.uids[i], model.labels[i]);
    // The list is built before this lock is taken, so options() waits only for the move and sees
    // either the old list or the complete new one.
    std::lock_guard<std::mutex> lock(optionsMutex_);
    options_ = std::move(options);
}

std::vector<OutputDeviceChoice::Option> OutputDeviceChoice::options() const {
    std::lock_guard<std::mutex> lock(optionsMutex_);
    return options_;
}

std::string OutputDeviceChoice::pinned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Normalized again on reading because the constructor stores its uid as passed, without going
    // through pin().
    return pinnedFormOf(pinned_);
}

std::string OutputDeviceChoice::selection() const {
    const std::string pinnedUid = pinned();
    return pinnedUid.empty() ? "default" : pinnedUid;
}

void OutputDeviceChoice::setChangedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    changedCallback_ = std::move(callback);
    if (!enumerator_ && factory_) {
        enumerator_ = factory_();
        if (enumerator_) {
            SessionContext::Alive alive = context_.alive();
            enumerator_->setDeviceChangeCallback([this, alive] {
                if (alive->load()) onDevicesChanged();
            });
        }
    }
}

void OutputDeviceChoice::notifyChanged() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callback is copied and posted outside the lock, so it may call back into this class.
        // A copy already posted still runs if the callback is replaced meanwhile.
        cb = changedCallback_;
    }
    if (cb) context_.postToMain(std::move(cb));
}

// Engine loop (back-end creation and recovery).
bool OutputDeviceChoice::followDefaultIfGone(const std::string& requested) {
    platform::AudioOutputBackend* backend = output_.backend();
    // Nothing was pinned, or the back end opened what was asked for: there is no fallback to
    // adopt.
    if (requested.empty() || !backend || !backend->isUsingFallbackDevice()) return false;
    bool adopted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pin may have changed while the back end was opening its device. Only a pin that
        // still matches the request is dropped: if "A" was requested and "B" has been pinned
        // since, "B" stays and the result is false.
        if (normalizeOutputDeviceUid(pinned_) == requested) {
            pinned_.clear();
            followingDefaultAfterFallback_ = true;
            adopted = true;
        }
    }
    if (!adopted) return false;
    if (Preferences* prefs = engine_ ? engine_->preferences() : nullptr)
        prefs->setOutputDeviceUid("default");
    backend->setRequestedDevice("");
    logWarn(kTag, "Pinned output device became unavailable; now following System Default");
    // Called after mutex_ is released, since it locks it again, and after the pin is cleared, so
    // the rebuilt options show the default as selected.
    refreshOptions();
    return true;
}

// Host's main thread: the list and the log here, the back end on the loop.
void OutputDeviceChoice::onDevicesChanged() {
    refreshOptions();
    std::string defaultUid;
    platform::AudioDeviceEnumerator* enumerator = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        enumerator = enumerator_.get();
    }
    if (enumerator) {
        for (const platform::AudioDevice& d : devices()) {
            // A default without a uid is passed over. If none is found, defaultUid stays empty,
            // which later rules out the move back from a fallback device.
            if (d.isDefault && !d.uid.empty()) {
                logInfo(kTag, "Default device changed: \"%s\" (transport: %s)", d.name.c_str(),
                        transportName(d.transportType));
                defaultUid = d.uid;
                break;
            }
        }
    }
    context_.runOnLoop([this, defaultUid] { handleChangeOnLoop(defaultUid); });
}

void OutputDeviceChoice::handleChangeOnLoop(const std::string& defaultUid) {
    platform::AudioOutputBackend* backend = output_.backend();
    if (!backend) {
        output_.retryOnDeviceChange();
        // The retry may have created a back end, so the pointer is read again before the tests
        // below.
        backend = output_.backend();
    }
    if (backend && backend->isDeviceLost()) {
        recoverLost();  // tells the host itself
        return;
    }
    output_.rateCache().clear();
    const std::string pinnedUid = pinned();
    if (pinnedUid.empty() && backend) {
        bool move = false;
        bool fromFallback = false;
        const std::string current = backend->getDeviceUID();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // True when a pinned device was lost and the output sits on something other than the
            // present default. With the flag set, "A" open and "B" the default, this moves to "B"
            // even in exclusive mode; with the flag clear, exclusive output stays on "A" while "A"
            // is listed.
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
            for (const platform::AudioDevice& d : devices())
                if (d.uid == current) listed = true;
            move = !listed;
        }
        // The flag is cleared only when the switch succeeds, so a failed move is tried again at
        // the next report.
        if (move && backend->setOutputDevice("", nullptr) && fromFallback) {
            std::lock_guard<std::mutex> lock(mutex_);
            followingDefaultAfterFallback_ = false;
        }
    }
    notifyChanged();
}

// Engine loop.
void OutputDeviceChoice::recoverLost() {
    platform::AudioOutputBackend* backend = output_.backend();
    if (!backend || !backend->isDeviceLost()) return;
    // Read before recover(), so followDefaultIfGone() can compare what was wanted at that moment
    // with the pin as it stands afterwards.
    const std::string pinnedUid = pinned();
    logInfo(kTag, "Output device was invalidated; rebuilding audio backend");
    if (backend->recover()) {
        followDefaultIfGone(pinnedUid);
        if (auto mixer = output_.mixer()) {
            const auto& bc = backend->getConfig();
            const AudioFormat f = mixer->getFormat();
            // The recovered device may run at another format than the mixer. With the mixer at
            // 44100 Hz and 2 channels and the device now at 48000 Hz and 2, the rates differ and
            // the pipeline is rebuilt; equal formats keep it.
            if (bc.sampleRate != f.sampleRate || bc.channels != f.channels) {
                logInfo(kTag,
                        "Recovered device format changed (%u Hz/%u ch -> %u Hz/%u ch); "
                        "rebuilding pipeline",
                        f.sampleRate, static_cast<unsigned>(f.channels), bc.sampleRate,
                        static_cast<unsigned>(bc.channels));
                output_.followBackendFormat(bc.sampleRate, bc.channels);
            }
        }
    } else {
        logWarn(kTag, "Audio device recovery failed; will retry on next device change");
    }
    output_.rateCache().clear();
    notifyChanged();
}

}  // namespace player
