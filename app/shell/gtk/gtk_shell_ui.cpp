/*
 * Builds the GTK side of the shell: a tray status item, the visualizer window with its sign-in
 * overlay, and the settings window when a hook supplies one. The windows made here hold the shared
 * state weakly and look it up on each key press, so a key goes to the key monitor first and then
 * to the view's own handler. Window state and visibility events decide whether the visualizer
 * surface keeps ticking. In the overlay, new content or a new size queues one idle pass, which
 * measures the texts, asks auth_overlay_layout for an arrangement and a scale, and rebuilds the
 * grid and its CSS when the answer has changed.
 */
#include "app/shell/gtk/gtk_shell_ui.h"

#include <gtkmm.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/seam/user_defaults.h"
#include "app/shell/auth_overlay_layout.h"
#include "app/shell/gtk/egl_context.h"
#include "app/shell/gtk/gtk_visualizer_surface.h"
#include "app/shell/gtk/icon_theme.h"
#include "app/shell/gtk/tray_status_item.h"
#include "app/shell/now_playing_state.h"

namespace vorlind {

namespace {

constexpr const char* kWindowSizeKey = "VorlindAmpViz";
constexpr int kWindowWidth = 640, kWindowHeight = 360;
// Used twice: as the window's size request and as the floor for a saved size read back from the
// defaults.
constexpr int kMinWidth = 160, kMinHeight = 180;

// Turns RGBA bytes into a pixbuf, or returns an empty reference when there is no image, a side is
// zero or the buffer is too short: a 2 × 2 image needs 16 bytes. The product is taken in size_t,
// so that large dimensions don't wrap in 32 bits and let a short buffer through. Callers test the
// result before using it.
Glib::RefPtr<Gdk::Pixbuf> pixbufOf(const ArtImageRef& image, int size) {
    if (!image || image->width == 0 || image->height == 0 ||
        image->rgba.size() < static_cast<size_t>(image->width) * image->height * 4)
        return {};
    auto pixbuf = Gdk::Pixbuf::create_from_data(
        image->rgba.data(), Gdk::COLORSPACE_RGB, true, 8, static_cast<int>(image->width),
        static_cast<int>(image->height), static_cast<int>(image->width * 4));
    // The bytes belong to the image: the copy owns its own.
    pixbuf = pixbuf->copy();
    // A positive size forces a square whatever the image's proportions; 0 keeps the image's own
    // size, which the QR code relies on to do its own scaling.
    if (size > 0) pixbuf = pixbuf->scale_simple(size, size, Gdk::INTERP_BILINEAR);
    return pixbuf;
}

// Adds the style sheet to the default screen, where it reaches widgets by class name, so one
// installation serves each later window. The static flag keeps a second window from adding the
// same provider again.
void installCss() {
    static bool done = false;
    if (done) return;
    done = true;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        ".vorlind-viz { background-color: black; }"
        ".vorlind-auth { background-color: rgba(20, 20, 24, 0.85); }"
        ".vorlind-auth-title { color: white; font-weight: bold; }"
        ".vorlind-auth-instruction { color: rgba(255, 255, 255, 0.7); }"
        ".vorlind-auth-pin { color: white; font-weight: bold; font-family: monospace; }"
        ".vorlind-auth-qr { background-color: white; }"
        ".vorlind-hud { color: rgba(255, 255, 255, 0.95); background-color: rgba(0, 0, 0, 0.5); "
        "font-family: monospace; font-size: 12px; padding: 4px; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

// What the UI's objects share: the key monitor, the context and hooks; windows hold it
// weakly in their signal handlers.
struct GtkShellUi::Shared {
    Config config;
    KeyMonitor monitor;
};

namespace {

// ---- Sign-in overlay and visualizer window -----------------------------------------------

// The sign-in overlay's widgets over the visualizer: a grid that puts the QR code beside
// the rest or above it and scales all of it down together, so that every part stays inside
// the window at any size it may take (auth_overlay_layout).
class GtkAuthOverlay final : public AuthOverlayWidget {
public:
    explicit GtkAuthOverlay(Gtk::Overlay& parent) : parent_(&parent) {
        root_ = Gtk::make_managed<Gtk::EventBox>();
        root_->get_style_context()->add_class("vorlind-auth");
        root_->set_name("vorlind-auth");
        grid_ = Gtk::make_managed<Gtk::Grid>();
        grid_->set_name("vorlind-auth-grid");
        grid_->set_halign(Gtk::ALIGN_CENTER);
        grid_->set_valign(Gtk::ALIGN_CENTER);
        title_ = Gtk::make_managed<Gtk::Label>("Vorlind Amp");
        title_->set_name("vorlind-auth-title");
        title_->get_style_context()->add_class("vorlind-auth-title");
        qr_ = Gtk::make_managed<Gtk::Image>();
        qr_->set_name("vorlind-auth-qr");
        qr_->get_style_context()->add_class("vorlind-auth-qr");
        instruction_ = Gtk::make_managed<Gtk::Label>("");
        instruction_->set_name("vorlind-auth-instruction");
        instruction_->set_justify(Gtk::JUSTIFY_CENTER);
        instruction_->get_style_context()->add_class("vorlind-auth-instruction");
        pin_ = Gtk::make_managed<Gtk::Label>("");
        pin_->set_name("vorlind-auth-pin");
        pin_->get_style_context()->add_class("vorlind-auth-pin");
        retry_ = Gtk::make_managed<Gtk::Button>("Sign In");
        retry_->set_name("vorlind-auth-retry");
        // The action is looked up at the time of the click, so setOnRetry() may come after
        // construction or replace an earlier action.
        retry_->signal_clicked().connect([this] {
            if (onRetry_) onRetry_();
        });
        // This provider carries the sizes that depend on the scale. A provider added to a style
        // context affects that widget alone and not its children, hence the loop over the parts.
        // The priority one above the application's lets these rules win over the screen-wide
        // sheet.
        scaled_ = Gtk::CssProvider::create();
        for (Gtk::Widget* part : parts()) {
            part->set_halign(Gtk::ALIGN_CENTER);
            part->set_valign(Gtk::ALIGN_CENTER);
            part->get_style_context()->add_provider(scaled_,
                                                    GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        }
        root_->add(*grid_);
        parent_->add_overlay(*root_);
        // The parts have no parent until this call puts them in the grid, so it has to come before
        // show_all(). It also gives layout_ the starting value that relayout() compares with.
        arrange(auth_overlay_layout::Layout{auth_overlay_layout::Arrangement::Beside, 1.0});
        // Shows the whole tree, then hides the parts that have nothing to say yet. The title stays
        // visible inside the hidden root, so it appears as soon as the overlay does, while the
        // setters reveal the others.
        root_->show_all();
        qr_->hide();
        instruction_->hide();
        pin_->hide();
        retry_->hide();
        root_->hide();
        // Passing false marks this as a change of size and not of content. An allocation caused by
        // arrange() itself therefore doesn't reset the round counter, which is what ends the cycle
        // of layout and allocation.
        root_->signal_size_allocate().connect([this](Gtk::Allocation&) { relayoutLater(false); });
        // The GTK object outlives its C++ wrapper, which GTK lets go of when the window goes.
        widget_ = GTK_WIDGET(g_object_ref(root_->gobj()));
    }
    ~GtkAuthOverlay() override {
        // The queued idle call captures this object, so it must not run after destruction.
        if (idle_) idle_.disconnect();
        // A fade in progress keeps the widgets until it has removed them.
        GtkWidget* parent = gtk_widget_get_parent(widget_);
        if (!fading_ && parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), widget_);
        g_object_unref(widget_);
    }

    // Showing the overlay asks for a layout as well, because relayout() does nothing while the
    // root is hidden. Content set in the meantime isn't lost: that early return leaves
    // contentChanged_ set.
    void setOverlayVisible(bool visible) override {
        root_->set_visible(visible);
        relayoutLater();
    }
    void setPin(const std::string& pin) override {
        pin_->set_text(pin);
        pin_->show();
        relayoutLater();
    }
    void setInstruction(const std::string& text) override {
        instruction_->set_text(text);
        instruction_->show();
        relayoutLater();
    }
    void setQrCode(ArtImageRef image) override {
        // The image is kept, not just its pixbuf, since each change of scale draws the code again
        // from the original pixels. A null or zero-width image clears the code and hides its
        // widget.
        code_ = image && image->width > 0 ? std::move(image) : nullptr;
        if (code_) {
            showCode();
            qr_->show();
        } else {
            qr_->hide();
        }
        relayoutLater();
    }
    void setRetryVisible(bool visible) override {
        retry_->set_visible(visible);
        relayoutLater();
    }
    void setOnRetry(std::function<void()> action) override { onRetry_ = std::move(action); }
    // Fades the overlay over half a second and then takes it out of its parent. With t as elapsed
    // time over 0.5 s, the opacity after 0.25 s is 1 - 0.5 = 0.5. A second call is ignored, so a
    // single timer runs.
    void fadeOutAndRemove() override {
        if (fading_) return;
        fading_ = true;
        // The timer captures its own reference and not this object, so the fade can finish after
        // the overlay object has been destroyed. The reference is given back in the last step,
        // once the widget has left its parent.
        GtkWidget* widget = GTK_WIDGET(g_object_ref(widget_));
        const auto start = std::chrono::steady_clock::now();
        Glib::signal_timeout().connect(
            [widget, start] {
                const double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count() /
                    0.5;
                if (t < 1.0) {
                    gtk_widget_set_opacity(widget, 1.0 - t);
                    return true;
                }
                GtkWidget* parent = gtk_widget_get_parent(widget);
                if (parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), widget);
                g_object_unref(widget);
                return false;
            },
            16);
    }

private:
    // Font sizes and button padding at scale 1. Both the measuring in relayout() and the CSS in
    // arrange() start from these, so the two must keep using the same values or the chosen scale
    // won't fit what is shown.
    static constexpr double kTitlePx = 28, kInstructionPx = 14, kPinPx = 36, kRetryPx = 13;
    static constexpr double kRetryPadX = 14, kRetryPadY = 6;

    std::vector<Gtk::Widget*> parts() const { return {title_, qr_, instruction_, pin_, retry_}; }

    // A text's size in the overlay's font at `px`; none for a hidden label.
    auth_overlay_layout::Extent textExtent(const Gtk::Label& label, double px, bool bold,
                                           bool monospace) const {
        if (!label.get_visible()) return {};
        return textExtent(label.get_text(), px, bold, monospace);
    }
    // Measures with a Pango layout of its own and not through the label, because the label's font
    // is already scaled. The family comes from the root's style. The absolute size is in Pango
    // units, so the pixel value is multiplied by PANGO_SCALE. Empty text takes no room.
    auth_overlay_layout::Extent textExtent(const Glib::ustring& text, double px, bool bold = false,
                                           bool monospace = false) const {
        if (text.empty()) return {};
        Pango::FontDescription font = root_->get_style_context()->get_font();
        if (monospace) font.set_family("monospace");
        font.set_weight(bold ? Pango::WEIGHT_BOLD : Pango::WEIGHT_NORMAL);
        font.set_absolute_size(px * PANGO_SCALE);
        auto layout = root_->create_pango_layout(text);
        layout->set_font_description(font);
        layout->set_alignment(Pango::ALIGN_CENTER);
        int width = 0, height = 0;
        layout->get_pixel_size(width, height);
        return {1.0 * width, 1.0 * height};
    }

    // After this turn: a new size or new content is laid out once, and laying out (which
    // allocates again) converges, as nothing changes the second time.
    void relayoutLater(bool content = true) {
        // The flag accumulates: a size change that follows a content change in the same turn must
        // not clear it. If an idle call is already waiting, it will pick up both.
        contentChanged_ = contentChanged_ || content;
        if (idle_) return;
        idle_ = Glib::signal_idle().connect([this] {
            relayout();
            return false;
        });
    }

    // Works out which arrangement and scale suit the present size and content, and calls arrange()
    // if they differ from those in force.
    void relayout() {
        const int width = root_->get_allocated_width();
        const int height = root_->get_allocated_height();
        // GTK reports a width and height of 1 before the first allocation, which is no size to lay
        // out for.
        if (!root_->get_visible() || width <= 1 || height <= 1) return;
        // Measuring at one scale for another is close, not exact: a few rounds at one size
        // settle it, and no more are taken.
        if (width != lastWidth_ || height != lastHeight_ || contentChanged_) rounds_ = 0;
        lastWidth_ = width;
        lastHeight_ = height;
        contentChanged_ = false;
        // The counter restarts at 0 for a new size or new content, so up to three passes go
        // through and the fourth stops here. This bounds the work even if each pass caused another
        // allocation.
        if (++rounds_ > 3) return;
        // The parts' sizes at full scale, from their texts in their full-size fonts (the
        // widgets themselves show the scale of the moment).
        auth_overlay_layout::Parts p;
        p.title = textExtent(*title_, kTitlePx, true, false);
        p.instruction = textExtent(*instruction_, kInstructionPx, false, false);
        p.pin = textExtent(*pin_, kPinPx, true, true);
        if (retry_->get_visible()) {
            auth_overlay_layout::Extent label = textExtent(retry_->get_label(), kRetryPx);
            // The button is its label plus padding and one more pixel on each side. A label of 40
            // × 16 gives 40 + 2 × 15 = 70 by 16 + 2 × 7 = 30.
            p.retry = {label.width + 2 * (kRetryPadX + 1), label.height + 2 * (kRetryPadY + 1)};
        }
        if (qr_->get_visible()) p.qr = {auth_overlay_layout::kQrSide, auth_overlay_layout::kQrSide};
        const auth_overlay_layout::Layout next =
            auth_overlay_layout::choose(p, {1.0 * width, 1.0 * height});
        // A scale within 0.01 of the present one counts as unchanged. Without this tolerance, tiny
        // differences would rebuild the grid and cause yet another allocation.
        if (next.arrangement == layout_.arrangement && std::abs(next.scale - layout_.scale) < 0.01)
            return;
        arrange(next);
    }

    // Puts a layout into effect: the parts are taken out of the grid and attached again in their
    // new cells, then the spacing, fonts, padding and QR picture are set for the scale. layout_ is
    // stored first because showCode() reads the scale from it.
    void arrange(const auth_overlay_layout::Layout& layout) {
        layout_ = layout;
        const double s = layout.scale;
        for (Gtk::Widget* part : parts())
            if (part->get_parent() != nullptr) grid_->remove(*part);
        if (layout.arrangement == auth_overlay_layout::Arrangement::Beside) {
            // Beside the texts, the code spans the four rows that the title, instruction, PIN and
            // button take in the second column. In the other arrangement it sits between the title
            // and the instruction, in a single column.
            grid_->attach(*qr_, 0, 0, 1, 4);
            grid_->attach(*title_, 1, 0, 1, 1);
            grid_->attach(*instruction_, 1, 1, 1, 1);
            grid_->attach(*pin_, 1, 2, 1, 1);
            grid_->attach(*retry_, 1, 3, 1, 1);
        } else {
            grid_->attach(*title_, 0, 0, 1, 1);
            grid_->attach(*qr_, 0, 1, 1, 1);
            grid_->attach(*instruction_, 0, 2, 1, 1);
            grid_->attach(*pin_, 0, 3, 1, 1);
            grid_->attach(*retry_, 0, 4, 1, 1);
        }
        grid_->set_row_spacing(static_cast<guint>(std::lround(auth_overlay_layout::kSpacing * s)));
        grid_->set_column_spacing(static_cast<guint>(std::lround(auth_overlay_layout::kGap * s)));
        // Rounds to whole pixels and never below 1, so that no font size becomes 0. At scale 0.5
        // the title is 14 px and the button's text 6.5, rounded to 7; at 0.05 the button's
        // vertical padding of 0.3 becomes 1.
        const auto px = [s](double v) { return std::max(1L, std::lround(v * s)); };
        char css[640];
        // The zero minimum sizes keep the theme's own minimum for buttons from holding the retry
        // button larger than the scale allows.
        std::snprintf(css, sizeof css,
                      ".vorlind-auth-title { font-size: %ldpx; }"
                      ".vorlind-auth-instruction { font-size: %ldpx; }"
                      ".vorlind-auth-pin { font-size: %ldpx; }"
                      ".vorlind-auth-qr { padding: %ldpx; border-radius: %ldpx; }"
                      "#vorlind-auth-retry { font-size: %ldpx; padding: %ldpx %ldpx; "
                      "min-height: 0; min-width: 0; border-radius: %ldpx; }",
                      px(kTitlePx), px(kInstructionPx), px(kPinPx), px(10), px(12), px(kRetryPx),
                      px(kRetryPadY), px(kRetryPadX), px(5));
        // Loading replaces the provider's earlier rules, so the sizes of the previous scale don't
        // linger.
        scaled_->load_from_data(css);
        if (code_) showCode();
    }

    // The code at the scale of the moment, its modules kept sharp.
    void showCode() {
        // The 20 is the CSS padding of 10 on two sides, so that picture and padding together take
        // up kQrSide at full scale. At scale 0.5 the padding is 5 on each side and the picture
        // half of kQrSide - 20. It is at least 8 pixels wide.
        const int side = std::max(
            8,
            static_cast<int>(std::lround((auth_overlay_layout::kQrSide - 20.0) * layout_.scale)));
        auto full = pixbufOf(code_, 0);
        if (!full) return;
        qr_->set(full->scale_simple(side, side, Gdk::INTERP_NEAREST));
    }

    Gtk::Overlay* parent_;
    Gtk::EventBox* root_ = nullptr;
    GtkWidget* widget_ = nullptr;
    Gtk::Grid* grid_ = nullptr;
    Gtk::Label* title_ = nullptr;
    Gtk::Image* qr_ = nullptr;
    Gtk::Label* instruction_ = nullptr;
    Gtk::Label* pin_ = nullptr;
    Gtk::Button* retry_ = nullptr;
    Glib::RefPtr<Gtk::CssProvider> scaled_;
    // The layout in force, against which relayout() judges whether anything has to move.
    auth_overlay_layout::Layout layout_{};
    // The size of the last pass and the number of passes made since the size or content last
    // changed.
    int lastWidth_ = 0, lastHeight_ = 0, rounds_ = 0;
    bool contentChanged_ = false;
    ArtImageRef code_;
    sigc::connection idle_;
    std::function<void()> onRetry_;
    // Set once and not cleared: from then on the timer, and not the destructor, removes the widget
    // from its parent.
    bool fading_ = false;
};

// The visualizer window: black, 640 × 360 at first (the size kept from the last run), at
// least 160 × 180, its whole content the drawing area with the read-out over it.
class GtkVisualizerWindow final : public VisualizerWindow {
public:
    GtkVisualizerWindow(std::weak_ptr<GtkShellUi::Shared> shared,
                        std::shared_ptr<EglContextScope> gl, std::shared_ptr<UserDefaults> defaults)
        : shared_(std::move(shared)), defaults_(std::move(defaults)) {
        // The GL stack starts with the first window that draws with it, while the window is
        // built and mapped; until then the app holds none of it.
        if (gl) gl->prepare();
        installCss();
        window_.set_title("Vorlind Amp");
        window_.set_name("vorlind-visualizer");
        window_.get_style_context()->add_class("vorlind-viz");
        window_.set_size_request(kMinWidth, kMinHeight);
        int width = kWindowWidth, height = kWindowHeight;
        nlohmann::json saved;
        // The saved value is used only if it is an array of exactly two integers; anything else
        // leaves the default size. Each side is raised to its minimum, so a saved [100, 900] opens
        // at 160 × 900.
        if (defaults_ && defaults_->getJson(kWindowSizeKey, saved) && saved.is_array() &&
            saved.size() == 2 && saved[0].is_number_integer() && saved[1].is_number_integer()) {
            width = std::max(kMinWidth, saved[0].get<int>());
            height = std::max(kMinHeight, saved[1].get<int>());
        }
        window_.set_default_size(width, height);
        window_.set_position(Gtk::WIN_POS_CENTER);
        area_.set_hexpand(true);
        area_.set_vexpand(true);
        area_.set_can_focus(true);
        hud_.get_style_context()->add_class("vorlind-hud");
        // Top right, clear of the overlay's art at the left and its seek bar at the foot.
        hud_.set_halign(Gtk::ALIGN_END);
        hud_.set_valign(Gtk::ALIGN_START);
        hud_.set_margin_end(12);
        hud_.set_margin_top(12);
        hud_.set_xalign(0);
        // Keeps the read-out hidden through the show_all() below. It appears with the surface's
        // first showHud().
        hud_.set_no_show_all(true);
        overlay_.add(area_);
        overlay_.add_overlay(hud_);
        window_.add(overlay_);
        overlay_.show_all();
        // The surface keeps references to the area and the label, so it is made after both are set
        // up, and being declared after them it is destroyed before them.
        surface_ = std::make_unique<GtkVisualizerSurface>(area_, hud_, std::move(gl));

        window_.signal_delete_event().connect([this](GdkEventAny*) {
            // The size has to be saved before hiding, because saveSize() does nothing for a window
            // that isn't visible.
            saveSize();
            window_.hide();
            if (onWillClose) onWillClose();
            return true;  // the owner lets the window go
        });
        window_.signal_window_state_event().connect([this](GdkEventWindowState* e) {
            // The event carries the window's real state, so it overrides what toggleFullScreen()
            // assumed.
            fullScreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            // A withdrawn window counts as minimised too, so hiding it stops the drawing just as
            // iconifying does. Either this or being covered is enough to stop it.
            minimised_ = (e->new_window_state &
                          (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
            surface_->setShown(!minimised_ && !covered_);
            return false;
        });
        // A window wholly covered by others draws nothing (where the X server tells: without
        // a compositing manager).
        window_.add_events(Gdk::VISIBILITY_NOTIFY_MASK);
        window_.signal_visibility_notify_event().connect([this](GdkEventVisibility* e) {
            covered_ = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
            surface_->setShown(!minimised_ && !covered_);
            return false;
        });
        window_.signal_key_press_event().connect(
            [this](GdkEventKey* e) {
                auto ui = shared_.lock();
                // X11 keycodes are the kernel's evdev codes plus 8: keycode 38 is evdev 30, the A
                // key. Codes below 8 have no counterpart and become 0.
                const uint32_t evdev = e->hardware_keycode >= 8 ? e->hardware_keycode - 8 : 0;
                if (ui && ui->monitor && ui->monitor(evdev)) return true;
                if (onViewKey) {
                    // The view gets the typed character as UTF-8 text, so layout and Shift are
                    // already applied. Keys without a character, such as the arrows, give 0 and go
                    // on to GTK's own handling.
                    const guint32 ch = gdk_keyval_to_unicode(e->keyval);
                    if (ch != 0) {
                        const std::string text = Glib::ustring(1, static_cast<gunichar>(ch));
                        if (onViewKey(text)) return true;
                    }
                }
                return false;
            },
            false);
        // The drawing area's size is known once the window is laid out.
        gtk_widget_realize(GTK_WIDGET(window_.gobj()));
    }
    ~GtkVisualizerWindow() override {
        // Dropping the surface first removes its tick callback and releases its GL targets while
        // the drawing area still exists.
        surface_.reset();
        window_.hide();
    }

    VisualizerSurface& surface() override { return *surface_; }
    bool isVisible() const override { return window_.get_visible(); }
    bool isKey() const override { return window_.is_active() || window_.has_toplevel_focus(); }
    bool isFullScreen() const override { return fullScreen_; }
    void toggleFullScreen() override {
        if (fullScreen_)
            window_.unfullscreen();
        else
            window_.fullscreen();
        // Flipped at once, so that isFullScreen() and a second toggle see the requested state
        // before the window manager has answered.
        fullScreen_ = !fullScreen_;
    }
    // Focus goes to the drawing area after the window is shown and raised.
    void makeKeyAndOrderFront() override {
        window_.show();
        window_.present();
        area_.grab_focus();
    }
    void orderOut() override {
        saveSize();
        window_.hide();
    }
    std::unique_ptr<AuthOverlayWidget> createAuthOverlay() override {
        return std::make_unique<GtkAuthOverlay>(overlay_);
    }

    Gtk::Window& window() { return window_; }

private:
    // Stores width and height as a two-element array, the form the constructor reads back. Without
    // a defaults store, or with a side of 0, nothing is written.
    void saveSize() {
        if (!defaults_ || !window_.get_visible()) return;
        int w = 0, h = 0;
        window_.get_size(w, h);
        if (w > 0 && h > 0) defaults_->setJson(kWindowSizeKey, nlohmann::json::array({w, h}));
    }

    std::weak_ptr<GtkShellUi::Shared> shared_;
    std::shared_ptr<UserDefaults> defaults_;
    Gtk::Window window_;
    Gtk::Overlay overlay_;
    Gtk::DrawingArea area_;
    Gtk::Label hud_;
    std::unique_ptr<GtkVisualizerSurface> surface_;
    // Kept up to date by the window's event handlers; minimised_ and covered_ together decide
    // whether the surface is shown.
    bool fullScreen_ = false;
    bool minimised_ = false;
    bool covered_ = false;
};

}  // namespace

GtkShellUi::GtkShellUi(Config config) : shared_(std::make_shared<Shared>()) {
    shared_->config = std::move(config);
}

GtkShellUi::~GtkShellUi() = default;

std::unique_ptr<StatusItem> GtkShellUi::createStatusItem() {
    return std::make_unique<TrayStatusItem>(TrayStatusItem::Config{shared_->config.iconThemePath});
}

std::unique_ptr<VisualizerWindow> GtkShellUi::createVisualizerWindow() {
    // The icons are set up before the window is built.
    useAppIcons(shared_->config.iconThemePath);
    return std::make_unique<GtkVisualizerWindow>(shared_, shared_->config.gl,
                                                 shared_->config.defaults);
}

std::unique_ptr<ShellSettingsWindow> GtkShellUi::createSettingsWindow(
    std::shared_ptr<AudioEngine> engine, std::function<void()> onSignOut) {
    // Without a hook the caller gets null, and has to cope with there being no settings window.
    if (!shared_->config.makeSettingsWindow) return nullptr;
    useAppIcons(shared_->config.iconThemePath);
    return shared_->config.makeSettingsWindow(std::move(engine), std::move(onSignOut));
}

void GtkShellUi::activate() {
    // The windows present themselves; nothing further to raise on X11.
}

// Stored in the shared state, so windows that are already open use the new monitor from their next
// key press on.
void GtkShellUi::setKeyMonitor(KeyMonitor monitor) { shared_->monitor = std::move(monitor); }

void GtkShellUi::terminate() {
    if (shared_->config.onTerminate) shared_->config.onTerminate();
}

}  // namespace vorlind
