/*
 * Test doubles for the shell's platform side, built so a test can drive time, input and failures
 * by hand. The code under test creates its windows and status item through FakeShellUi, and the
 * widget fakes write what they are told into Shown records held by shared_ptr, which the test can
 * still read after a widget is destroyed. Control runs the other way when the test calls
 * advance(), tick(), release(), close() or press(): these run the callbacks the code under test
 * installed, synchronously on the calling thread.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/image_loader.h"
#include "app/shell/shell_ui.h"
#include "app/shell/timers.h"

namespace shelltest {

// Timers on a clock the test moves: advance() fires what falls due, in time order.
class ManualTimers final : public vorlind::Timers {
public:
    // Shared by the timer list and the caller's Handle, so either may let go first without leaving
    // the other a dangling entry.
    struct Entry {
        int64_t due = 0;
        int64_t period = 0;  // 0: once
        std::function<void()> callback;
        bool cancelled = false;
        // Creation sequence number; breaks ties between timers due at the same millisecond.
        uint64_t order = 0;
    };

    // Dropping the handle cancels the timer, so the caller must keep it for as long as the
    // callback is wanted. Cancelling just sets a flag that advance() honours, which leaves the
    // list untouched when a callback cancels timers.
    class Handle final : public vorlind::Timer {
    public:
        explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
        ~Handle() override { cancel(); }
        void cancel() override { entry_->cancelled = true; }

    private:
        std::shared_ptr<Entry> entry_;
    };

    std::unique_ptr<vorlind::Timer> after(std::chrono::milliseconds delay,
                                          std::function<void()> callback) override {
        // A delay of 0 does not fire here; it waits for the next advance(), for which advance(0)
        // is enough.
        return add(delay.count(), 0, std::move(callback));
    }
    std::unique_ptr<vorlind::Timer> every(std::chrono::milliseconds period,
                                          std::function<void()> callback) override {
        // The first firing comes one full period from now. A period of 0 is stored as a one-shot.
        return add(period.count(), period.count(), std::move(callback));
    }
    double nowSeconds() const override { return static_cast<double>(nowMs_) / 1000.0; }

    // Moves the clock on by `ms`, firing every timer that falls due meanwhile.
    void advance(int64_t ms) {
        // Fixed before the loop, since the clock moves with each firing. With every(400) set at
        // 1000000, advance(1000) gives an end of 1001000: it fires at 1000400 and 1000800, leaves
        // the timer due at 1001200 and stops the clock at 1001000.
        const int64_t end = nowMs_ + ms;
        for (;;) {
            std::shared_ptr<Entry> next;
            // The whole list is searched again for each firing because the last callback may have
            // added or cancelled timers; one added with a due time within `end` still fires in
            // this call.
            for (const auto& e : entries_) {
                if (e->cancelled || e->due > end) continue;
                if (!next || e->due < next->due || (e->due == next->due && e->order < next->order))
                    next = e;
            }
            if (!next) break;
            // Set before the callback runs, so it reads its own due time from the clock and timers
            // it starts are counted from there.
            nowMs_ = next->due;
            if (next->period > 0) {
                // Rescheduled from the due time and before the callback, so a callback that
                // cancels its own timer has the last word.
                next->due += next->period;
            } else {
                // Marked spent before the callback, so live() called from inside it no longer
                // counts this timer.
                next->cancelled = true;
            }
            const auto callback = next->callback;
            callback();
            // Erasing waits until the callback has returned; `next` keeps the current entry alive
            // until the end of this pass.
            std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
        }
        nowMs_ = end;
    }
    // Timers that have not fired or been cancelled.
    int live() const {
        int n = 0;
        for (const auto& e : entries_) n += e->cancelled ? 0 : 1;
        return n;
    }
    int64_t nowMs() const { return nowMs_; }

private:
    std::unique_ptr<vorlind::Timer> add(int64_t delay, int64_t period,
                                        std::function<void()> callback) {
        auto e = std::make_shared<Entry>();
        e->due = nowMs_ + delay;
        e->period = period;
        e->callback = std::move(callback);
        e->order = order_++;
        entries_.push_back(e);
        return std::make_unique<Handle>(e);
    }

    // Starts away from zero: nowSeconds() first reads 1000.0.
    int64_t nowMs_ = 1000000;
    uint64_t order_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// A drawing surface whose window facts the test sets.
class FakeSurface final : public vorlind::VisualizerSurface {
public:
    bool isAvailable = true;
    double width = 640, height = 360, scale = 1.0;
    std::optional<int> fps = 60;
    bool target = true;    // a framebuffer can be had
    bool drawable = true;  // on screen
    int presents = 0;
    // Empty optional means hidden; an empty string still counts as shown.
    std::optional<std::string> hud;  // shown text
    std::vector<vorlind::view_rules::PixelSize> sizesSet;
    vorlind::view_rules::PixelSize overlaySize{};  // the overlay layer's, last asked for
    // Not owned; it must outlive its use here or be replaced through setDelegate().
    Delegate* delegate = nullptr;

    bool available() const override { return isAvailable; }
    void setDelegate(Delegate* d) override { delegate = d; }
    double boundsWidth() const override { return width; }
    double boundsHeight() const override { return height; }
    double backingScale() const override { return scale; }
    std::optional<int> screenMaxFps() const override { return fps; }
    vorlind::view_rules::PixelSize drawableSize() const override { return size_; }
    void setDrawableSize(vorlind::view_rules::PixelSize size) override {
        // Recorded before the equality check, so repeated requests for the same size show up here
        // although the delegate is not told of them.
        sizesSet.push_back(size);
        if (size == size_) return;
        // The delegate is called while drawableSize() still returns the old size; the new one
        // arrives as arguments.
        if (delegate != nullptr) delegate->drawableSizeWillChange(size.width, size.height);
        size_ = size;
    }
    bool isPaused() const override { return paused_; }
    void setPaused(bool paused) override { paused_ = paused; }
    int preferredFramesPerSecond() const override { return preferredFps_; }
    void setPreferredFramesPerSecond(int f) override { preferredFps_ = f; }
    std::optional<VisualizerGlTarget> renderTarget() override {
        if (!target) return std::nullopt;
        // The first field is 7 here and 8 in overlayTarget(), which lets a test tell the two
        // targets apart.
        return VisualizerGlTarget{7, size_.width, size_.height};
    }
    std::optional<VisualizerGlTarget> overlayTarget(vorlind::view_rules::PixelSize size) override {
        // Noted even when the request is then refused for a missing target or a zero side.
        overlaySize = size;
        if (!target || size.width == 0 || size.height == 0) return std::nullopt;
        return VisualizerGlTarget{8, size.width, size.height};
    }
    bool hasDrawable() const override { return drawable; }
    void present() override { ++presents; }
    void showHud(const std::string& text) override { hud = text; }
    void hideHud() override { hud.reset(); }

    // A frame as the frame clock would ask for it (only while running).
    void tick() {
        if (!paused_ && delegate != nullptr) delegate->draw();
    }

private:
    vorlind::view_rules::PixelSize size_{};
    bool paused_ = false;
    int preferredFps_ = 0;
};

// A loader that hands out the pictures the test registered, by address, at once or when
// the test says.
class FakeImageLoader final : public vorlind::ImageLoader {
public:
    std::map<std::string, vorlind::LoadedImage> images;
    std::vector<std::string> requests;
    bool hold = false;
    std::vector<std::pair<std::string, std::function<void(vorlind::LoadedImage)>>> held;

    void load(const std::string& url,
              std::function<void(vorlind::LoadedImage image)> done) override {
        // Logged for held and unregistered addresses too. Without `hold`, `done` runs before
        // load() returns; for an unregistered address it is not called at all.
        requests.push_back(url);
        if (hold) {
            held.emplace_back(url, std::move(done));
            return;
        }
        const auto it = images.find(url);
        if (it != images.end()) done(it->second);
    }
    // Completes the held loads in order (those with a registered picture).
    void release() {
        // The list is moved out first, so a callback that calls load() while `hold` is still set
        // queues into a fresh list, to wait for the next release(), and does not disturb this
        // loop.
        auto pending = std::move(held);
        held.clear();
        for (auto& [url, done] : pending) {
            // Looked up now and not at load(), so a test can register the picture while the load
            // is held. Loads still without one are dropped.
            const auto it = images.find(url);
            if (it != images.end()) done(it->second);
        }
    }
};

// Overlay that records its state; a test plays the user's retry click by calling the stored
// onRetry.
class FakeAuthWidget final : public vorlind::AuthOverlayWidget {
public:
    struct Shown {
        bool visible = false;
        std::optional<std::string> pin;
        std::optional<std::string> instruction;
        vorlind::ArtImageRef qr;
        // Counts each call, so setting the same image twice is visible.
        int qrSets = 0;
        bool retry = false;
        bool faded = false;
        std::function<void()> onRetry;
    };
    explicit FakeAuthWidget(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    void setOverlayVisible(bool visible) override { shown_->visible = visible; }
    void setPin(const std::string& pin) override { shown_->pin = pin; }
    void setInstruction(const std::string& text) override { shown_->instruction = text; }
    void setQrCode(vorlind::ArtImageRef image) override {
        shown_->qr = std::move(image);
        ++shown_->qrSets;
    }
    void setRetryVisible(bool visible) override { shown_->retry = visible; }
    void setOnRetry(std::function<void()> action) override { shown_->onRetry = std::move(action); }
    void fadeOutAndRemove() override { shown_->faded = true; }

private:
    std::shared_ptr<Shown> shown_;
};

// Menu bar item as a record; menusSet reveals a menu being rebuilt even when the new one looks the
// same.
class FakeStatusItem final : public vorlind::StatusItem {
public:
    struct Shown {
        std::string icon, description;
        std::shared_ptr<vorlind::Menu> menu;
        int menusSet = 0;
    };
    explicit FakeStatusItem(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    void setIcon(const std::string& icon, const std::string& description) override {
        shown_->icon = icon;
        shown_->description = description;
    }
    void setMenu(std::shared_ptr<vorlind::Menu> menu) override {
        shown_->menu = std::move(menu);
        ++shown_->menusSet;
    }

private:
    std::shared_ptr<Shown> shown_;
};

// Window whose state lives in a shared record, while the surface is a member and goes away with
// the window. The destructor clears `alive`, which is how a test sees that the window was
// released.
class FakeVizWindow final : public vorlind::VisualizerWindow {
public:
    struct Shown {
        bool visible = false, key = false, fullScreen = false, alive = true;
        int fronts = 0;
        int overlays = 0;
        bool noContent = false;
        std::shared_ptr<FakeAuthWidget::Shown> overlay;
    };
    explicit FakeVizWindow(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    ~FakeVizWindow() override { shown_->alive = false; }
    vorlind::VisualizerSurface& surface() override { return surface_; }
    FakeSurface& fakeSurface() { return surface_; }
    bool isVisible() const override { return shown_->visible; }
    bool isKey() const override { return shown_->key; }
    bool isFullScreen() const override { return shown_->fullScreen; }
    void toggleFullScreen() override { shown_->fullScreen = !shown_->fullScreen; }
    void makeKeyAndOrderFront() override {
        shown_->visible = true;
        shown_->key = true;
        ++shown_->fronts;
    }
    void orderOut() override {
        shown_->visible = false;
        shown_->key = false;
    }
    std::unique_ptr<vorlind::AuthOverlayWidget> createAuthOverlay() override {
        // Stands for a window with nothing to attach an overlay to: returns null and leaves the
        // count alone.
        if (shown_->noContent) return nullptr;
        ++shown_->overlays;
        // A fresh record per overlay, so state from an earlier one does not leak into the next;
        // `overlay` points to the latest.
        shown_->overlay = std::make_shared<FakeAuthWidget::Shown>();
        return std::make_unique<FakeAuthWidget>(shown_->overlay);
    }
    // The user's click on the close button.
    void close() {
        // Hidden before the handler runs, so the handler already sees isVisible() as false.
        // orderOut() hides without calling it.
        shown_->visible = false;
        if (onWillClose) onWillClose();
    }

private:
    std::shared_ptr<Shown> shown_;
    FakeSurface surface_;
};

// Settings window as a record. Its close() serves both the code under test and a test playing the
// user, and each call counts and notifies, even when already hidden.
class FakeSettingsWindow final : public vorlind::ShellSettingsWindow {
public:
    struct Shown {
        bool visible = false, alive = true;
        int fronts = 0, closes = 0;
        std::function<void()> onSignOut;
    };
    explicit FakeSettingsWindow(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    ~FakeSettingsWindow() override { shown_->alive = false; }
    bool isVisible() const override { return shown_->visible; }
    void makeKeyAndOrderFront() override {
        shown_->visible = true;
        ++shown_->fronts;
    }
    void close() override {
        ++shown_->closes;
        shown_->visible = false;
        if (onWillClose) onWillClose();
    }

private:
    std::shared_ptr<Shown> shown_;
};

// The platform's side as records: what the delegate made, showed and asked for.
class FakeShellUi final : public vorlind::ShellUi {
public:
    // Exists from the start, so a test can read it before any status item is created.
    std::shared_ptr<FakeStatusItem::Shown> status = std::make_shared<FakeStatusItem::Shown>();
    // One record per window made, oldest first; destroyed windows stay listed with `alive` false.
    std::vector<std::shared_ptr<FakeVizWindow::Shown>> windows;
    // Not owned: usable only while the window's record still says `alive`.
    FakeVizWindow* lastWindow = nullptr;
    std::vector<std::shared_ptr<FakeSettingsWindow::Shown>> settings;
    bool settingsAvailable = true;
    bool windowContent = true;
    KeyMonitor monitor;
    int monitorsSet = 0;
    int activations = 0;
    int terminations = 0;

    std::unique_ptr<vorlind::StatusItem> createStatusItem() override {
        return std::make_unique<FakeStatusItem>(status);
    }
    std::unique_ptr<vorlind::VisualizerWindow> createVisualizerWindow() override {
        windows.push_back(std::make_shared<FakeVizWindow::Shown>());
        // Copied at creation, so changing windowContent later affects only windows made
        // afterwards.
        windows.back()->noContent = !windowContent;
        auto w = std::make_unique<FakeVizWindow>(windows.back());
        lastWindow = w.get();
        return w;
    }
    std::unique_ptr<vorlind::ShellSettingsWindow> createSettingsWindow(
        std::shared_ptr<vorlind::AudioEngine>, std::function<void()> onSignOut) override {
        // Refusal returns null and adds no record.
        if (!settingsAvailable) return nullptr;
        settings.push_back(std::make_shared<FakeSettingsWindow::Shown>());
        settings.back()->onSignOut = std::move(onSignOut);
        return std::make_unique<FakeSettingsWindow>(settings.back());
    }
    void activate() override { ++activations; }
    void setKeyMonitor(KeyMonitor m) override {
        monitor = std::move(m);
        ++monitorsSet;
    }
    void terminate() override { ++terminations; }

    // A key press as the window system delivers it to the app's windows.
    bool press(uint32_t evdevCode) { return monitor && monitor(evdevCode); }
    // The latest window's record, or null before the first window is made.
    std::shared_ptr<FakeVizWindow::Shown> window() const {
        return windows.empty() ? nullptr : windows.back();
    }
};

}  // namespace shelltest
