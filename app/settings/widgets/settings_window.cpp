#include "app/settings/widgets/settings_window.h"

#include <glibmm/main.h>
#include <gtkmm/entry.h>

#include <utility>

#include "app/models/audio_engine.h"
#include "app/settings/widgets/settings_style.h"

namespace vorlind {
namespace {

std::shared_ptr<SettingsView> makeView(SettingsWindow::Config config) {
    if (!config.schedule) {
        config.schedule = [](std::chrono::milliseconds delay, std::function<void()> task) {
            Glib::signal_timeout().connect_once([task = std::move(task)] { task(); },
                                                static_cast<unsigned>(delay.count()));
        };
    }
    return SettingsView::make(std::move(config));
}

}  // namespace

SettingsWindow::SettingsWindow(Config config)
    : view_(makeView(std::move(config))), root_(RowContext{view_, &rendering_}) {
    settings_style::install();
    set_title(kTitle);
    set_default_size(kWidth, kHeight);
    set_resizable(false);
    set_position(Gtk::WIN_POS_CENTER);
    get_style_context()->add_class(settings_style::kWindow);

    stack_.set_size_request(kWidth, kHeight);
    stack_.set_transition_duration(kSlideMs);
    stack_.set_hhomogeneous(true);
    stack_.set_vhomogeneous(true);
    stack_.add(root_, "root");
    add(stack_);

    changed_ = view_->changed.connect([this] { scheduleRender(); });
    transitionWatch_ = stack_.property_transition_running().signal_changed().connect([this] {
        if (!stack_.get_transition_running()) retired_.clear();
    });
    signal_delete_event().connect([this](GdkEventAny*) {
        hide();
        return true;  // kept: closing only hides
    });
    // The window is made to be shown: it takes the devices now, so the first frame has them.
    view_->onAppear();
    render();
    stack_.show_all();
}

SettingsWindow::~SettingsWindow() {
    pendingRender_.disconnect();
    transitionWatch_.disconnect();
    changed_.disconnect();
}

namespace {

// Drops the selection of every text field below `widget`, leaving the caret at the end.
void deselectFields(Gtk::Widget& widget) {
    if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) entry->select_region(-1, -1);
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children()) deselectFields(*child);
}

}  // namespace

// GTK gives the first focusable control, the player-name field, the focus with its text
// selected, where a key pressed by chance would replace the name; taking the focus away
// leaves the selection, so it goes too.
void SettingsWindow::on_show() {
    Gtk::Window::on_show();
    unset_focus();
    deselectFields(root_);
}

void SettingsWindow::scheduleRender() {
    if (pendingRender_.connected()) return;
    pendingRender_ = Glib::signal_idle().connect([this] {
        render();
        return false;
    });
}

void SettingsWindow::render() {
    pendingRender_.disconnect();
    rendering_ = true;
    const std::vector<SettingsDestination> nav = view_->navStack();
    OptionScreen* screen = view_->currentScreen();
    if (!nav.empty() && screen && nav != shownStack_) {
        // A pushed screen slides in from the trailing edge as the root list leaves.
        retireScreen();
        screen_ = std::make_unique<SettingsSubScreen>(*screen, RowContext{view_, &rendering_});
        const std::string name = "screen" + std::to_string(++screens_);
        stack_.add(*screen_, name);
        stack_.set_visible_child(name, Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
    } else if (nav.empty() && !shownStack_.empty()) {
        root_.render(view_->rootSettingsView());
        stack_.set_visible_child("root", Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
        retireScreen();
    }
    if (nav.empty())
        root_.render(view_->rootSettingsView());
    else if (screen_ && screen)
        screen_->render(*screen);
    shownStack_ = nav;
    rendering_ = false;
}

// The screen that leaves is kept until it has slid out of sight, and acts no more: its rows
// would act on whatever screen is current by then.
void SettingsWindow::retireScreen() {
    if (screen_) {
        screen_->retire();
        retired_.push_back(std::move(screen_));
    }
    if (!stack_.get_transition_running()) retired_.clear();
}

SettingsWindowHost::SettingsWindowHost() : alive_(std::make_shared<bool>(true)) {}

SettingsWindowHost::~SettingsWindowHost() = default;

bool SettingsWindowHost::show(const std::shared_ptr<AudioEngine>& engine,
                              std::function<void()> onSignOut) {
    if (window_ && window_->get_visible()) {
        window_->present();
        return true;
    }
    if (!engine) return false;
    SettingsWindow::Config config;
    config.engine = engine;
    config.version = engine->config().appVersion;
    config.build = engine->config().appBuild;
    config.onSignOut = [this, alive = std::weak_ptr<bool>(alive_),
                        onSignOut = std::move(onSignOut)] {
        if (alive.expired()) return;
        closeAndForget();
        if (onSignOut) onSignOut();
    };
    return show(std::move(config));
}

bool SettingsWindowHost::show(SettingsWindow::Config config) {
    if (window_ && window_->get_visible()) {
        window_->present();
        return true;
    }
    if (config.engine.expired()) return false;
    window_ = std::make_unique<SettingsWindow>(std::move(config));
    window_->present();
    return true;
}

void SettingsWindowHost::closeAndForget() {
    if (!window_) return;
    window_->hide();
    std::shared_ptr<SettingsWindow> leaving(window_.release());
    Glib::signal_idle().connect_once([leaving] {});
}

}  // namespace vorlind
