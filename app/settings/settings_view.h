#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/output_device.h"
#include "app/seam/signal.h"
#include "app/settings/option_screen.h"
#include "app/settings/settings_navigation.h"
#include "app/settings/settings_rows.h"

namespace vorlind {

class AudioEngine;
class DelayedWork;
class HubCache;
class MainThread;
class UserDefaults;

// The settings window's content as a model: the stored settings it edits (each a user
// default, written first; then the running engine is told), its transient state, the
// navigation stack with the option screen on top, and the root list of sections and rows.
// A toolkit layer renders rootSettingsView() or currentScreen() and calls the operations
// below from its controls; `changed` tells it to render again.
//
// How each control reaches the engine: on/off rows at once after storing, sliders once when
// the drag ends, the cache stepper on each change of the stored size, the player name when
// the field commits, option screens when an option is chosen (through SettingsEngine), the
// four fade lengths through the flat interface with the engine model's handle (skipped
// without one). Store-only settings tell nobody.
//
// The engine model is held weakly: the window may outlive it (a closed window the shell
// still keeps, sign-out), and then changes are only stored.
//
// Threads: main thread only. Settings written by another thread announce themselves on the
// main thread (posted).
class SettingsView final : public std::enable_shared_from_this<SettingsView> {
public:
    // Runs `task` on the main thread `delay` from now.
    using Schedule =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    using LogProgress = std::function<void(double fraction)>;
    using LogCompletion = std::function<void(bool success, const std::string& message)>;
    using LogUpload = std::function<void(LogProgress, LogCompletion)>;

    struct Config {
        std::weak_ptr<AudioEngine> engine;
        std::shared_ptr<UserDefaults> defaults;  // null: the engine model's
        std::shared_ptr<MainThread> mainThread;  // null: the engine model's
        HubCache* hubCache = nullptr;            // null: the engine model's, else the shared one
        std::function<void()> onSignOut;
        // The About card's texts; none shows "1.0" and "1".
        std::optional<std::string> version;
        std::optional<std::string> build;
        // How the success message's 3-second wait is kept; null: a timer thread of the view
        // that hands the task to the main thread.
        Schedule schedule;
        // The debug-log upload; null: the engine model's (callbacks on the main thread).
        LogUpload sendLogs;
    };

    static constexpr std::chrono::milliseconds kSentMessageTime{3000};

    static std::shared_ptr<SettingsView> make(Config config);
    ~SettingsView();
    SettingsView(const SettingsView&) = delete;
    SettingsView& operator=(const SettingsView&) = delete;

    // What is shown changed: a stored setting of the window, transient state, navigation.
    Signal<> changed;

    // The window appeared: copies the engine model's output devices and selected device and
    // follows each later value. Calling it again changes nothing.
    void onAppear();

    // ---- Navigation ----
    const std::vector<SettingsDestination>& navStack() const { return nav_.items(); }
    void push(SettingsDestination destination);
    // Removes the top screen; nothing with an empty stack.
    void pop();
    // The pop action handed to the screens (held weakly: it does nothing once the view is
    // gone).
    SettingsPopAction settingsPop();
    // A fresh screen of `destination` over this window's engine and settings.
    OptionScreen destinationView(SettingsDestination destination);
    // The screen on top of the stack; null while the root list shows.
    OptionScreen* currentScreen() { return screen_.get(); }

    // ---- The root list ----
    std::vector<SettingsSection> rootSettingsView() const;

    void flip(SettingsToggle toggle);
    // The slider moved (stored at once, on the slider's grid); endSlide: the user let go,
    // and the engine is told the value stored then.
    void slide(SettingsSlider slider, double value);
    void endSlide(SettingsSlider slider);
    double sliderValue(SettingsSlider slider) const;
    // Typing stores the name; Return commits it to the engine.
    void editPlayerName(const std::string& name);
    void commitPlayerName();
    // One step of the cache-size stepper (+1 up, -1 down).
    void stepCacheSize(int direction);
    uint64_t cacheMaxGB() const;
    void selectOutputDevice(const std::string& uid);

    // ---- Actions ----
    void sendDebugLogs();
    void clearCaches();
    void signOut();
    std::string versionString() const;
    std::string buildString() const;

    // ---- Transient state ----
    const std::vector<OutputDevice>& outputDevices() const { return outputDevices_; }
    const std::string& selectedDeviceUID() const { return selectedDeviceUID_; }
    const std::optional<std::string>& cacheMessage() const { return cacheMessage_; }
    bool isSendingLogs() const { return isSendingLogs_; }
    double logSendProgress() const { return logSendProgress_; }
    const std::optional<std::string>& debugLogMessage() const { return debugLogMessage_; }

    UserDefaults& defaults() const { return *defaults_; }

private:
    explicit SettingsView(Config config);
    void start();
    std::shared_ptr<AudioEngine> engine() const { return config_.engine.lock(); }
    HubCache& hubCache() const;
    void schedule(std::chrono::milliseconds delay, std::function<void()> task);
    void logsSent(uint64_t upload, bool success, const std::string& message);

    Config config_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<MainThread> main_;
    ScopedConnection defaultsChanged_;
    ScopedConnection devicesWatch_;
    ScopedConnection selectedWatch_;
    bool appeared_ = false;

    SettingsNavStack nav_;
    std::unique_ptr<OptionScreen> screen_;

    std::optional<std::string> cacheMessage_;
    bool isSendingLogs_ = false;
    double logSendProgress_ = 0;
    std::optional<std::string> debugLogMessage_;
    uint64_t upload_ = 0;  // the number of the latest upload
    std::vector<OutputDevice> outputDevices_;
    std::string selectedDeviceUID_;

    std::unique_ptr<DelayedWork> timer_;  // made with the first wait when no Schedule is given
};

}  // namespace vorlind
