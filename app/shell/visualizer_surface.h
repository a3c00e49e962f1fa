#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/view_rules.h"
#include "visualizer/flat/visualizer_flat.h"

namespace vorlind {

// What a visualizer view draws on: the platform's drawing area in a window. It asks its
// delegate for a frame at its preferred rate while it is not paused (a frame clock tick),
// and tells it before a new drawable size takes effect.
//
// Threads: main thread.
class VisualizerSurface {
public:
    class Delegate {
    public:
        virtual void draw() = 0;
        virtual void drawableSizeWillChange(uint32_t width, uint32_t height) = 0;

    protected:
        ~Delegate() = default;
    };

    virtual ~VisualizerSurface() = default;

    // Whether the surface can give the visualizer a GL context at all.
    virtual bool available() const = 0;
    virtual void setDelegate(Delegate* delegate) = 0;

    // The area's size in points.
    virtual double boundsWidth() const = 0;
    virtual double boundsHeight() const = 0;
    // Pixels per point: the window's, else the main screen's, else 1.
    virtual double backingScale() const = 0;
    // The highest rate of the window's screen, else of the main screen; none without one.
    virtual std::optional<int> screenMaxFps() const = 0;

    virtual view_rules::PixelSize drawableSize() const = 0;
    // A size that differs is announced to the delegate before it takes effect.
    virtual void setDrawableSize(view_rules::PixelSize size) = 0;
    virtual bool isPaused() const = 0;
    virtual void setPaused(bool paused) = 0;
    virtual int preferredFramesPerSecond() const = 0;
    virtual void setPreferredFramesPerSecond(int fps) = 0;

    // The framebuffer of this frame at the drawable size; none when none can be had now.
    virtual std::optional<VisualizerGlTarget> renderTarget() = 0;
    // Whether a finished frame can be shown now (the area is on screen).
    virtual bool hasDrawable() const = 0;
    // The overlay's layer at `size` (premultiplied), shown over the picture scaled to the
    // bounds; a size of 0 drops it. None when none can be had now.
    virtual std::optional<VisualizerGlTarget> overlayTarget(view_rules::PixelSize size) = 0;
    // Shows the frame just rendered into the render target (and the overlay's layer).
    virtual void present() = 0;

    // The audio read-out over the picture: its text, shown; or hidden.
    virtual void showHud(const std::string& text) = 0;
    virtual void hideHud() = 0;
};

}  // namespace vorlind
