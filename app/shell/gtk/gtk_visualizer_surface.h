#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/gtk/egl_context.h"
#include "app/shell/visualizer_surface.h"

namespace vorlind {

// A drawing area that asks its delegate for frames on the frame clock while running, and
// paints the frame read back from the visualizer's context. As a pane it renders at the size
// of a larger widget and shows the part of that picture its own area covers: the area is
// then a clip of the picture, placed `offsetX` points into the area (0: the picture's left
// edge at the area's left edge; negative: further left).
//
// Threads: main thread.
class GtkVisualizerSurface final : public VisualizerSurface {
public:
    GtkVisualizerSurface(Gtk::DrawingArea& area, Gtk::Label& hud,
                         std::shared_ptr<EglContextScope> gl);
    ~GtkVisualizerSurface() override;

    // The picture spans `whole` (which must outlive the surface); see above.
    void showAsPane(const Gtk::Widget* whole, int offsetX);
    // Whether anything of the area can be seen: while its window is minimised, withdrawn or
    // wholly covered by others, no frames are asked for (paused or not).
    void setShown(bool shown);

    bool available() const override;
    void setDelegate(Delegate* delegate) override { delegate_ = delegate; }
    double boundsWidth() const override;
    double boundsHeight() const override;
    double backingScale() const override;
    std::optional<int> screenMaxFps() const override;
    view_rules::PixelSize drawableSize() const override { return size_; }
    void setDrawableSize(view_rules::PixelSize size) override;
    bool isPaused() const override { return paused_; }
    void setPaused(bool paused) override;
    int preferredFramesPerSecond() const override { return fps_; }
    void setPreferredFramesPerSecond(int fps) override { fps_ = fps; }
    std::optional<VisualizerGlTarget> renderTarget() override;
    std::optional<VisualizerGlTarget> overlayTarget(view_rules::PixelSize size) override;
    bool hasDrawable() const override { return area_.get_mapped(); }
    void present() override;
    void showHud(const std::string& text) override;
    void hideHud() override { hud_.hide(); }

    uint64_t frames() const { return frames_; }

private:
    // Ticks run while not paused and shown.
    void updateTicks();
    void paint(const Cairo::RefPtr<Cairo::Context>& cr);

    Gtk::DrawingArea& area_;
    Gtk::Label& hud_;
    const std::shared_ptr<EglContextScope> gl_;
    const Gtk::Widget* whole_ = nullptr;  // a pane's picture size; null: the area's own
    int offsetX_ = 0;
    Delegate* delegate_ = nullptr;
    view_rules::PixelSize size_{};
    bool paused_ = true;
    bool shown_ = true;
    int fps_ = 60;
    guint tick_ = 0;
    int64_t lastFrameUs_ = 0;
    uint64_t frames_ = 0;
    FrameTarget target_;
    FrameTarget overlay_;
};

}  // namespace vorlind
