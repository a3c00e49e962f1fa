#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/output/audio_device_enumerator.h"

namespace player {

class SessionContext;
class SessionEngine;
class SessionOutput;

// Which output device the session plays on: the device the user pinned (none: the system
// default), the list of devices and the options the companion offers, the host's callback
// when the devices change, and what a change does to the back end: it follows the system
// default unless it holds a pinned device or an exclusive one that is still there, a pinned
// device that went away gives way to the system default (and the preference says so), and a
// device the back end lost is recovered.
//
// Threads: the queries and the setters from any thread; a change arrives on the
// enumerator's thread and its work on the back end is handed to the engine loop; the
// recovery and the fallback run on the loop. `mutex_` guards the pinned uid, the fallback
// flag, the enumerator pointer and the callback; `optionsMutex_` the options. Neither is
// held across a call out.
class OutputDeviceChoice {
public:
    using Option = std::pair<std::string, std::string>;  // uid, label
    using EnumeratorFactory = std::function<std::unique_ptr<platform::AudioDeviceEnumerator>()>;

    OutputDeviceChoice(SessionContext& context, SessionEngine* engine, SessionOutput& output,
                       EnumeratorFactory factory, const std::string& pinnedUid);
    OutputDeviceChoice(const OutputDeviceChoice&) = delete;
    OutputDeviceChoice& operator=(const OutputDeviceChoice&) = delete;

    // Makes the enumerator (when there is none) and has it report device changes.
    void watchDevices();
    std::vector<platform::AudioDevice> devices();
    void refreshOptions();
    std::vector<Option> options() const;
    std::string pinned() const;     // "" = the system default
    std::string selection() const;  // the pinned uid, or "default"
    // Pins `uid` ("default" or "": the system default); answers the pinned form.
    std::string pin(const std::string& uid);
    void setChangedCallback(std::function<void()> callback);
    // The host's callback, on its main thread.
    void notifyChanged();

    // Loop thread: the back end opened another device than the pinned one, which is gone:
    // the system default is followed from now on (true when that happened).
    bool followDefaultIfGone(const std::string& requested);
    // The enumerator's report (its thread).
    void onDevicesChanged();
    // Loop thread: the back end lost its device.
    void recoverLost();

private:
    void handleChangeOnLoop(const std::string& defaultUid);

    SessionContext& context_;
    SessionEngine* const engine_;
    SessionOutput& output_;
    const EnumeratorFactory factory_;
    mutable std::mutex mutex_;
    std::string pinned_;
    bool followingDefaultAfterFallback_ = false;
    std::unique_ptr<platform::AudioDeviceEnumerator> enumerator_;
    std::function<void()> changedCallback_;
    mutable std::mutex optionsMutex_;
    std::vector<Option> options_;
};

}  // namespace player
