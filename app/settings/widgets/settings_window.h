#pragma once

// The settings window: "Vorlind Amp Settings", 420 by 480, a Gtk::Stack that slides between
// the root list and the option screen on top of the navigation stack. Everything it shows
// comes from its SettingsView; a change of the view is rendered on the next idle turn of
// the loop (so a control is never remade inside its own signal, and a burst of changes is
// drawn once).
//
// Closing the window hides it; the object stays until its owner lets go of it. The shell
// keeps one through SettingsWindowHost, which brings an open window to the front, or makes
// a new one (starting on the root list) when none is open.
//
// Threads: the GTK thread (the app's main thread).

#include <gtkmm/stack.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/seam/signal.h"
#include "app/settings/settings_view.h"
#include "app/settings/widgets/option_screen_view.h"
#include "app/settings/widgets/root_list_view.h"

namespace vorlind {

class SettingsWindow final : public Gtk::Window {
public:
    // What the shell gives: the engine model (held weakly), and optionally the settings file,
    // the main thread and the hub cache (null: the engine model's), the sign-out action, the
    // version and build for the About card. With no Schedule the 3-second waits run on GLib
    // timeouts.
    using Config = SettingsView::Config;

    static constexpr const char* kTitle = "Vorlind Amp Settings";
    static constexpr int kWidth = 420;
    static constexpr int kHeight = 480;
    static constexpr unsigned kSlideMs = 250;

    explicit SettingsWindow(Config config);
    ~SettingsWindow() override;

    SettingsView& view() { return *view_; }

    // What is on screen (for tests): the root list, and the option screen while one shows.
    RootListView& rootList() { return root_; }
    SettingsSubScreen* subScreen() { return screen_.get(); }
    // The screens still sliding out of sight.
    const std::vector<std::unique_ptr<SettingsSubScreen>>& leavingScreens() const {
        return retired_;
    }
    Gtk::Stack& stack() { return stack_; }

protected:
    void on_show() override;

private:
    void scheduleRender();
    void render();
    void retireScreen();

    std::shared_ptr<SettingsView> view_;
    bool rendering_ = false;
    ScopedConnection changed_;
    sigc::connection pendingRender_;
    sigc::connection transitionWatch_;
    Gtk::Stack stack_;
    RootListView root_;
    std::unique_ptr<SettingsSubScreen> screen_;
    std::vector<std::unique_ptr<SettingsSubScreen>> retired_;  // sliding away
    std::vector<SettingsDestination> shownStack_;              // the stack as last rendered
    int screens_ = 0;
};

// The shell's settings window: show() brings an open one to the front, or, when none is
// open and the engine model exists, makes a new one. closeAndForget() is for the sign-out:
// the window hides at once and is destroyed on the next idle turn, so a control of the
// window may call it.
//
// Threads: the GTK thread.
class SettingsWindowHost {
public:
    SettingsWindowHost();
    ~SettingsWindowHost();
    SettingsWindowHost(const SettingsWindowHost&) = delete;
    SettingsWindowHost& operator=(const SettingsWindowHost&) = delete;

    // The shell's call: the settings window of `engine`, brought to the front when it is
    // open, else made anew on the root list (nothing without an engine model). The About card
    // shows the engine model's app version and build. Sign Out closes and forgets the window
    // first and then runs `onSignOut`; once this host is gone it does nothing. True when a
    // window is on screen after the call. The window reads and writes the engine model's
    // settings file and posts to its main thread, which must be this GTK thread's context.
    bool show(const std::shared_ptr<AudioEngine>& engine, std::function<void()> onSignOut);
    // The same with every part of the window's configuration given.
    bool show(SettingsWindow::Config config);
    void closeAndForget();
    SettingsWindow* window() const { return window_.get(); }

private:
    std::unique_ptr<SettingsWindow> window_;
    std::shared_ptr<bool> alive_;  // a sign-out that outlives the host sees it expired
};

}  // namespace vorlind
