// The real settings window on a private X server (with_display.sh): it opens on the root
// list, slides to an option screen and back, an option chosen there is stored and reaches
// the engine, pointer clicks land on the rows, sign-out closes the window, and screenshots
// of the root list and an option screen are taken.

#include <gdk/gdk.h>
#include <gdkmm/pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scale.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/settings/widgets/settings_window.h"
#include "app/settings/widgets/symbol_icons.h"
#include "tests/app/settings/settings_rig.h"
#include "tests/app/support/glib_loop.h"

namespace {

bool displayReady() {
    static const bool ready = [] {
        if (std::getenv("DISPLAY") == nullptr) return false;
        if (!gtk_init_check(nullptr, nullptr)) return false;
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    return ready;
}

// Turns the GTK loop and the rig's main thread until `done` holds; false after the limit.
[[nodiscard]] bool pumpUntil(settingstest::SettingsRig& rig, const std::function<bool()>& done,
                             std::chrono::milliseconds limit = vtest::kWaitLimit) {
    return vtest::turnContextUntil(nullptr, done, limit, [&rig] { rig.main->runUntilIdle(); });
}

void pumpIdle(settingstest::SettingsRig& rig) {
    rig.main->runUntilIdle();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Every label below `widget`, in tree order.
void labelsOf(Gtk::Widget& widget, std::vector<std::string>& out) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out.push_back(label->get_text());
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children()) labelsOf(*child, out);
}

bool hasLabel(Gtk::Widget& widget, const std::string& text) {
    std::vector<std::string> labels;
    labelsOf(widget, labels);
    for (const auto& l : labels)
        if (l == text) return true;
    return false;
}

// Every widget of type T below `widget` (itself included), in tree order.
template <typename T>
void widgetsOf(Gtk::Widget& widget, std::vector<T*>& out) {
    if (auto* w = dynamic_cast<T*>(&widget)) out.push_back(w);
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children()) widgetsOf(*child, out);
}

// Whether `widget` shows within `root`: it and every container up to `root` visible.
bool shownWithin(Gtk::Widget& widget, Gtk::Widget& root) {
    for (Gtk::Widget* w = &widget; w != nullptr; w = w->get_parent()) {
        if (!w->is_visible()) return false;
        if (w == &root) return true;
    }
    return false;
}

// The texts of the labels shown below `widget`, in tree order (empty ones left out).
std::vector<std::string> visibleLabels(Gtk::Widget& widget) {
    std::vector<Gtk::Label*> labels;
    widgetsOf(widget, labels);
    std::vector<std::string> out;
    for (Gtk::Label* l : labels)
        if (shownWithin(*l, widget) && !l->get_text().empty()) out.push_back(l->get_text());
    return out;
}

// The button of a root-list row; a stand-in that is no row when there is none, so that a
// missing row fails the checks made on it.
Gtk::Button& rowButton(vorlind::SettingsWindow& window, const std::string& id) {
    static Gtk::Button* missing = new Gtk::Button();
    vorlind::RowWidget* row = window.rootList().row(id);
    auto* button = row ? dynamic_cast<Gtk::Button*>(&row->widget()) : nullptr;
    EXPECT_NE(button, nullptr) << "no button row " << id;
    return button ? *button : *missing;
}

vorlind::SettingsOptionRow* option(vorlind::SettingsWindow& window, const std::string& name) {
    if (!window.subScreen()) return nullptr;
    for (const auto& row : window.subScreen()->options())
        if (row->name() == name) return row.get();
    return nullptr;
}

// Settled on `child`: shown and no slide under way.
bool settledOn(vorlind::SettingsWindow& window, Gtk::Widget* child) {
    return child && window.stack().get_visible_child() == child &&
           !window.stack().get_transition_running();
}

// A pointer press and release on `widget` at (x, y) of its own allocation, through the X
// server, as a person's click arrives.
void click(Gtk::Widget& widget, int x, int y) {
    Gtk::Window* top = dynamic_cast<Gtk::Window*>(widget.get_toplevel());
    ASSERT_NE(top, nullptr);
    int wx = 0, wy = 0;
    ASSERT_TRUE(widget.translate_coordinates(*top, x, y, wx, wy));
    GdkWindow* target = top->get_window()->gobj();
    ASSERT_TRUE(gdk_test_simulate_button(target, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_PRESS));
    ASSERT_TRUE(
        gdk_test_simulate_button(target, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_RELEASE));
}

// The slider of the "Seek Fade" row and the scrolled list it is in, the list scrolled so that
// the row stands `below` (a share of the view's height) under the top of its view; null
// parts when the row, its one slider or the list is missing.
struct SliderInList {
    Gtk::Scale* scale = nullptr;
    Gtk::ScrolledWindow* list = nullptr;
};
SliderInList seekFadeInView(vorlind::SettingsWindow& window, double below) {
    vorlind::RowWidget* fade = window.rootList().row("Seek Fade");
    if (fade == nullptr) return {};
    std::vector<Gtk::Scale*> scales;
    widgetsOf(fade->widget(), scales);
    auto* list = dynamic_cast<Gtk::ScrolledWindow*>(window.rootList().get_children().at(1));
    auto* viewport = list != nullptr ? dynamic_cast<Gtk::Bin*>(list->get_child()) : nullptr;
    int fx = 0, fy = 0;
    if (scales.size() != 1 || viewport == nullptr ||
        !fade->widget().translate_coordinates(*viewport->get_child(), 0, 0, fx, fy))
        return {};
    auto adjustment = list->get_vadjustment();
    adjustment->set_value(std::max(0.0, fy - below * adjustment->get_page_size()));
    return {scales[0], list};
}

std::filesystem::path screenshotFolder(settingstest::SettingsRig& rig) {
    const char* dir = std::getenv("VORLIND_SCREENSHOT_DIR");
    std::filesystem::path folder = dir != nullptr ? dir : (rig.dir.path() / "screenshots");
    std::filesystem::create_directories(folder);
    return folder;
}

// The window as the X server shows it, saved as PNG; the number of distinct colours in it.
size_t screenshot(settingstest::SettingsRig& rig, vorlind::SettingsWindow& window,
                  const std::string& name) {
    Gdk::Display::get_default()->sync();
    auto gdkWindow = window.get_window();
    auto shot =
        Gdk::Pixbuf::create(gdkWindow, 0, 0, gdkWindow->get_width(), gdkWindow->get_height());
    EXPECT_TRUE(shot);
    if (!shot) return 0;
    EXPECT_EQ(shot->get_width(), vorlind::SettingsWindow::kWidth);
    EXPECT_EQ(shot->get_height(), vorlind::SettingsWindow::kHeight);
    shot->save((screenshotFolder(rig) / name).string(), "png");
    std::set<uint32_t> colours;
    const int channels = shot->get_n_channels();
    for (int y = 0; y < shot->get_height(); ++y) {
        const guint8* line = shot->get_pixels() + y * shot->get_rowstride();
        for (int x = 0; x < shot->get_width(); ++x) {
            const guint8* p = line + x * channels;
            colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    }
    return colours.size();
}

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!displayReady()) GTEST_SKIP() << "no display (run through with_display.sh)";
        rig.connect([](vtest::FakeEngineApi::Script& s) {
            s.devices = {{"hw:0", "Speakers", 0, true, {}}, {"hw:1", "USB DAC", 0, false, {}}};
            s.outputDeviceUid = "hw:0";
        });
        rig.api->clearCalls();
    }
    void TearDown() override {
        host.closeAndForget();
        pumpIdle(rig);
    }

    vorlind::SettingsWindow& open(
        const std::function<void(vorlind::SettingsView::Config&)>& adjust = {}) {
        auto config = rig.viewConfig();
        config.onSignOut = [this] {
            host.closeAndForget();
            ++rig.signOuts;
        };
        if (adjust) adjust(config);
        EXPECT_TRUE(host.show(config));
        vorlind::SettingsWindow* window = host.window();
        drawn = false;
        draws = window->signal_draw().connect(
            [this](const Cairo::RefPtr<Cairo::Context>&) {
                drawn = true;
                return false;
            },
            true);
        EXPECT_TRUE(pumpUntil(rig, [&] { return window->get_mapped() && drawn; }));
        return *window;
    }
    // The next frame of the window drawn, after the loop has rendered what is pending.
    [[nodiscard]] bool redrawn(vorlind::SettingsWindow& window) {
        pumpIdle(rig);
        drawn = false;
        window.queue_draw();
        return pumpUntil(rig, [&] { return drawn; });
    }

    settingstest::SettingsRig rig;
    vorlind::SettingsWindowHost host;
    bool drawn = false;
    sigc::connection draws;
};

TEST_F(SettingsWindowTest, OpensOnTheRootListAndChoosesAnOptionOnASubScreen) {
    vorlind::SettingsWindow& window = open();
    EXPECT_EQ(window.get_title(), "Vorlind Amp Settings");
    EXPECT_EQ(window.stack().get_allocated_width(), vorlind::SettingsWindow::kWidth);
    EXPECT_EQ(window.stack().get_allocated_height(), vorlind::SettingsWindow::kHeight);
    EXPECT_TRUE(settledOn(window, &window.rootList()));
    EXPECT_TRUE(hasLabel(window.rootList(), "Settings"));
    EXPECT_TRUE(hasLabel(window.rootList(), "AUDIO"));
    EXPECT_TRUE(hasLabel(rowButton(window, "device:hw:1"), "USB DAC"));
    EXPECT_TRUE(hasLabel(rowButton(window, "Sample Rate"), "44.1 kHz"));
    EXPECT_GT(screenshot(rig, window, "settings-root.png"), 8u) << "a window with rows on it";

    rowButton(window, "Sample Rate").clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return settledOn(window, window.subScreen()); }));
    EXPECT_EQ(window.subScreen()->title(), "Sample Rate");
    ASSERT_NE(option(window, "44.1 kHz"), nullptr);
    EXPECT_TRUE(option(window, "44.1 kHz")->selected());
    EXPECT_FALSE(option(window, "Match Source")->selected());
    ASSERT_TRUE(redrawn(window));
    EXPECT_GT(screenshot(rig, window, "settings-sample-rate.png"), 8u);

    option(window, "96 kHz")->clicked();
    EXPECT_EQ(rig.defaults->getInt("BriskenFixedSampleRate"), std::optional<int64_t>(96000));
    EXPECT_EQ(rig.defaults->getInt("BriskenSampleRateMode"), std::optional<int64_t>(0));
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSampleRateMode 0 96000"});
    ASSERT_TRUE(pumpUntil(rig, [&] { return settledOn(window, &window.rootList()); }));
    EXPECT_EQ(window.subScreen(), nullptr);
    EXPECT_TRUE(hasLabel(rowButton(window, "Sample Rate"), "96 kHz"));

    // The back chevron returns without changing anything.
    rowButton(window, "DSD Filter").clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return settledOn(window, window.subScreen()); }));
    EXPECT_EQ(window.subScreen()->title(), "DSD Filter");
    window.subScreen()->backButton().clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return settledOn(window, &window.rootList()); }));
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSampleRateMode 0 96000"});
}

TEST_F(SettingsWindowTest, PointerClicksLandOnTheRowsStrips) {
    vorlind::SettingsWindow& window = open();
    // A click in the empty space right of a device's name chooses it; the mark moves once
    // the engine model publishes the choice.
    Gtk::Button& usb = rowButton(window, "device:hw:1");
    click(usb, usb.get_allocated_width() - 30, usb.get_allocated_height() / 2);
    ASSERT_TRUE(pumpUntil(rig, [&] { return !rig.calls().empty(); }));
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setOutputDevice hw:1 0 0 false"});
    ASSERT_TRUE(pumpUntil(rig, [&] { return window.view().selectedDeviceUID() == "hw:1"; }));

    // A click on a slider's trough moves it there: every move is stored, and the engine is
    // told once, on release, the value stored then.
    vorlind::RowWidget* fade = window.rootList().row("Pause Fade");
    ASSERT_NE(fade, nullptr);
    auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(window.rootList().get_children().at(1));
    ASSERT_NE(scrolled, nullptr);
    int fx = 0, fy = 0;
    auto* viewport = dynamic_cast<Gtk::Bin*>(scrolled->get_child());
    ASSERT_NE(viewport, nullptr);
    ASSERT_TRUE(fade->widget().translate_coordinates(*viewport->get_child(), 0, 0, fx, fy));
    scrolled->get_vadjustment()->set_value(fy);
    ASSERT_TRUE(redrawn(window));
    Gtk::Scale* scale = nullptr;
    for (Gtk::Widget* w : dynamic_cast<Gtk::Container&>(fade->widget()).get_children())
        if (auto* s = dynamic_cast<Gtk::Scale*>(w)) scale = s;
    ASSERT_NE(scale, nullptr);
    rig.api->clearCalls();
    click(*scale, scale->get_allocated_width() * 3 / 4, scale->get_allocated_height() / 2);
    ASSERT_TRUE(pumpUntil(rig, [&] { return !rig.calls().empty(); }));
    pumpIdle(rig);
    const auto stored = rig.defaults->getInt("BriskenPauseFadeMs");
    ASSERT_TRUE(stored.has_value());
    EXPECT_GT(*stored, 100) << "the slider moved towards its upper end";
    EXPECT_EQ(*stored % 25, 0) << "on the slider's grid";
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setPauseFadeMs " + std::to_string(*stored)});
}

TEST_F(SettingsWindowTest, SignOutClosesTheWindowAndClosingHidesIt) {
    vorlind::SettingsWindow* first = &open();
    // Open again while visible: the same window comes to the front.
    EXPECT_TRUE(host.show(rig.viewConfig()));
    EXPECT_EQ(host.window(), first);

    // Closing hides the window but keeps it; showing again makes a new one on the root list.
    rowButton(*first, "Channel Mode").clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return first->subScreen() != nullptr; }));
    first->close();
    ASSERT_TRUE(pumpUntil(rig, [&] { return !first->get_visible(); }));
    EXPECT_EQ(host.window(), first);
    vorlind::SettingsWindow& second = open();
    EXPECT_TRUE(second.view().navStack().empty());
    EXPECT_TRUE(settledOn(second, &second.rootList()));

    rowButton(second, "Sign Out").clicked();
    EXPECT_EQ(rig.signOuts, 0) << "the sign-out runs after the button's signal";
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.signOuts == 1; }));
    EXPECT_EQ(host.window(), nullptr);
    pumpIdle(rig);

    // Without an engine model no window opens.
    rig.model.reset();
    EXPECT_FALSE(host.show(rig.viewConfig()));
    EXPECT_EQ(host.window(), nullptr);
}

// The controls edited in place, through their widgets: an on/off row, the player-name field,
// the cache-size stepper and the log upload's progress.
TEST_F(SettingsWindowTest, InPlaceControlsStoreAndTellThroughTheirWidgets) {
    std::vector<vorlind::SettingsView::LogProgress> progress;
    std::vector<vorlind::SettingsView::LogCompletion> done;
    vorlind::SettingsWindow& window = open([&](vorlind::SettingsView::Config& c) {
        c.sendLogs = [&](vorlind::SettingsView::LogProgress p,
                         vorlind::SettingsView::LogCompletion d) {
            progress.push_back(std::move(p));
            done.push_back(std::move(d));
        };
    });

    // Opening puts neither the caret nor a selection (which a stray key would replace) in
    // the player-name field.
    {
        std::vector<Gtk::Entry*> entries;
        widgetsOf(window.rootList(), entries);
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_TRUE(redrawn(window));
        EXPECT_FALSE(entries[0]->has_focus());
        int from = 0, to = 0;
        EXPECT_FALSE(entries[0]->get_selection_bounds(from, to)) << from << " to " << to;
    }

    // Sweet Fades off: stored, told, its switch off and the Max Crossfade row gone; on again
    // brings the row back. The row shows a switch, not the words "On" and "Off".
    const auto toggleSwitch = [&](const char* id) -> Gtk::Switch* {
        std::vector<Gtk::Switch*> switches;
        widgetsOf(rowButton(window, id), switches);
        EXPECT_EQ(switches.size(), 1u) << id;
        return switches.empty() ? nullptr : switches[0];
    };
    ASSERT_NE(toggleSwitch("Sweet Fades"), nullptr);
    EXPECT_TRUE(toggleSwitch("Sweet Fades")->get_active());
    EXPECT_FALSE(hasLabel(rowButton(window, "Sweet Fades"), "On"));
    ASSERT_NE(window.rootList().row("Max Crossfade"), nullptr);
    rowButton(window, "Sweet Fades").clicked();
    EXPECT_EQ(rig.defaults->getBool("BriskenSweetFades"), std::optional<bool>(false));
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSweetFades false"});
    ASSERT_TRUE(pumpUntil(rig, [&] { return window.rootList().row("Max Crossfade") == nullptr; }));
    EXPECT_FALSE(toggleSwitch("Sweet Fades")->get_active());
    EXPECT_FALSE(hasLabel(rowButton(window, "Sweet Fades"), "Off"));
    // The switch itself flips the setting, once.
    rig.api->clearCalls();
    toggleSwitch("Sweet Fades")->set_active(true);
    EXPECT_EQ(rig.defaults->getBool("BriskenSweetFades"), std::optional<bool>(true));
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSweetFades true"});
    ASSERT_TRUE(pumpUntil(rig, [&] { return window.rootList().row("Max Crossfade") != nullptr; }));
    EXPECT_TRUE(toggleSwitch("Sweet Fades")->get_active());

    // Typing stores the name at once; only Return tells the engine.
    vorlind::RowWidget* nameRow = window.rootList().row("Player Name");
    ASSERT_NE(nameRow, nullptr);
    std::vector<Gtk::Entry*> fields;
    widgetsOf(nameRow->widget(), fields);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->get_placeholder_text(), "Vorlind Amp");
    rig.api->clearCalls();
    fields[0]->set_text("Den");
    pumpIdle(rig);
    EXPECT_EQ(rig.defaults->getString("BriskenPlayerName"), std::optional<std::string>("Den"));
    EXPECT_TRUE(rig.calls().empty());
    fields[0]->activate();
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setPlayerName Den"});

    // The stepper's up button: one whole gigabyte more, stored and told.
    vorlind::RowWidget* sizeRow = window.rootList().row("Cache Size Limit");
    ASSERT_NE(sizeRow, nullptr);
    std::vector<Gtk::Button*> steps;
    widgetsOf(sizeRow->widget(), steps);
    ASSERT_EQ(steps.size(), 2u) << "down and up";
    EXPECT_TRUE(hasLabel(sizeRow->widget(), "2 GB"));
    rig.api->clearCalls();
    steps[1]->clicked();
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setCacheMaxSizeBytes 3221225472"});
    ASSERT_TRUE(pumpUntil(rig, [&] { return hasLabel(sizeRow->widget(), "3 GB"); }));

    // The upload: a progress bar at 0 with "0%" at once, the button insensitive until the
    // outcome, which then shows in place of the bar.
    Gtk::Button& logs = rowButton(window, "Send Debug Logs");
    std::vector<Gtk::ProgressBar*> bars;
    widgetsOf(logs, bars);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_FALSE(shownWithin(*bars[0], logs));
    logs.clicked();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(pumpUntil(rig, [&] { return shownWithin(*bars[0], logs); }));
    EXPECT_FALSE(logs.get_sensitive());
    EXPECT_DOUBLE_EQ(bars[0]->get_fraction(), 0.0);
    EXPECT_EQ(visibleLabels(logs), (std::vector<std::string>{"Send Debug Logs", "0%"}));
    progress[0](0.456);
    ASSERT_TRUE(pumpUntil(rig, [&] { return hasLabel(logs, "45%"); }));
    EXPECT_DOUBLE_EQ(bars[0]->get_fraction(), 0.456);
    done[0](false, "No log files found");
    ASSERT_TRUE(pumpUntil(rig, [&] { return !shownWithin(*bars[0], logs); }));
    EXPECT_TRUE(logs.get_sensitive());
    EXPECT_EQ(visibleLabels(logs),
              (std::vector<std::string>{"Send Debug Logs", "No log files found"}));
}

// The shell's entry point: the window of an engine model, the model's version and build on
// the About card, and a sign-out that closes and forgets the window before the shell's own.
TEST_F(SettingsWindowTest, TheShellsEntryPointOpensTheWindowOfAnEngineModel) {
    std::vector<std::string> events;
    EXPECT_FALSE(host.show(nullptr, [] {}));
    EXPECT_EQ(host.window(), nullptr);

    ASSERT_TRUE(host.show(rig.model, [&] {
        events.push_back(host.window() == nullptr ? "signed out, window gone" : "window kept");
    }));
    vorlind::SettingsWindow* window = host.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pumpUntil(rig, [&] { return window->get_mapped(); }));
    EXPECT_TRUE(window->view().navStack().empty());
    vorlind::RowWidget* about = window->rootList().row("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(visibleLabels(about->widget()),
              (std::vector<std::string>{"Version", rig.model->config().appVersion, "Build",
                                        rig.model->config().appBuild}));
    // Shown again while open: the same window.
    EXPECT_TRUE(host.show(rig.model, [] {}));
    EXPECT_EQ(host.window(), window);

    rowButton(*window, "Sign Out").clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"signed out, window gone"});
    pumpIdle(rig);
    EXPECT_EQ(events.size(), 1u);
}

// A screen still sliding out of sight takes no part any more: its rows would otherwise act
// on the screen that is current by then.
TEST_F(SettingsWindowTest, AScreenSlidingAwayNoLongerActs) {
    vorlind::SettingsWindow& window = open();
    // A slide that lasts while the test looks at it.
    window.stack().set_transition_duration(600000);
    rowButton(window, "DSD Filter").clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return window.subScreen() != nullptr; }));
    vorlind::SettingsSubScreen* dsd = window.subScreen();
    dsd->backButton().clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return window.subScreen() == nullptr; }));
    rowButton(window, "Channel Mode").clicked();
    ASSERT_TRUE(pumpUntil(rig, [&] { return window.subScreen() != nullptr; }));
    ASSERT_EQ(window.subScreen()->title(), "Channel Mode");
    ASSERT_EQ(window.leavingScreens().size(), 1u);
    ASSERT_EQ(window.leavingScreens()[0].get(), dsd);

    ASSERT_FALSE(dsd->options().empty());
    dsd->options()[0]->clicked();
    dsd->backButton().clicked();
    pumpIdle(rig);
    EXPECT_EQ(window.view().navStack(),
              std::vector<vorlind::SettingsDestination>{vorlind::SettingsDestination::channelMode});
    EXPECT_TRUE(rig.calls().empty());
    EXPECT_FALSE(rig.defaults->getInt("BriskenChannelMode").has_value());
    EXPECT_FALSE(rig.defaults->getInt("BriskenDsdFilterCutoff").has_value());
}

// A drag of a fade slider through its widget: the pointer held down on the trough, the
// value moved while it is held, then let go. Every move is stored; the engine hears of it
// once, on release, with the value stored then.
TEST_F(SettingsWindowTest, ASliderDragStoresEveryMoveAndCommitsOnceOnRelease) {
    vorlind::SettingsWindow& window = open();
    const SliderInList fade = seekFadeInView(window, 0.0);
    ASSERT_NE(fade.scale, nullptr);
    Gtk::Scale& scale = *fade.scale;
    ASSERT_TRUE(redrawn(window));

    std::vector<int64_t> stored;
    vorlind::ScopedConnection watch = rig.defaults->changed.connect([&](const std::string& key) {
        if (key == "BriskenSeekFadeMs") stored.push_back(rig.defaults->getInt(key).value_or(-1));
    });
    rig.api->clearCalls();
    int wx = 0, wy = 0;
    ASSERT_TRUE(scale.translate_coordinates(window, scale.get_allocated_width() / 2,
                                            scale.get_allocated_height() / 2, wx, wy));
    GdkWindow* target = window.get_window()->gobj();
    ASSERT_TRUE(gdk_test_simulate_button(target, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_PRESS));
    pumpIdle(rig);
    for (double v : {150.0, 175.0, 200.0, 225.0}) {
        scale.set_value(v);
        pumpIdle(rig);
    }
    EXPECT_TRUE(rig.calls().empty()) << "nothing told while the pointer is held";
    ASSERT_TRUE(
        gdk_test_simulate_button(target, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_RELEASE));
    ASSERT_TRUE(pumpUntil(rig, [&] { return !rig.calls().empty(); }));
    pumpIdle(rig);
    const auto last = rig.defaults->getInt("BriskenSeekFadeMs");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"setSeekFadeMs " + std::to_string(*last)});
    for (int64_t v : {150, 175, 200, 225})
        EXPECT_NE(std::find(stored.begin(), stored.end(), v), stored.end()) << v << " stored";
}

// The mouse wheel over a slider scrolls the list, as anywhere else in it, and never moves
// the slider or stores anything (a list scrolled past Max Crossfade used to set it to 0).
TEST_F(SettingsWindowTest, TheWheelOverASliderScrollsTheListAndLeavesTheSlider) {
    vorlind::SettingsWindow& window = open();
    // The slider in the middle of the list's view, with room to scroll both ways.
    const SliderInList fade = seekFadeInView(window, 0.5);
    ASSERT_NE(fade.scale, nullptr);
    Gtk::Scale& scale = *fade.scale;
    auto adjustment = fade.list->get_vadjustment();
    ASSERT_TRUE(redrawn(window));

    std::vector<std::string> stored;
    vorlind::ScopedConnection watch =
        rig.defaults->changed.connect([&](const std::string& key) { stored.push_back(key); });
    rig.api->clearCalls();
    const double value = scale.get_value();
    int wx = 0, wy = 0;
    ASSERT_TRUE(scale.translate_coordinates(window, scale.get_allocated_width() / 2,
                                            scale.get_allocated_height() / 2, wx, wy));
    GdkWindow* target = window.get_window()->gobj();
    // X11's wheel: buttons 4 (up) and 5 (down), as the server sends them.
    for (int turn = 0; turn < 3; ++turn) {
        const double before = adjustment->get_value();
        const guint button = turn % 2 == 0 ? 5 : 4;
        ASSERT_TRUE(
            gdk_test_simulate_button(target, wx, wy, button, GdkModifierType(0), GDK_BUTTON_PRESS));
        ASSERT_TRUE(gdk_test_simulate_button(target, wx, wy, button, GdkModifierType(0),
                                             GDK_BUTTON_RELEASE));
        ASSERT_TRUE(pumpUntil(rig, [&] { return adjustment->get_value() != before; }))
            << "the list did not scroll under the wheel (turn " << turn << ")";
        ASSERT_TRUE(redrawn(window));
        // The pointer stays over the slider, which moved with the list.
        ASSERT_TRUE(scale.translate_coordinates(window, scale.get_allocated_width() / 2,
                                                scale.get_allocated_height() / 2, wx, wy));
    }
    pumpIdle(rig);
    EXPECT_EQ(scale.get_value(), value);
    EXPECT_TRUE(stored.empty()) << stored.front();
    EXPECT_TRUE(rig.calls().empty());
}

TEST_F(SettingsWindowTest, EverySymbolHasAnIconInTheTheme) {
    auto theme = Gtk::IconTheme::get_default();
    for (const char* symbol : {"person.crop.circle",
                               "waveform",
                               "slider.horizontal.3",
                               "waveform.path",
                               "speaker.wave.3",
                               "timer",
                               "lock.fill",
                               "waveform.and.magnifyingglass",
                               "arrow.left.arrow.right",
                               "pause.circle",
                               "play.circle",
                               "arrowshape.zigzag.forward",
                               "dot.radiowaves.up.forward",
                               "arrow.down.right.circle",
                               "speaker.wave.2",
                               "antenna.radiowaves.left.and.right",
                               "cube.transparent",
                               "forward.circle",
                               "shuffle",
                               "arrow.left.arrow.right.circle",
                               "text.below.photo",
                               "envelope",
                               "rectangle.lefthalf.inset.filled.arrow.left",
                               "internaldrive",
                               "square.stack.3d.down.right",
                               "speedometer",
                               "trash",
                               "arrow.triangle.2.circlepath",
                               "rectangle.portrait.and.arrow.right",
                               "checkmark.circle.fill",
                               "circle",
                               "chevron.right",
                               "chevron.left"}) {
        const std::string icon = vorlind::settingsIconName(symbol);
        EXPECT_NE(icon, "image-missing") << symbol;
        EXPECT_TRUE(theme->has_icon(icon)) << symbol << " -> " << icon;
    }
}

}  // namespace
