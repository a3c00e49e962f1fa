#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "app/shell/gtk/gtk_visualizer_surface.h"
#include "app/shell/visualizer_comparison_view.h"

namespace vorlind {

class EglContextScope;
class Timers;
class UserDefaults;
class VisualizerApi;

// The shader comparison view in a window of its own ("Vorlind Amp — Shader Comparison"):
// the legacy translator's picture on the left, the syntax-tree translator's on the right,
// each at the window's full width and shown through its half, a 2-point green divider
// between them and the "OLD" and "NEW" tags; "[" and "]" step the presets, a random one
// comes every 30 s. Closing it hides it.
//
// Threads: main thread.
class GtkComparisonWindow {
public:
    struct Config {
        std::shared_ptr<EglContextScope> gl;
        std::shared_ptr<VisualizerApi> api;
        std::shared_ptr<UserDefaults> defaults;
        Timers* timers = nullptr;
        std::string presetsFolder;
    };

    explicit GtkComparisonWindow(Config config);
    ~GtkComparisonWindow();
    GtkComparisonWindow(const GtkComparisonWindow&) = delete;
    GtkComparisonWindow& operator=(const GtkComparisonWindow&) = delete;

    void show();
    Gtk::Window& window() { return window_; }
    VisualizerComparisonView& view() { return *view_; }
    const GtkVisualizerSurface& legacySurface() const { return *legacySurface_; }
    const GtkVisualizerSurface& astSurface() const { return *astSurface_; }
    Gtk::Label& oldLabel() { return oldLabel_; }
    Gtk::Label& newLabel() { return newLabel_; }

private:
    void place(int width, int height);

    Gtk::Window window_;
    Gtk::Overlay overlay_;
    Gtk::Layout layout_;
    Gtk::DrawingArea leftClip_, divider_, rightClip_;
    Gtk::Label oldLabel_{"OLD"}, newLabel_{"NEW"};
    Gtk::Label leftHud_, rightHud_;
    std::unique_ptr<GtkVisualizerSurface> legacySurface_, astSurface_;
    std::unique_ptr<VisualizerComparisonView> view_;
    int placedWidth_ = -1, placedHeight_ = -1;
    sigc::connection placing_;
};

}  // namespace vorlind
