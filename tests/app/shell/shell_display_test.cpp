// The shell as a person sees it, on a private X server and session bus (with_display.sh):
// the real GTK windows and menu, the real visualizer on llvmpipe, the media controls on the
// bus driven by another connection, over the engine model and the scripted engine.

#include <gtest/gtest.h>
#include <gtkmm.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/seam/credential_store.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"
#include "app/shell/dbus/mpris_server.h"
#include "app/shell/flat_visualizer_api.h"
#include "app/shell/glib_timers.h"
#include "app/shell/gtk/egl_context.h"
#include "app/shell/gtk/gtk_comparison_window.h"
#include "app/shell/gtk/gtk_shell_ui.h"
#include "app/shell/gtk/quit_watch.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "app/shell/visualizer_view.h"
#include "tests/app/shell/shell_fakes.h"
#include "tests/app/support/fake_engine_api.h"
#include "tests/app/support/glib_loop.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace {

// Turns GTK's main loop until `done` holds; false after the limit.
[[nodiscard]] bool turnUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds limit = vtest::kWaitLimit) {
    return vtest::turnContextUntil(nullptr, done, limit);
}

// Turns the loop for a while (work that has no condition to wait for: a shown window's
// first frames).
void turnFor(std::chrono::milliseconds span) {
    bool over = false;
    const guint t = g_timeout_add(
        static_cast<guint>(span.count()),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    (void)t;
    while (!over) g_main_context_iteration(nullptr, TRUE);
}

// A second connection to the session bus, as a media-key daemon or a desktop widget has.
class BusClient {
public:
    BusClient() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr) return;
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~BusClient() {
        if (connection_ != nullptr) g_object_unref(connection_);
    }
    bool ok() const { return connection_ != nullptr; }

    // Calls a method and turns the loop until its reply; null on an error.
    GVariant* call(const char* interface, const char* method, GVariant* parameters) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        g_dbus_connection_call(
            connection_, "org.mpris.MediaPlayer2.vorlind", "/org/mpris/MediaPlayer2", interface,
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                p->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                p->done = true;
            },
            &pending);
        EXPECT_TRUE(turnUntil([&] { return pending.done; }));
        return pending.reply;
    }
    std::string property(const char* name) {
        GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", name));
        if (reply == nullptr) return "<error>";
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        gchar* text = g_variant_print(inner, FALSE);
        std::string out = text;
        g_free(text);
        g_variant_unref(inner);
        g_variant_unref(reply);
        return out;
    }

private:
    GDBusConnection* connection_ = nullptr;
};

// Every label text under a widget, in tree order.
void collectLabels(Gtk::Widget* widget, std::vector<std::string>& out, bool visibleOnly) {
    if (widget == nullptr || (visibleOnly && !widget->get_visible())) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(widget)) out.push_back(label->get_text());
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(widget)) {
        if (item->get_label().empty() == false &&
            dynamic_cast<Gtk::Label*>(item->get_child()) == nullptr)
            out.push_back(item->get_label());
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(widget))
        for (Gtk::Widget* child : container->get_children()) collectLabels(child, out, visibleOnly);
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

Gtk::Window* visualizerWindow() {
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
        if (w->get_name() == "vorlind-visualizer") return w;
    return nullptr;
}

// The labels of the status item's menu (its GtkMenu lives in a popup toplevel of its own).
std::vector<std::string> menuLabels() {
    std::vector<std::string> out;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        auto* child = w->get_child();
        if (child == nullptr) continue;
        // The menu is not popped up: its items' own visibility is what the tray shows.
        if (auto* menu = dynamic_cast<Gtk::Menu*>(child))
            for (Gtk::Widget* item : menu->get_children()) collectLabels(item, out, true);
    }
    return out;
}

void screenshot(Gtk::Window& window, const std::string& name) {
    const char* folder = std::getenv("VORLIND_SCREENSHOT_DIR");
    if (folder == nullptr) return;
    std::filesystem::create_directories(folder);
    auto gdk = window.get_window();
    if (!gdk) return;
    auto pixbuf = Gdk::Pixbuf::create(gdk, 0, 0, gdk->get_width(), gdk->get_height());
    if (pixbuf) pixbuf->save(std::string(folder) + "/" + name + ".png", "png");
}

// An X11 system tray of the test's own, as far as the program can tell: it holds the tray's
// selection, so that the status item takes the X11 road (its GTK menu) as on a desktop with
// a tray. Nothing is ever docked in it.
struct XTraySelection {
    XTraySelection() {
        owner = gtk_invisible_new();
        gtk_widget_realize(owner);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_selection_owner_set_for_display(gdk_display_get_default(), gtk_widget_get_window(owner),
                                            gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE),
                                            GDK_CURRENT_TIME, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    ~XTraySelection() { gtk_widget_destroy(owner); }
    XTraySelection(const XTraySelection&) = delete;
    XTraySelection& operator=(const XTraySelection&) = delete;
    GtkWidget* owner = nullptr;
};

struct DisplayRig {
    DisplayRig() {
        defaults = std::make_shared<vorlind::UserDefaults>(
            vorlind::UserDefaults::Config{(dir.path() / "config").string()});
        credentials = std::make_shared<vorlind::CredentialStore>(vorlind::CredentialStore::Config{
            (dir.path() / "config").string(), false, main, utility});
        vorlind::installEngineDispatcher(*api, main);
        vorlind::GtkShellUi::Config uc;
        uc.gl = gl;
        uc.defaults = defaults;
        uc.onTerminate = [this] { ++terminations; };
        ui = std::make_unique<vorlind::GtkShellUi>(std::move(uc));
        busUp = mpris.start();
    }
    ~DisplayRig() {
        if (delegate) delegate->applicationWillTerminate();
        delegate.reset();
        (void)turnUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
        (void)reaper->waitIdle(vtest::kWaitLimit);
        ui.reset();
    }
    void launch(std::vector<std::string> args) {
        vorlind::MenuBarAppDelegate::Config c;
        c.mainThread = main;
        c.api = api;
        c.reaper = reaper;
        c.defaults = defaults;
        c.credentials = credentials;
        c.userInitiated = user;
        c.utility = utility;
        c.visualizer = viz;
        c.imageLoader = images;
        c.timers = &timers;
        c.ui = ui.get();
        c.remoteCommands = &mpris;
        c.nowPlayingInfo = &mpris;
        c.systemFont = [](const std::string&, bool bold) -> std::string {
            // DejaVu Sans, as fontconfig finds it on the machines the tests run on.
            return bold ? "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
                        : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        };
        c.argv = std::move(args);
        c.argv.insert(c.argv.begin(), "vorlind");
        delegate = std::make_shared<vorlind::MenuBarAppDelegate>(std::move(c));
        delegate->applicationDidFinishLaunching();
        // The stored sign-in is read off the main thread: the launch ends with its answer,
        // signed in or with the sign-in overlay up.
        EXPECT_TRUE(turnUntil([this] { return delegate->engine() || delegate->authOverlay(); }));
    }
    BriskenEngine* engineHandle() const {
        auto e = delegate ? delegate->engine() : nullptr;
        return e && e->handle ? e->handle->raw() : nullptr;
    }

    XTraySelection tray;
    vtest::TempDir dir;
    std::shared_ptr<vorlind::GlibMainThread> main = std::make_shared<vorlind::GlibMainThread>();
    std::shared_ptr<vtest::FakeEngineApi> api = std::make_shared<vtest::FakeEngineApi>();
    std::shared_ptr<vorlind::EngineReaper> reaper = std::make_shared<vorlind::EngineReaper>();
    std::shared_ptr<vorlind::UserDefaults> defaults;
    std::shared_ptr<vorlind::CredentialStore> credentials;
    std::shared_ptr<vorlind::WorkQueue> user =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::pool("disp-user", 2));
    std::shared_ptr<vorlind::WorkQueue> utility =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::serial("disp-util", -1));
    std::shared_ptr<vorlind::EglContextScope> gl = std::make_shared<vorlind::EglContextScope>();
    std::shared_ptr<vorlind::FlatVisualizerApi> viz =
        std::make_shared<vorlind::FlatVisualizerApi>(gl);
    std::shared_ptr<shelltest::FakeImageLoader> images =
        std::make_shared<shelltest::FakeImageLoader>();
    vorlind::GlibTimers timers;
    std::unique_ptr<vorlind::GtkShellUi> ui;
    vorlind::MprisServer mpris{vorlind::MprisServer::Config{}};
    bool busUp = false;
    int terminations = 0;
    std::shared_ptr<vorlind::MenuBarAppDelegate> delegate;
};

}  // namespace

class ShellDisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool initialised = false;
        if (!initialised) {
            int argc = 0;
            char** argv = nullptr;
            initialised = gtk_init_check(&argc, &argv);
            if (initialised) static Gtk::Main kit;
        }
    }
    void SetUp() override {
        if (!Gdk::Display::get_default()) GTEST_SKIP() << "no display";
    }
};

// Launch without a sign-in: the real window opens with the visualizer drawing and the
// overlay over it; the PIN appears; the token hides the window and connects; the tray menu
// then shows the track; the media controls on the bus show it and carry commands back.
TEST_F(ShellDisplayTest, SignInThenTheMenuAndTheMediaControlsFollowTheTrack) {
    DisplayRig rig;
    ASSERT_TRUE(rig.busUp);
    rig.launch({});
    Gtk::Window* window = visualizerWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(turnUntil([&] { return window->get_mapped(); }));
    vorlind::VisualizerView* view = rig.delegate->visualizerView();
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->handle(), nullptr) << "the visualizer needs OpenGL 4.5 core (llvmpipe)";
    int frames = 0;
    view->onFrame = [&frames] { ++frames; };
    ASSERT_TRUE(turnUntil([&] { return frames >= 3; }));
    EXPECT_TRUE(view->isInitialized());

    ASSERT_NE(rig.delegate->authOverlay(), nullptr);
    rig.api->firePin(rig.delegate->authOverlay()->weakHandle, "WXYZ", "21");
    rig.api->firePin(rig.delegate->authOverlay()->strongHandle, "QRQR", "22");
    turnFor(std::chrono::milliseconds(100));
    std::vector<std::string> shown;
    collectLabels(window, shown, true);
    EXPECT_TRUE(contains(shown, "Vorlind Amp"));
    EXPECT_TRUE(contains(shown, "WXYZ"));
    EXPECT_TRUE(contains(shown, "Point your camera at the code\nor visit plex.tv/link and enter"));
    screenshot(*window, "sign-in");
    EXPECT_TRUE(contains(menuLabels(), "Sign In\u2026"));

    rig.api->fireToken(rig.delegate->authOverlay()->weakHandle, "tok", "me");
    ASSERT_TRUE(turnUntil([&] { return rig.engineHandle() != nullptr; }));
    EXPECT_FALSE(window->get_visible());
    // Stored once the keyring (here the file) has taken it, while the app went on.
    EXPECT_TRUE(turnUntil([&] { return rig.credentials->read("BriskenAuthToken") == "tok"; }));

    BriskenEngine* h = rig.engineHandle();
    BriskenTrackInfo t{};
    t.title = "Glass Song";
    t.artist = "The Band";
    t.album = "Night";
    t.thumb_path = "";
    t.rating_key = "42";
    t.machine_id = "m1";
    t.duration_ms = 180000;
    rig.api->fireTrack(h, t);
    rig.api->fireState(h, true, false);
    BusClient client;
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(turnUntil([&] { return client.property("PlaybackStatus") == "'Playing'"; }));
    const std::string metadata = client.property("Metadata");
    EXPECT_NE(metadata.find("'xesam:title': <'Glass Song'>"), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("'mpris:length': <int64 180000000>"), std::string::npos) << metadata;
    ASSERT_TRUE(turnUntil([] { return contains(menuLabels(), "Glass Song"); }));
    const auto labels = menuLabels();
    EXPECT_TRUE(contains(labels, "The Band \u2014 Night"));
    EXPECT_TRUE(contains(labels, "Pause"));
    EXPECT_FALSE(contains(labels, "Sign In\u2026"));

    // A media key's PlayPause reaches the engine.
    GVariant* reply = client.call("org.mpris.MediaPlayer2.Player", "PlayPause", nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    const auto calls = rig.api->callsOf(h);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "playPause"), 1);
}

// Every part of the sign-in overlay, the whole PIN among them, lies inside the window at its
// default size and down to the smallest size it allows (at 640 × 360 the PIN used to be cut
// off below the code).
TEST_F(ShellDisplayTest, TheSignInOverlayFitsItsWindowAtEverySize) {
    DisplayRig rig;
    rig.launch({});
    Gtk::Window* window = visualizerWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(turnUntil([&] { return window->get_mapped(); }));
    ASSERT_NE(rig.delegate->authOverlay(), nullptr);
    rig.api->firePin(rig.delegate->authOverlay()->weakHandle, "WXYZ", "21");
    rig.api->firePin(rig.delegate->authOverlay()->strongHandle, "QRQR", "22");
    // The weak session fails afterwards: the retry button joins the PIN and the code.
    rig.api->firePinError(rig.delegate->authOverlay()->weakHandle, "PIN polling timed out");

    const auto part = [window](const char* name) -> Gtk::Widget* {
        std::function<Gtk::Widget*(Gtk::Widget*)> find = [&](Gtk::Widget* w) -> Gtk::Widget* {
            if (w->get_name() == name) return w;
            if (auto* c = dynamic_cast<Gtk::Container*>(w))
                for (Gtk::Widget* child : c->get_children())
                    if (Gtk::Widget* f = find(child)) return f;
            return nullptr;
        };
        return find(window);
    };
    const char* names[] = {"vorlind-auth-title", "vorlind-auth-qr", "vorlind-auth-instruction",
                           "vorlind-auth-pin", "vorlind-auth-retry"};
    // Inside the window, and at least as large as it asks to be (nothing squeezed).
    const auto fits = [&](int width, int height, std::string& why) {
        for (const char* name : names) {
            Gtk::Widget* w = part(name);
            if (w == nullptr || !w->get_mapped()) {
                why = std::string(name) + " is not shown";
                return false;
            }
            int x = 0, y = 0;
            if (!w->translate_coordinates(*window, 0, 0, x, y)) return false;
            const int wide = w->get_allocated_width(), high = w->get_allocated_height();
            int minimum = 0, natural = 0;
            w->get_preferred_height_for_width(wide, minimum, natural);
            if (x < 0 || y < 0 || x + wide > width || y + high > height || high < minimum) {
                why = std::string(name) + " at " + std::to_string(x) + "," + std::to_string(y) +
                      " " + std::to_string(wide) + "x" + std::to_string(high) + " (needs " +
                      std::to_string(minimum) + ") in " + std::to_string(width) + "x" +
                      std::to_string(height);
                return false;
            }
        }
        return true;
    };
    struct Size {
        int width, height;
        const char* shot;
    };
    // At the default size nothing is shrunk: the PIN in its full 36-pixel face.
    const auto pinHeight = [&] {
        Gtk::Widget* pin = part("vorlind-auth-pin");
        return pin != nullptr ? pin->get_allocated_height() : 0;
    };
    for (const Size size : {Size{640, 360, "sign-in-640x360"}, Size{160, 180, "sign-in-160x180"},
                            Size{320, 480, "sign-in-320x480"}, Size{1000, 240, "sign-in-1000x240"},
                            Size{640, 360, nullptr}}) {
        window->resize(size.width, size.height);
        std::string why;
        const bool ok = turnUntil([&] {
            int w = 0, h = 0;
            window->get_size(w, h);
            return w == size.width && h == size.height && fits(w, h, why);
        });
        EXPECT_TRUE(ok) << size.width << "x" << size.height << ": " << why;
        if (size.width == 640 && size.height == 360)
            EXPECT_TRUE(turnUntil([&] { return pinHeight() >= 36; })) << pinHeight();
        if (size.shot == nullptr) continue;
        // Laid out for this size (an idle turn after the allocation) and drawn so before the
        // picture is taken.
        EXPECT_TRUE(turnUntil([] { return !g_main_context_pending(nullptr); }));
        int draws = 0;
        sigc::connection counted = window->signal_draw().connect(
            [&draws](const Cairo::RefPtr<Cairo::Context>&) {
                ++draws;
                return false;
            },
            true);
        window->queue_draw();
        EXPECT_TRUE(turnUntil([&] { return draws > 0; }));
        counted.disconnect();
        screenshot(*window, size.shot);
    }
    std::vector<std::string> shown;
    collectLabels(window, shown, true);
    EXPECT_TRUE(contains(shown, "WXYZ"));
    EXPECT_TRUE(contains(shown, "Sign In"));
}

// The window from the menu: shown with its key monitor, Escape hides it, and the close
// button releases the visualizer while the program goes on.
TEST_F(ShellDisplayTest, WindowFromTheMenuHidesOnEscapeAndClosesWithoutQuitting) {
    DisplayRig rig;
    ASSERT_TRUE(rig.credentials->write("BriskenAuthToken", "tok"));
    rig.launch({});
    ASSERT_NE(rig.engineHandle(), nullptr);
    EXPECT_EQ(visualizerWindow(), nullptr);
    rig.delegate->toggleVisualizer();
    Gtk::Window* window = visualizerWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(turnUntil([&] { return window->get_mapped(); }));
    int frames = 0;
    rig.delegate->visualizerView()->onFrame = [&frames] { ++frames; };
    ASSERT_TRUE(turnUntil([&] { return frames >= 2; }));
    screenshot(*window, "visualizer");

    // Escape (evdev 1) through the window's key path, as the window system delivers it.
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
    event->key.keyval = GDK_KEY_Escape;
    event->key.hardware_keycode = 9;
    event->key.send_event = TRUE;
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    ASSERT_TRUE(turnUntil([&] { return window->is_active() || window->has_toplevel_focus(); },
                          std::chrono::seconds(5)) ||
                true);
    gtk_main_do_event(event);
    gdk_event_free(event);
    // Without a window manager the window may not be focused: then the key must pass.
    if (rig.delegate->vizWindow()->isKey()) {
        EXPECT_FALSE(window->get_visible());
        rig.delegate->showVisualizerWindow();
        ASSERT_TRUE(turnUntil([&] { return window->get_mapped(); }));
    }

    // The close button: the window goes, the visualizer is released, the program stays.
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
    gtk_main_do_event(close);
    gdk_event_free(close);
    ASSERT_TRUE(turnUntil([&] { return rig.delegate->vizWindow() == nullptr; }));
    EXPECT_EQ(rig.delegate->visualizerView(), nullptr);
    EXPECT_EQ(rig.terminations, 0);
    ASSERT_TRUE(turnUntil(
        [] { return visualizerWindow() == nullptr || !visualizerWindow()->get_visible(); }));
}

// The now-playing overlay over a picture drawn at a quarter of the window's size (as a
// software rasteriser's scaler takes it): its text keeps the window's own pixels, drawn after
// the picture is scaled up, not scaled up with it. Over the black of an empty preset folder
// the text's edges are the only ones; the window's neighbouring pixels step by more than a
// quarter of white there, as a picture scaled up four times never does.
TEST_F(ShellDisplayTest, TheOverlaysTextKeepsTheWindowsResolution) {
    DisplayRig rig;
    ASSERT_TRUE(rig.credentials->write("BriskenAuthToken", "tok"));
    rig.launch({});
    BriskenEngine* h = rig.engineHandle();
    ASSERT_NE(h, nullptr);
    rig.delegate->toggleVisualizer();
    Gtk::Window* window = visualizerWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(turnUntil([&] { return window->get_mapped(); }));
    vorlind::VisualizerView* view = rig.delegate->visualizerView();
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->handle(), nullptr) << "the visualizer needs OpenGL 4.5 core (llvmpipe)";
    vorlind::VisualizerView::FrameBudget quarter = view->budget();
    quarter.maxScale = 0.25f;
    view->setBudget(quarter);
    BriskenTrackInfo t{};
    t.title = "Glass Song";
    t.artist = "The Band";
    t.album = "Night";
    t.thumb_path = "";
    t.rating_key = "42";
    t.machine_id = "m1";
    t.duration_ms = 180000;
    rig.api->fireTrack(h, t);
    rig.api->fireState(h, true, false);

    const int width = window->get_window()->get_width();
    const int height = window->get_window()->get_height();
    // Pairs of neighbouring pixels in a row whose green differs by more than 96 of 255.
    const auto sharpSteps = [&] {
        auto shot = Gdk::Pixbuf::create(window->get_window(), 0, 0, width, height);
        if (!shot) return 0;
        int steps = 0;
        for (int y = 0; y < height; ++y) {
            const guint8* row = shot->get_pixels() + y * shot->get_rowstride();
            for (int x = 1; x < width; ++x) {
                const int n = shot->get_n_channels();
                steps += std::abs(row[x * n + 1] - row[(x - 1) * n + 1]) > 96 ? 1 : 0;
            }
        }
        return steps;
    };
    int steps = 0;
    EXPECT_TRUE(turnUntil([&] {
        const auto render = view->renderSize();
        if (render.width == 0 || 4 * render.width > static_cast<uint32_t>(width)) return false;
        steps = sharpSteps();
        return steps >= 200;
    })) << "render "
        << view->renderSize().width << "x" << view->renderSize().height << " for " << width << "x"
        << height << ", " << steps << " sharp steps";
    screenshot(*window, "overlay-quarter-scale");
}

// The shader comparison window: the legacy translator's picture left of the green divider,
// the syntax-tree translator's right of it, tagged "OLD" and "NEW". The preset's composite
// paints (q1, 0.2, 0.6), q1 = 1 from its frame code; the legacy translator's own older block
// layout reads q1 elsewhere, so only green and blue agree, and both tell that each side drew
// its own translated shader rather than the renderer's.
TEST_F(ShellDisplayTest, ShaderComparisonShowsBothTranslatorsEitherSideOfTheDivider) {
    vtest::TempDir dir;
    const auto presets = dir.path() / "presets";
    std::filesystem::create_directories(presets);
    std::ofstream(presets / "Colour.milk") << "[preset00]\nper_frame_1=q1 = 1;\n"
                                              "comp_1=`shader_body\ncomp_2=`{\n"
                                              "comp_3=`  ret = float3(q1, 0.2, 0.6);\ncomp_4=`}\n";
    auto defaults = std::make_shared<vorlind::UserDefaults>(
        vorlind::UserDefaults::Config{(dir.path() / "config").string()});
    auto gl = std::make_shared<vorlind::EglContextScope>();
    if (!gl->available()) GTEST_SKIP() << "no surfaceless EGL";
    vorlind::GlibTimers timers;
    vorlind::GtkComparisonWindow compare({gl, std::make_shared<vorlind::FlatVisualizerApi>(gl),
                                          defaults, &timers, presets.string()});
    compare.window().resize(641, 360);
    compare.show();
    Gtk::Window& window = compare.window();
    ASSERT_TRUE(turnUntil([&] {
        return window.get_mapped() && compare.legacySurface().frames() >= 3 &&
               compare.astSurface().frames() >= 3;
    }));
    const int width = window.get_window()->get_width();
    const int height = window.get_window()->get_height();
    const auto l = vorlind::VisualizerComparisonView::layout(width);
    Glib::RefPtr<Gdk::Pixbuf> shot;
    const auto at = [&](int x, int y) {
        const guint8* p =
            shot->get_pixels() + y * shot->get_rowstride() + x * shot->get_n_channels();
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (int c = 0; c < 3; ++c)
            if (want[c] >= 0 && std::abs(got[c] - want[c]) > 8) return false;
        return true;
    };
    const int y = height * 3 / 4;
    // Each side compiles the preset on its own worker and shows the built-in picture until
    // then, so the window is read until both sides have theirs.
    const auto drawn = [&] {
        shot = Gdk::Pixbuf::create(window.get_window(), 0, 0, width, height);
        return shot && near(at(l.rightClipX + l.rightClipWidth / 2, y), {255, 51, 153}) &&
               near(at(l.leftClipWidth / 2, y), {-1, 51, 153});
    };
    EXPECT_TRUE(turnUntil(drawn));
    ASSERT_TRUE(shot);
    screenshot(window, "shader-comparison");
    EXPECT_TRUE(near(at(l.dividerX, y), {52, 199, 89})) << "the divider";
    EXPECT_TRUE(near(at(l.dividerX + 1, y), {52, 199, 89}));
    EXPECT_TRUE(near(at(l.rightClipX + l.rightClipWidth / 2, y), {255, 51, 153})) << "NEW";
    EXPECT_TRUE(near(at(l.leftClipWidth / 2, y), {-1, 51, 153})) << "OLD";
    EXPECT_EQ(compare.oldLabel().get_text(), "OLD");
    EXPECT_EQ(compare.newLabel().get_text(), "NEW");
    const auto leftOf = [&](Gtk::Label& tag) {
        int x = -1;
        int y = -1;
        tag.translate_coordinates(window, 0, 0, x, y);
        return std::make_pair(x, y);
    };
    EXPECT_EQ(leftOf(compare.oldLabel()), std::make_pair(l.oldLabelX, l.labelY));
    EXPECT_EQ(leftOf(compare.newLabel()), std::make_pair(l.newLabelX, l.labelY));
}

// The quit watch takes SIGINT and SIGTERM over; a child of the program must not inherit
// that, or its Ctrl-C and a plain kill would quit the program instead of ending it.
TEST(QuitWatchTest, AForkedChildTakesTheQuitSignalsBack) {
    vorlind::QuitWatch watch;
    struct sigaction taken {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &taken), 0);
    ASSERT_NE(taken.sa_handler, SIG_DFL);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t inChild;
        pthread_sigmask(SIG_BLOCK, nullptr, &inChild);
        bool usual = !sigismember(&inChild, SIGINT) && !sigismember(&inChild, SIGTERM);
        for (const int signal : {SIGINT, SIGTERM}) {
            struct sigaction action {};
            usual =
                usual && sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
        }
        _exit(usual ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept the program's SIGINT or SIGTERM";
}

static int threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return static_cast<int>(count);
}

// A signal reaches the main loop, which quits at its next turn; the watch holds no thread
// for it. Run in a fresh process, where no other thread comes or goes meanwhile.
TEST(QuitWatchTest, ASignalQuitsTheMainLoopWithoutAThreadOfItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Whatever the process had pending runs first, so that only the watch's own
            // work is counted.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            const int before = threadCount();
            vorlind::QuitWatch watch(vorlind::QuitWatch::Config{std::chrono::minutes(10)});
            if (threadCount() != before) _exit(3);
            bool quit = false;
            watch.onQuit([&quit] { quit = true; });
            kill(getpid(), SIGTERM);
            const bool turned = vtest::turnContextUntil(nullptr, [&quit] { return quit; });
            watch.quitting();
            if (threadCount() != before) _exit(4);
            watch.done();
            _exit(turned ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// A quit whose main loop no longer turns (stuck in a call that does not return) still ends
// within its bound, with a line saying so: whether a signal began it or the program's own
// quit (the menu, the bus).
TEST(QuitWatchTest, AQuitEndsWithinItsBoundWhenTheMainThreadIsStuck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "quitting()");
        EXPECT_EXIT(
            {
                vorlind::QuitWatch watch(vorlind::QuitWatch::Config{std::chrono::milliseconds(200),
                                                                    std::chrono::milliseconds(50)});
                watch.onQuit([] {});
                if (bySignal)
                    kill(getpid(), SIGTERM);
                else
                    watch.quitting();
                for (;;) pause();
            },
            testing::ExitedWithCode(1), "the quit did not end within 200 ms: ending now");
    }
}
