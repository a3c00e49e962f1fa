#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell/shell_ui.h"

namespace vorlind {

class EglContextScope;
class UserDefaults;

// The shell's user interface on GTK 3: the status item as an AppIndicator (a tray icon
// with its menu exported on the session bus; a plain status icon where no tray host runs),
// the visualizer window (a drawing area that shows what the visualizer rendered into its
// own context), the sign-in overlay over it, and the settings window through a hook.
//
// Threads: main thread (the GTK thread).
class GtkShellUi final : public ShellUi {
public:
    struct Config {
        std::shared_ptr<EglContextScope> gl;
        std::shared_ptr<UserDefaults> defaults;  // the visualizer window's saved size
        // The icon theme folder of the status icons (hicolor/scalable/status/vorlind-amp-note.svg
        // ...), or empty.
        std::string iconFolder;
        // The settings window over the engine model; unset: there are no settings screens.
        std::function<std::unique_ptr<ShellSettingsWindow>(std::shared_ptr<AudioEngine>,
                                                           std::function<void()> onSignOut)>
            makeSettingsWindow;
        std::function<void()> onTerminate;  // the main loop is asked to end
    };

    explicit GtkShellUi(Config config);
    ~GtkShellUi() override;

    std::unique_ptr<StatusItem> createStatusItem() override;
    std::unique_ptr<VisualizerWindow> createVisualizerWindow() override;
    std::unique_ptr<ShellSettingsWindow> createSettingsWindow(
        std::shared_ptr<AudioEngine> engine, std::function<void()> onSignOut) override;
    void activate() override;
    void setKeyMonitor(KeyMonitor monitor) override;
    void terminate() override;

    // A key of one of the app's windows (the X server's key code less 8 is the evdev code).
    bool keyPressed(uint32_t evdevCode);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlind
