#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/auth_overlay_view.h"
#include "app/shell/menu_model.h"
#include "app/shell/visualizer_surface.h"

namespace vorlind {

class AudioEngine;

// The visualizer window: a resizable window (640 × 360 points at first, at least 160 × 180,
// black, titled "Vorlind Amp" without showing it, its frame kept across launches) whose whole
// content is one visualizer surface.
//
// Threads: main thread.
class VisualizerWindow {
public:
    virtual ~VisualizerWindow() = default;

    virtual VisualizerSurface& surface() = 0;
    virtual bool isVisible() const = 0;
    // Whether it has the keyboard focus.
    virtual bool isKey() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual void toggleFullScreen() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    // Hidden, kept with its content.
    virtual void orderOut() = 0;
    // The sign-in overlay over the whole content, above the visualizer; null when the
    // window has no content to put it in.
    virtual std::unique_ptr<AuthOverlayWidget> createAuthOverlay() = 0;

    // The user closes the window (its close button): called before it goes.
    std::function<void()> onWillClose;
    // A key the key monitor passed on, for the view while it has the focus (its text).
    std::function<bool(const std::string& characters)> onViewKey;
};

// The settings window (420 × 480 points, "Vorlind Amp Settings", titled and closable),
// around the settings screens.
//
// Threads: main thread.
class ShellSettingsWindow {
public:
    virtual ~ShellSettingsWindow() = default;
    virtual bool isVisible() const = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void close() = 0;
    // The window closes (by its button or close()): called before it goes.
    std::function<void()> onWillClose;
};

// What the app delegate asks of the platform's user interface (GTK here; a recording fake
// in tests).
//
// Threads: main thread.
class ShellUi {
public:
    // A key that reached one of the app's windows, by physical key (evdev code); true: the
    // key was taken and goes no further.
    using KeyMonitor = std::function<bool(uint32_t evdevCode)>;

    virtual ~ShellUi() = default;
    virtual std::unique_ptr<StatusItem> createStatusItem() = 0;
    virtual std::unique_ptr<VisualizerWindow> createVisualizerWindow() = 0;
    // The settings window over the engine model; null when no settings screens exist.
    virtual std::unique_ptr<ShellSettingsWindow> createSettingsWindow(
        std::shared_ptr<AudioEngine> engine, std::function<void()> onSignOut) = 0;
    // Brings the app's windows to the front of other applications'.
    virtual void activate() = 0;
    // Installs the monitor that sees every key of the app's windows first (one at a time;
    // an empty function removes it).
    virtual void setKeyMonitor(KeyMonitor monitor) = 0;
    // Ends the program (the main loop returns; applicationWillTerminate follows).
    virtual void terminate() = 0;
};

}  // namespace vorlind
