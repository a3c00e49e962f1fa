// The settings view's life, its change watch and its navigation.

#include "app/settings/settings_view.h"

#include <utility>

#include "app/models/audio_engine.h"
#include "app/models/delayed_work.h"
#include "app/models/hub_cache.h"
#include "app/seam/main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/settings/stored_settings.h"

namespace vorlind {

// Two steps, because weak_from_this() yields nothing until a shared_ptr owns the object. start()
// therefore cannot move into the constructor.
std::shared_ptr<SettingsView> SettingsView::make(Config config) {
    std::shared_ptr<SettingsView> view(new SettingsView(std::move(config)));
    view->start();
    return view;
}

SettingsView::SettingsView(Config config) : config_(std::move(config)) {
    const auto model = engine();
    defaults_ = config_.defaults;
    if (!defaults_ && model) defaults_ = model->config().defaults;
    // Nothing to keep the settings in: they read as their defaults and writes fail.
    if (!defaults_) defaults_ = std::make_shared<UserDefaults>(UserDefaults::Config{});
    // May stay null when neither the config nor a live model supplies one; start() and schedule()
    // both handle that.
    main_ = config_.mainThread;
    if (!main_ && model) main_ = model->config().mainThread;
}

SettingsView::~SettingsView() = default;

void SettingsView::start() {
    std::weak_ptr<SettingsView> weak = weak_from_this();
    // The handler captures a weak pointer and its own copy of the main thread, so it reads no
    // member of the view on a writer's thread. The view is locked only inside `announce`, once
    // that runs. Without a main thread it runs at once on the caller's.
    defaultsChanged_ = defaults_->changed.connect([weak, main = main_](const std::string& key) {
        if (!stored::isWindowKey(key)) return;
        auto announce = [weak] {
            if (const auto self = weak.lock()) self->changed.emit();
        };
        if (!main || main->isCurrent())
            announce();
        else
            main->post(announce);
    });
}

void SettingsView::onAppear() {
    if (appeared_) return;
    // Set before observing, since observe() calls back immediately and a listener of `changed`
    // might call onAppear() again.
    appeared_ = true;
    const auto model = engine();
    if (!model) return;
    std::weak_ptr<SettingsView> weak = weak_from_this();
    // observe() hands over the current value first, then each new one before it is stored.
    devicesWatch_ = model->outputDevices.observe([weak](const std::vector<OutputDevice>& devices) {
        if (const auto self = weak.lock()) {
            self->outputDevices_ = devices;
            self->changed.emit();
        }
    });
    selectedWatch_ = model->selectedDeviceUID.observe([weak](const std::string& uid) {
        if (const auto self = weak.lock()) {
            self->selectedDeviceUID_ = uid;
            self->changed.emit();
        }
    });
}

void SettingsView::push(SettingsDestination destination) {
    nav_.push(destination);
    // Only the top of the stack is built.
    screen_ = std::make_unique<OptionScreen>(destinationView(destination));
    changed.emit();
}

void SettingsView::pop() {
    if (!nav_.pop()) return;
    // The uncovered screen is built anew, so nothing kept in its earlier OptionScreen survives.
    if (const SettingsDestination* top = nav_.top())
        screen_ = std::make_unique<OptionScreen>(destinationView(*top));
    else
        screen_.reset();
    changed.emit();
}

SettingsPopAction SettingsView::settingsPop() {
    // The view owns the screen and the screen is given this action, so a strong pointer here could
    // form a cycle that keeps the view alive.
    return SettingsPopAction{[weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->pop();
    }};
}

OptionScreen SettingsView::destinationView(SettingsDestination destination) {
    OptionScreenContext context;
    if (const auto model = engine()) context.engine = std::shared_ptr<SettingsEngine>(model);
    context.defaults = defaults_;
    context.pop = settingsPop();
    return makeOptionScreen(destination, context);
}

// The config's cache wins, then that of a live model, then the shared one. The choice is made on
// each call, so it can change once the model is gone.
HubCache& SettingsView::hubCache() const {
    if (config_.hubCache) return *config_.hubCache;
    if (const auto model = engine(); model && model->config().hubCache)
        return *model->config().hubCache;
    return HubCache::shared();
}

void SettingsView::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    if (config_.schedule) {
        config_.schedule(delay, std::move(task));
        return;
    }
    // With neither a Schedule nor a main thread the task is dropped, because it must not run on
    // the timer's thread.
    if (!main_) return;
    if (!timer_) timer_ = std::make_unique<DelayedWork>("settings-timer");
    // The timer's thread only posts. It uses its own reference to the main thread and never
    // touches the view, so a task that needs the view has to check that it still exists.
    timer_->postAfter(delay, [main = main_, task = std::move(task)] { main->post(task); });
}

}  // namespace vorlind
