#include "app/shell/gtk/gtk_shell_ui.h"

#include <gtkmm.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/seam/user_defaults.h"
#include "app/shell/gtk/egl_context.h"
#include "app/shell/gtk/gtk_visualizer_surface.h"
#include "app/shell/now_playing_state.h"

namespace vorlind {

namespace {

constexpr const char* kIndicatorId = "vorlind-amp";
constexpr const char* kWindowSizeKey = "VorlindAmpViz";
constexpr int kWindowWidth = 640, kWindowHeight = 360;
constexpr int kMinWidth = 160, kMinHeight = 180;

Glib::RefPtr<Gdk::Pixbuf> pixbufOf(const ArtImageRef& image, int size) {
    if (!image || image->width == 0 || image->height == 0 ||
        image->rgba.size() < static_cast<size_t>(image->width) * image->height * 4)
        return {};
    auto pixbuf = Gdk::Pixbuf::create_from_data(
        image->rgba.data(), Gdk::COLORSPACE_RGB, true, 8, static_cast<int>(image->width),
        static_cast<int>(image->height), static_cast<int>(image->width * 4));
    // The bytes belong to the image: the copy owns its own.
    pixbuf = pixbuf->copy();
    if (size > 0) pixbuf = pixbuf->scale_simple(size, size, Gdk::INTERP_BILINEAR);
    return pixbuf;
}

void installCss() {
    static bool done = false;
    if (done) return;
    done = true;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        ".vorlind-viz { background-color: black; }"
        ".vorlind-auth { background-color: rgba(20, 20, 24, 0.85); }"
        ".vorlind-auth-title { color: white; font-size: 28px; font-weight: bold; }"
        ".vorlind-auth-instruction { color: rgba(255, 255, 255, 0.7); font-size: 14px; }"
        ".vorlind-auth-pin { color: white; font-size: 36px; font-weight: bold; "
        "font-family: monospace; }"
        ".vorlind-auth-qr { background-color: white; border-radius: 12px; padding: 10px; }"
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
    Gtk::Window* lastActive = nullptr;
};

// ---- Status item -------------------------------------------------------------------------

namespace {

// The status item: an AppIndicator whose GtkMenu is built from the menu model afresh at
// every change (the tray host reads it over the bus).
class GtkStatusItem final : public StatusItem {
public:
    explicit GtkStatusItem(const std::string& iconFolder) {
        menu_ = Gtk::make_managed<Gtk::Menu>();
        g_object_ref_sink(menu_->gobj());
        menu_->signal_show().connect([this] {
            if (model_) model_->willOpen();
        });
        if (!iconFolder.empty()) Gtk::IconTheme::get_default()->append_search_path(iconFolder);
        if (trayHostRuns()) {
            indicator_ = app_indicator_new(kIndicatorId, "vorlind-amp-note",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (!iconFolder.empty())
                app_indicator_set_icon_theme_path(indicator_, iconFolder.c_str());
            app_indicator_set_title(indicator_, "Vorlind Amp");
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
            app_indicator_set_menu(indicator_, menu_->gobj());
        } else {
            // No tray host on the bus: an icon in the X11 system tray, where there is one.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            statusIcon_ = gtk_status_icon_new_from_icon_name("vorlind-amp-note");
            gtk_status_icon_set_title(statusIcon_, "Vorlind Amp");
            g_signal_connect(statusIcon_, "popup-menu",
                             G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                                 gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                             }),
                             menu_->gobj());
            g_signal_connect(statusIcon_, "activate",
                             G_CALLBACK(+[](GtkStatusIcon*, gpointer menu) {
                                 gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                             }),
                             menu_->gobj());
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
    }
    ~GtkStatusItem() override {
        changed_.disconnect();
        stateConnection_.disconnect();
        if (indicator_ != nullptr) g_object_unref(indicator_);
        if (statusIcon_ != nullptr) g_object_unref(statusIcon_);
        g_object_unref(menu_->gobj());
    }

    // Whether a StatusNotifier host (the desktop's tray) is on the session bus.
    static bool trayHostRuns() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        return owned == TRUE;
    }

    void setIcon(const std::string& iconName, const std::string& description) override {
        if (iconName == icon_) return;
        icon_ = iconName;
        if (indicator_ != nullptr)
            app_indicator_set_icon_full(indicator_, iconName.c_str(), description.c_str());
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (statusIcon_ != nullptr)
            gtk_status_icon_set_from_icon_name(statusIcon_, iconName.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    const std::string& icon() const { return icon_; }
    void setMenu(std::shared_ptr<Menu> menu) override {
        changed_.disconnect();
        model_ = std::move(menu);
        if (model_) changed_ = model_->changed.connect([this] { scheduleBuild(); });
        build();
    }

    Gtk::Menu& gtkMenu() { return *menu_; }

private:
    // Rebuilds once, after the signal that asked for it has returned.
    void scheduleBuild() {
        if (buildPending_) return;
        buildPending_ = true;
        std::weak_ptr<bool> alive = alive_;
        Glib::signal_idle().connect_once([this, alive] {
            if (alive.expired()) return;
            buildPending_ = false;
            build();
        });
    }

    void build() {
        stateConnection_.disconnect();
        subConnections_.clear();
        for (Gtk::Widget* child : menu_->get_children()) menu_->remove(*child);
        if (model_) fill(*menu_, *model_);
        menu_->show_all();
        hideInvisible(*menu_);
    }

    static void hideInvisible(Gtk::Menu& menu) {
        for (Gtk::Widget* child : menu.get_children()) {
            const char* hidden = static_cast<const char*>(child->get_data("vorlind-hidden"));
            if (hidden != nullptr) child->hide();
        }
    }

    void fill(Gtk::Menu& target, Menu& model) {
        for (const auto& item : model.items) add(target, item);
    }

    void add(Gtk::Menu& target, const std::shared_ptr<MenuItem>& item) {
        switch (item->kind) {
            case MenuItem::Kind::Separator:
                target.append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
                return;
            case MenuItem::Kind::NowPlaying:
                addNowPlaying(target, item->nowPlaying);
                return;
            case MenuItem::Kind::Submenu: {
                auto* entry = Gtk::make_managed<Gtk::MenuItem>(item->title);
                auto* sub = Gtk::make_managed<Gtk::Menu>();
                if (item->submenu) {
                    std::weak_ptr<Menu> weakSub = item->submenu;
                    // The submenu's own contents follow its model too.
                    subConnections_.emplace_back(
                        item->submenu->changed.connect([this] { scheduleBuild(); }));
                    fill(*sub, *item->submenu);
                    sub->signal_show().connect([weakSub] {
                        if (auto m = weakSub.lock()) m->willOpen();
                    });
                }
                entry->set_submenu(*sub);
                target.append(*entry);
                return;
            }
            case MenuItem::Kind::Speaker:
                addSpeaker(target, item->speaker);
                return;
            case MenuItem::Kind::Action:
                break;
        }
        Gtk::MenuItem* entry = nullptr;
        if (item->checkable) {
            auto* check = Gtk::make_managed<Gtk::CheckMenuItem>(item->title);
            check->set_active(item->checked);
            entry = check;
        } else {
            entry = Gtk::make_managed<Gtk::MenuItem>(item->title);
        }
        entry->set_sensitive(item->enabled);
        if (!item->visible) entry->set_data("vorlind-hidden", const_cast<char*>("1"));
        std::weak_ptr<MenuItem> weak = item;
        entry->signal_activate().connect([weak] {
            // The action may rebuild the menu: it runs after this signal has returned.
            Glib::signal_idle().connect_once([weak] {
                auto i = weak.lock();
                if (i && i->action) i->action();
            });
        });
        target.append(*entry);
    }

    void addNowPlaying(Gtk::Menu& target, const std::shared_ptr<NowPlayingState>& state) {
        if (!state) return;
        // The title carries the art thumbnail (40 points) where the tray shows item images.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* title = gtk_image_menu_item_new_with_label(state->title.get().c_str());
        if (auto art = pixbufOf(state->artImage.get(), 40)) {
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(title),
                                          gtk_image_new_from_pixbuf(art->gobj()));
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(title), TRUE);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_widget_set_sensitive(title, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(target.gobj()), title);
        if (!state->subtitle.get().empty()) {
            auto* subtitle = Gtk::make_managed<Gtk::MenuItem>(state->subtitle.get());
            subtitle->set_sensitive(false);
            target.append(*subtitle);
        }
        std::weak_ptr<NowPlayingState> weak = state;
        const auto button = [&target, weak](const std::string& label,
                                            void (NowPlayingState::*press)()) {
            auto* entry = Gtk::make_managed<Gtk::MenuItem>(label);
            entry->signal_activate().connect([weak, press] {
                Glib::signal_idle().connect_once([weak, press] {
                    if (auto s = weak.lock()) ((*s).*press)();
                });
            });
            target.append(*entry);
        };
        button("Previous", &NowPlayingState::pressPrevious);
        button(state->isPlaying.get() ? "Pause" : "Play", &NowPlayingState::pressPlayPause);
        button("Next", &NowPlayingState::pressNext);
        // The panel's own changes (its art, the optimistic play symbol) rebuild it.
        stateConnection_ = state->objectWillChange.connect([this] { scheduleBuild(); });
    }

    void addSpeaker(Gtk::Menu& target, const SpeakerRow& row) {
        auto* entry = Gtk::make_managed<Gtk::CheckMenuItem>(row.name);
        entry->set_active(row.isSending);
        auto toggle = row.onToggle;
        entry->signal_activate().connect([toggle] {
            if (toggle) Glib::signal_idle().connect_once(toggle);
        });
        target.append(*entry);
        if (!row.isSending) return;
        // Tray menus hold no sliders: the volume is chosen in steps of ten.
        auto* volume = Gtk::make_managed<Gtk::MenuItem>("    Volume " + std::to_string(row.volume));
        auto* steps = Gtk::make_managed<Gtk::Menu>();
        for (int v = 0; v <= 100; v += 10) {
            auto* step = Gtk::make_managed<Gtk::MenuItem>(std::to_string(v));
            auto onVolume = row.onVolume;
            step->signal_activate().connect([onVolume, v] {
                if (onVolume) onVolume(v);
            });
            steps->append(*step);
        }
        volume->set_submenu(*steps);
        target.append(*volume);
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool buildPending_ = false;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* statusIcon_ = nullptr;
    std::string icon_;
    Gtk::Menu* menu_ = nullptr;
    std::shared_ptr<Menu> model_;
    ScopedConnection changed_;
    ScopedConnection stateConnection_;
    std::vector<ScopedConnection> subConnections_;
};

// ---- Sign-in overlay and visualizer window -----------------------------------------------

// The sign-in overlay's widgets over the visualizer.
class GtkAuthOverlay final : public AuthOverlayWidget {
public:
    explicit GtkAuthOverlay(Gtk::Overlay& parent) : parent_(&parent) {
        root_ = Gtk::make_managed<Gtk::EventBox>();
        root_->get_style_context()->add_class("vorlind-auth");
        root_->set_name("vorlind-auth");
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 20);
        box->set_halign(Gtk::ALIGN_CENTER);
        box->set_valign(Gtk::ALIGN_CENTER);
        title_ = Gtk::make_managed<Gtk::Label>("Vorlind Amp");
        title_->get_style_context()->add_class("vorlind-auth-title");
        qr_ = Gtk::make_managed<Gtk::Image>();
        qr_->get_style_context()->add_class("vorlind-auth-qr");
        qr_->set_size_request(220, 220);
        qr_->set_halign(Gtk::ALIGN_CENTER);
        instruction_ = Gtk::make_managed<Gtk::Label>("");
        instruction_->set_justify(Gtk::JUSTIFY_CENTER);
        instruction_->get_style_context()->add_class("vorlind-auth-instruction");
        pin_ = Gtk::make_managed<Gtk::Label>("");
        pin_->set_name("vorlind-auth-pin");
        pin_->get_style_context()->add_class("vorlind-auth-pin");
        retry_ = Gtk::make_managed<Gtk::Button>("Sign In");
        retry_->set_halign(Gtk::ALIGN_CENTER);
        retry_->signal_clicked().connect([this] {
            if (onRetry_) onRetry_();
        });
        box->pack_start(*title_, Gtk::PACK_SHRINK);
        box->pack_start(*qr_, Gtk::PACK_SHRINK);
        box->pack_start(*instruction_, Gtk::PACK_SHRINK);
        box->pack_start(*pin_, Gtk::PACK_SHRINK);
        box->pack_start(*retry_, Gtk::PACK_SHRINK);
        root_->add(*box);
        parent_->add_overlay(*root_);
        root_->show_all();
        qr_->hide();
        instruction_->hide();
        pin_->hide();
        retry_->hide();
        root_->hide();
        // The GTK object outlives its C++ wrapper, which GTK lets go of when the window goes.
        widget_ = GTK_WIDGET(g_object_ref(root_->gobj()));
    }
    ~GtkAuthOverlay() override {
        // A fade in progress keeps the widgets until it has removed them.
        GtkWidget* parent = gtk_widget_get_parent(widget_);
        if (!fading_ && parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), widget_);
        g_object_unref(widget_);
    }

    void setOverlayVisible(bool visible) override { root_->set_visible(visible); }
    void setPin(const std::string& pin) override {
        pin_->set_text(pin);
        pin_->show();
    }
    void setInstruction(const std::string& text) override {
        instruction_->set_text(text);
        instruction_->show();
    }
    void setQrCode(ArtImageRef image) override {
        auto pixbuf = pixbufOf(image, 0);
        if (pixbuf) {
            qr_->set(pixbuf);
            qr_->show();
        } else {
            qr_->hide();
        }
    }
    void setRetryVisible(bool visible) override { retry_->set_visible(visible); }
    void setOnRetry(std::function<void()> action) override { onRetry_ = std::move(action); }
    void fadeOutAndRemove() override {
        if (fading_) return;
        fading_ = true;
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
    Gtk::Overlay* parent_;
    Gtk::EventBox* root_ = nullptr;
    GtkWidget* widget_ = nullptr;
    Gtk::Label* title_ = nullptr;
    Gtk::Image* qr_ = nullptr;
    Gtk::Label* instruction_ = nullptr;
    Gtk::Label* pin_ = nullptr;
    Gtk::Button* retry_ = nullptr;
    std::function<void()> onRetry_;
    bool fading_ = false;
};

// The visualizer window: black, 640 × 360 at first (the size kept from the last run), at
// least 160 × 180, its whole content the drawing area with the read-out over it.
class GtkVisualizerWindow final : public VisualizerWindow {
public:
    GtkVisualizerWindow(std::weak_ptr<GtkShellUi::Shared> shared,
                        std::shared_ptr<EglContextScope> gl, std::shared_ptr<UserDefaults> defaults)
        : shared_(std::move(shared)), defaults_(std::move(defaults)) {
        installCss();
        window_.set_title("Vorlind Amp");
        window_.set_name("vorlind-visualizer");
        window_.get_style_context()->add_class("vorlind-viz");
        window_.set_size_request(kMinWidth, kMinHeight);
        int width = kWindowWidth, height = kWindowHeight;
        nlohmann::json saved;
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
        hud_.set_halign(Gtk::ALIGN_START);
        hud_.set_valign(Gtk::ALIGN_START);
        hud_.set_margin_start(12);
        hud_.set_margin_top(64);
        hud_.set_xalign(0);
        hud_.set_no_show_all(true);
        overlay_.add(area_);
        overlay_.add_overlay(hud_);
        window_.add(overlay_);
        overlay_.show_all();
        surface_ = std::make_unique<GtkVisualizerSurface>(area_, hud_, std::move(gl));

        window_.signal_delete_event().connect([this](GdkEventAny*) {
            saveSize();
            window_.hide();
            if (onWillClose) onWillClose();
            return true;  // the owner lets the window go
        });
        window_.signal_window_state_event().connect([this](GdkEventWindowState* e) {
            fullScreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            return false;
        });
        window_.signal_key_press_event().connect(
            [this](GdkEventKey* e) {
                auto ui = shared_.lock();
                const uint32_t evdev = e->hardware_keycode >= 8 ? e->hardware_keycode - 8 : 0;
                if (ui && ui->monitor && ui->monitor(evdev)) return true;
                if (onViewKey) {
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
        fullScreen_ = !fullScreen_;
    }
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
    bool fullScreen_ = false;
};

}  // namespace

GtkShellUi::GtkShellUi(Config config) : shared_(std::make_shared<Shared>()) {
    shared_->config = std::move(config);
}

GtkShellUi::~GtkShellUi() = default;

std::unique_ptr<StatusItem> GtkShellUi::createStatusItem() {
    return std::make_unique<GtkStatusItem>(shared_->config.iconFolder);
}

std::unique_ptr<VisualizerWindow> GtkShellUi::createVisualizerWindow() {
    return std::make_unique<GtkVisualizerWindow>(shared_, shared_->config.gl,
                                                 shared_->config.defaults);
}

std::unique_ptr<ShellSettingsWindow> GtkShellUi::createSettingsWindow(
    std::shared_ptr<AudioEngine> engine, std::function<void()> onSignOut) {
    if (!shared_->config.makeSettingsWindow) return nullptr;
    return shared_->config.makeSettingsWindow(std::move(engine), std::move(onSignOut));
}

void GtkShellUi::activate() {
    // The windows present themselves; nothing further to raise on X11.
}

void GtkShellUi::setKeyMonitor(KeyMonitor monitor) { shared_->monitor = std::move(monitor); }

bool GtkShellUi::keyPressed(uint32_t evdevCode) {
    return shared_->monitor && shared_->monitor(evdevCode);
}

void GtkShellUi::terminate() {
    if (shared_->config.onTerminate) shared_->config.onTerminate();
}

}  // namespace vorlind
