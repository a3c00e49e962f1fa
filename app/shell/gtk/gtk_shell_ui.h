#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell/shell_ui.h"

namespace vorlind {

class EglContextScope;
class UserDefaults;

// The shell's user interface on GTK 3: the status item in the desktop's tray (a
// StatusNotifier item with its menu exported on the session bus; an X11 tray icon where no
// StatusNotifier host runs),
// the visualizer window (a drawing area that shows what the visualizer rendered into its
// own context), the sign-in overlay over it, and the settings window through a hook.
//
// Threads: main thread (the GTK thread).
class GtkShellUi final : public ShellUi {
public:
    struct Config {
        std::shared_ptr<EglContextScope> gl;
        std::shared_ptr<UserDefaults> defaults;  // the visualizer window's saved size
        // The icon theme folder with the program's icons ("<prefix>/share/icons":
        // hicolor/scalable/apps/<application id>.svg ...), or empty.
        std::string iconThemePath;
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

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlind
