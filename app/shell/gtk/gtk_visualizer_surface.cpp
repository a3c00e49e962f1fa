/*
 * Shows pictures rendered off screen with OpenGL inside a GTK drawing area. The frame clock calls
 * the delegate's draw() at the preferred rate; drawing goes into the framebuffers handed out by
 * renderTarget() and overlayTarget(), and present() then reads the pixels back and queues a
 * redraw. The area's draw signal leads to paint(), which lays the frame and then the overlay layer
 * down with Cairo, so painting itself needs no GL context.
 */
#include "app/shell/gtk/gtk_visualizer_surface.h"

namespace vorlind {

GtkVisualizerSurface::GtkVisualizerSurface(Gtk::DrawingArea& area, Gtk::Label& hud,
                                           std::shared_ptr<EglContextScope> gl)
    : area_(area), hud_(hud), gl_(std::move(gl)) {
    area_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
        paint(cr);
        return true;
    });
}

GtkVisualizerSurface::~GtkVisualizerSurface() {
    // Pausing makes updateTicks() remove the callback, which captures this object. The targets
    // hold GL objects, so they are released only once the context could be entered.
    paused_ = true;
    updateTicks();
    if (gl_ && gl_->enter()) {
        target_.release();
        overlay_.release();
    }
}

// Makes the area show a part of a picture that spans another widget. With a whole of 800 and an
// offset of -400, a 400-wide area shows the right half. The bounds come from that widget from now
// on, even if the offset is unchanged and no redraw is queued.
void GtkVisualizerSurface::showAsPane(const Gtk::Widget* whole, int offsetX) {
    whole_ = whole;
    if (offsetX == offsetX_) return;
    offsetX_ = offsetX;
    area_.queue_draw();
}

bool GtkVisualizerSurface::available() const { return gl_ && gl_->available(); }

double GtkVisualizerSurface::boundsWidth() const {
    return whole_ != nullptr ? whole_->get_allocated_width() : area_.get_allocated_width();
}

double GtkVisualizerSurface::boundsHeight() const {
    return whole_ != nullptr ? whole_->get_allocated_height() : area_.get_allocated_height();
}

double GtkVisualizerSurface::backingScale() const {
    const int s = area_.get_scale_factor();
    return s > 0 ? s : 1.0;
}

std::optional<int> GtkVisualizerSurface::screenMaxFps() const {
    auto window = area_.get_window();
    auto display = Gdk::Display::get_default();
    if (!display) return std::nullopt;
    // Tries the monitor the area is on, or the primary one before it has a window, then the first
    // of the display.
    Glib::RefPtr<Gdk::Monitor> monitor =
        window ? display->get_monitor_at_window(window) : display->get_primary_monitor();
    if (!monitor) monitor = display->get_monitor(0);
    if (!monitor) return std::nullopt;
    const int milliHz = monitor->get_refresh_rate();
    // The rate comes in millihertz and is rounded: 59940 gives (59940 + 500) / 1000 = 60. An
    // unknown rate counts as 60.
    return milliHz > 0 ? std::optional<int>((milliHz + 500) / 1000) : std::optional<int>(60);
}

void GtkVisualizerSurface::setDrawableSize(view_rules::PixelSize size) {
    if (size == size_) return;
    // The delegate hears of the new size before size_ changes, so during the call the surface
    // still has the old one.
    if (delegate_ != nullptr) delegate_->drawableSizeWillChange(size.width, size.height);
    size_ = size;
}

void GtkVisualizerSurface::setPaused(bool paused) {
    paused_ = paused;
    updateTicks();
}

void GtkVisualizerSurface::setShown(bool shown) {
    shown_ = shown;
    updateTicks();
}

std::optional<VisualizerGlTarget> GtkVisualizerSurface::renderTarget() {
    if (!gl_ || !gl_->enter()) return std::nullopt;
    const uint32_t fbo = target_.ensure(size_);
    if (fbo == 0) return std::nullopt;
    return VisualizerGlTarget{fbo, size_.width, size_.height};
}

std::optional<VisualizerGlTarget> GtkVisualizerSurface::overlayTarget(view_rules::PixelSize size) {
    if (!gl_ || !gl_->enter()) return std::nullopt;
    // An empty size means that there is no layer, so its target is given up.
    if (size.width == 0 || size.height == 0) {
        overlay_.release();
        return std::nullopt;
    }
    const uint32_t fbo = overlay_.ensure(size);
    if (fbo == 0) return std::nullopt;
    return VisualizerGlTarget{fbo, size.width, size.height};
}

// Cairo paints from main memory, so both targets are read back here. The frame is counted and a
// redraw queued even if the context couldn't be entered.
void GtkVisualizerSurface::present() {
    if (gl_ && gl_->enter()) {
        target_.readBack();
        overlay_.readBack();
    }
    ++frames_;
    area_.queue_draw();
}

void GtkVisualizerSurface::showHud(const std::string& text) {
    hud_.set_text(text);
    hud_.show();
}

// Ticks run only while the surface is both shown and not paused. A tick_ of 0 means that no
// callback is installed, which makes repeated calls harmless.
void GtkVisualizerSurface::updateTicks() {
    const bool run = !paused_ && shown_;
    if (!run) {
        if (tick_ != 0) area_.remove_tick_callback(tick_);
        tick_ = 0;
        return;
    }
    if (tick_ != 0) return;
    tick_ = area_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
        const int64_t now = clock->get_frame_time();
        // Microseconds per frame. At 30 fps this is 33333, and with the 2000 of slack a 60 Hz
        // clock's tick after 16667 is skipped and the one after 33333 draws, even if it comes
        // slightly early.
        const int64_t period = 1000000 / (fps_ > 0 ? fps_ : 60);
        // Frames at the preferred rate, however fast the clock runs.
        if (now - lastFrameUs_ >= period - 2000) {
            lastFrameUs_ = now;
            if (delegate_ != nullptr) delegate_->draw();
        }
        return true;
    });
}

void GtkVisualizerSurface::paint(const Cairo::RefPtr<Cairo::Context>& cr) {
    const auto size = target_.size();
    const int stride =
        Cairo::ImageSurface::format_stride_for_width(Cairo::FORMAT_RGB24, size.width);
    // Black until there is a frame. The rows are taken as packed at four bytes a pixel, so Cairo's
    // stride has to agree.
    if (!target_.hasFrame() || stride != static_cast<int>(size.width * 4)) {
        cr->set_source_rgb(0, 0, 0);
        cr->paint();
        return;
    }
    // The frame's rows are opaque (their fourth byte unused): copied over what was there,
    // not blended with it.
    auto image = Cairo::ImageSurface::create(const_cast<uint8_t*>(target_.pixels().data()),
                                             Cairo::FORMAT_RGB24, static_cast<int>(size.width),
                                             static_cast<int>(size.height), stride);
    // The picture covers the bounds (the pane's whole widget, or the area); the area shows
    // its part of it. The frame has the area's pixel size, so that this is one pixel to one but
    // for the frames drawn while the window changes size.
    cr->save();
    // The offset comes before the scale, so it is in widget units and not in frame pixels. A
    // 1280-pixel frame over bounds of 640 is scaled by 0.5, one to one on a display with scale
    // factor 2.
    cr->translate(offsetX_, 0);
    cr->scale(boundsWidth() / static_cast<double>(size.width),
              boundsHeight() / static_cast<double>(size.height));
    cr->set_source(image, 0, 0);
    cr->set_operator(Cairo::OPERATOR_SOURCE);
    cr->paint();
    cr->restore();
    // The overlay's layer, at the window's pixels where the picture was drawn smaller: its
    // rows are premultiplied BGRA, Cairo's ARGB32.
    const auto layerSize = overlay_.size();
    const int layerStride =
        Cairo::ImageSurface::format_stride_for_width(Cairo::FORMAT_ARGB32, layerSize.width);
    if (!overlay_.hasFrame() || layerStride != static_cast<int>(layerSize.width * 4)) return;
    auto layer = Cairo::ImageSurface::create(
        const_cast<uint8_t*>(overlay_.pixels().data()), Cairo::FORMAT_ARGB32,
        static_cast<int>(layerSize.width), static_cast<int>(layerSize.height), layerStride);
    cr->translate(offsetX_, 0);
    cr->scale(boundsWidth() / static_cast<double>(layerSize.width),
              boundsHeight() / static_cast<double>(layerSize.height));
    cr->set_source(layer, 0, 0);
    // Blended, unlike the frame, so the picture shows through where the layer is transparent.
    cr->set_operator(Cairo::OPERATOR_OVER);
    cr->paint();
}

}  // namespace vorlind
