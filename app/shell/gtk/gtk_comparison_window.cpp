/*
 * Shows two visualizer views side by side in one GTK window, with a divider between the panes and
 * a label on each. The constructor stacks clips, divider and labels, makes a surface for each side
 * and then the view that drives both. A change of size is noticed in the allocate handler and
 * carried out by place() from an idle callback. show() activates both views; closing deactivates
 * them and hides the window, so that it can be shown again.
 */
#include "app/shell/gtk/gtk_comparison_window.h"

#include "app/shell/gtk/egl_context.h"

namespace vorlind {

namespace {

constexpr int kWidth = 960, kHeight = 540;

void installComparisonCss() {
    // The provider is added for the whole screen, so a second window must not add it again.
    static bool done = false;
    if (done) return;
    done = true;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        ".vorlind-compare { background-color: black; }"
        ".vorlind-compare-tag { color: white; background-color: rgba(0, 0, 0, 0.5); "
        "font-size: 11pt; font-weight: bold; border-radius: 3px; padding: 0 3px; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

GtkComparisonWindow::GtkComparisonWindow(Config config) {
    installComparisonCss();
    window_.set_title("Vorlind Amp \u2014 Shader Comparison");
    window_.set_name("vorlind-shader-comparison");
    window_.get_style_context()->add_class("vorlind-compare");
    window_.set_default_size(kWidth, kHeight);
    // The divider, in the system palette's green.
    divider_.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
        cr->set_source_rgb(52 / 255.0, 199 / 255.0, 89 / 255.0);
        cr->paint();
        return true;
    });
    layout_.put(leftClip_, 0, 0);
    layout_.put(divider_, 0, 0);
    layout_.put(rightClip_, 0, 0);
    layout_.set_hexpand(true);
    layout_.set_vexpand(true);
    // The parts move once the size is settled (sizes asked for inside an allocation would
    // lay the window out again while it is laid out), before the next frame is drawn.
    overlay_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
        if (a.get_width() == placedWidth_ && a.get_height() == placedHeight_) return;
        // At most one idle callback is pending. It reads the layout's size when it runs, so
        // several allocations in a row end in one place() with the latest size.
        if (!placing_.connected())
            placing_ = Glib::signal_idle().connect(
                [this] {
                    place(layout_.get_allocated_width(), layout_.get_allocated_height());
                    // False removes the idle source, which leaves placing_ disconnected and lets
                    // the next allocation queue a new one.
                    return false;
                },
                Glib::PRIORITY_HIGH_IDLE);
    });
    for (Gtk::Label* tag : {&oldLabel_, &newLabel_}) {
        tag->get_style_context()->add_class("vorlind-compare-tag");
        tag->set_halign(Gtk::ALIGN_START);
        tag->set_valign(Gtk::ALIGN_START);
        tag->set_margin_top(VisualizerComparisonView::kLabelInset);
    }
    oldLabel_.set_margin_start(VisualizerComparisonView::kLabelInset);
    // Keeps the show_all() below from showing the HUD labels.
    for (Gtk::Label* hud : {&leftHud_, &rightHud_}) hud->set_no_show_all(true);
    overlay_.add(layout_);
    overlay_.add_overlay(oldLabel_);
    overlay_.add_overlay(newLabel_);
    window_.add(overlay_);
    overlay_.show_all();

    legacySurface_ = std::make_unique<GtkVisualizerSurface>(leftClip_, leftHud_, config.gl);
    astSurface_ = std::make_unique<GtkVisualizerSurface>(rightClip_, rightHud_, config.gl);
    // The offset 0 is provisional; place() sets the real one once the width is known.
    legacySurface_->showAsPane(&layout_, 0);
    astSurface_->showAsPane(&layout_, 0);
    VisualizerComparisonView::Config vc;
    vc.api = config.api;
    vc.defaults = config.defaults;
    vc.timers = config.timers;
    // The view gets plain pointers, so the surfaces must be made before it and outlive it.
    vc.legacySurface = legacySurface_.get();
    vc.astSurface = astSurface_.get();
    view_ = std::make_unique<VisualizerComparisonView>(std::move(vc));
    view_->legacyView().setPresetDirectory(config.presetsFolder);
    view_->astView().setPresetDirectory(config.presetsFolder);

    window_.signal_key_press_event().connect([this](GdkEventKey* e) {
        // Keys that stand for no character, such as the arrows, give 0 and are left to GTK.
        const guint32 ch = gdk_keyval_to_unicode(e->keyval);
        return ch != 0 && view_->keyDown(Glib::ustring(1, static_cast<gunichar>(ch)));
    });
    window_.signal_delete_event().connect([this](GdkEventAny*) {
        view_->legacyView().deactivate();
        view_->astView().deactivate();
        window_.hide();
        // True stops GTK from destroying the window after the handler has hidden it.
        return true;
    });
}

GtkComparisonWindow::~GtkComparisonWindow() {
    // The idle callback captures this, so it must not fire once destruction has begun. The view
    // goes next, ahead of the surfaces it points to.
    placing_.disconnect();
    view_.reset();
    astSurface_.reset();
    legacySurface_.reset();
    window_.hide();
}

void GtkComparisonWindow::show() {
    window_.show();
    window_.present();
    view_->legacyView().activate();
    view_->astView().activate();
    view_->startPresetTimer();
    // The right pane shows the left pane's preset from the first frame on.
    view_->requestSync();
}

void GtkComparisonWindow::place(int width, int height) {
    // Repeated sizes are dropped here too, since the size may have gone back to the placed one
    // before the idle callback ran.
    if (width == placedWidth_ && height == placedHeight_) return;
    placedWidth_ = width;
    placedHeight_ = height;
    // The horizontal split depends on the width alone; the height is applied to both clips and the
    // divider as it is.
    const VisualizerComparisonView::Layout l = VisualizerComparisonView::layout(width);
    layout_.move(leftClip_, l.leftClipX, 0);
    leftClip_.set_size_request(l.leftClipWidth, height);
    layout_.move(divider_, l.dividerX, 0);
    divider_.set_size_request(VisualizerComparisonView::kDividerWidth, height);
    layout_.move(rightClip_, l.rightClipX, 0);
    rightClip_.set_size_request(l.rightClipWidth, height);
    legacySurface_->showAsPane(&layout_, l.legacyPaneX);
    astSurface_->showAsPane(&layout_, l.astPaneX);
    // Only the right label is moved, because its place follows the split; the left one keeps the
    // inset set in the constructor.
    newLabel_.set_margin_start(l.newLabelX);
}

}  // namespace vorlind
