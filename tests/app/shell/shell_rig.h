/*
 * Sets up a complete app delegate for one test and tears it down again in a fixed order. A test
 * calls launch() once, then drives the app with choose(), advance() or the scripted engine, and
 * reads the results from the fakes. launch(), choose() and advance() end in settle(), so queued
 * work has run before the test looks at anything. The delegate shares the rig's objects, some by
 * plain address, so the rig has to outlive it.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/seam/credential_store.h"
#include "app/seam/manual_main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"
#include "app/shell/dbus/mpris_server.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "tests/app/shell/fake_visualizer_api.h"
#include "tests/app/shell/shell_fakes.h"
#include "tests/app/support/fake_engine_api.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace shelltest {

// The app delegate over the scripted engine, the recording visualizer and user interface,
// hand-driven timers and a media-controls server that is not on a bus (its commands are
// dispatched by hand); the real engine model, settings file and secrets file. The test
// thread is the main thread.
struct ShellRig {
    // The two stores are made here and not beside their declarations because both need the
    // temporary folder's path. They are given the same "config" folder.
    ShellRig() {
        defaults = std::make_shared<vorlind::UserDefaults>(
            vorlind::UserDefaults::Config{(dir.path() / "config").string()});
        credentials = std::make_shared<vorlind::CredentialStore>(
            vorlind::CredentialStore::Config{(dir.path() / "config").string(), false});
        // Done before a test can call launch(), so the dispatcher is in place when the delegate
        // first uses the engine.
        vorlind::installEngineDispatcher(*api, main);
    }
    // The order matters: the delegate is told to terminate while it still exists, then released,
    // then the jobs it queued on the way out are run. The reaper is waited for last, so that it
    // also finishes what those jobs handed over. Without a launch there is no delegate and only
    // the waiting is done.
    ~ShellRig() {
        if (delegate) delegate->applicationWillTerminate();
        delegate.reset();
        settle();
        (void)reaper->waitIdle(vtest::kWaitLimit);
    }

    vorlind::MenuBarAppDelegate::Config config(std::vector<std::string> args) {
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
        // The timers, user interface, media-controls server and wake signal go in by address and
        // stay owned by the rig.
        c.timers = &timers;
        c.ui = &ui;
        c.remoteCommands = &mpris;
        c.nowPlayingInfo = &mpris;
        c.systemDidWake = &wake;
        c.argv = std::move(args);
        // Argument parsing skips the first word as the program's path, so {"--token", "t"} has to
        // become {"vorlind", "--token", "t"} or the first key would be lost.
        c.argv.insert(c.argv.begin(), "vorlind");
        c.resourceDir = (dir.path() / "res").string();
        c.nowPlayingArtFolder = (dir.path() / "art").string();
        c.services.registerUrlProtocol = [this] { services.push_back("registerUrlProtocol"); };
        c.services.configureCloudStores = [this](const std::string& base,
                                                 const std::string& token) {
            services.push_back("configure " + base + " " + token);
        };
        c.services.pullCloudStores = [this] { services.push_back("pull"); };
        return c;
    }

    // Makes the delegate and launches it with these command-line arguments.
    vorlind::MenuBarAppDelegate& launch(
        std::vector<std::string> args = {},
        const std::function<void(vorlind::MenuBarAppDelegate::Config&)>& adjust = {}) {
        auto c = config(std::move(args));
        // Runs after every field is filled and before the delegate is built, so a test can replace
        // any part of the configuration.
        if (adjust) adjust(c);
        delegate = std::make_shared<vorlind::MenuBarAppDelegate>(std::move(c));
        delegate->applicationDidFinishLaunching();
        settle();
        return *delegate;
    }

    // Runs background jobs and main-thread turns until neither has anything left.
    void settle() {
        // Background jobs can post main-thread work, and that work can queue more jobs, so one
        // pass is not enough. The count is bounded so that work which keeps requeueing itself
        // cannot hang the test; after the last round it simply returns.
        for (int round = 0; round < 1000; ++round) {
            (void)user->waitIdle(vtest::kWaitLimit);
            (void)utility->waitIdle(vtest::kWaitLimit);
            // Finished only when the main thread had nothing to run and both queues are idle
            // without waiting. A turn that ran something may have queued a new job, so it leads to
            // another round.
            if (main->runUntilIdle() == 0 && user->waitIdle(std::chrono::milliseconds(0)) &&
                utility->waitIdle(std::chrono::milliseconds(0)))
                return;
        }
    }
    // Moves the main thread's clock on, with the main-thread work that falls due.
    void advance(int64_t ms) {
        // Pending work is run first, so timers it starts are counted from before the move; the
        // second settle() runs what the fired timers queued.
        settle();
        timers.advance(ms);
        settle();
    }
    // Null before launch and while the delegate has no engine or handle. The pointer is borrowed,
    // so ask again after anything that may replace the engine.
    BriskenEngine* engineHandle() const {
        auto e = delegate ? delegate->engine() : nullptr;
        return e && e->handle ? e->handle->raw() : nullptr;
    }
    // The status menu's item with that id.
    std::shared_ptr<vorlind::MenuItem> item(const std::string& id) const {
        // The status item has to exist by now, so call this after launch(). A status item without
        // a menu gives null.
        auto menu = ui.status->menu;
        return menu ? menu->find(id) : nullptr;
    }
    void choose(const std::string& id) {
        auto i = item(id);
        // A failed assertion leaves only this function; the calling test goes on. The action is
        // called directly, without a look at whether the entry is enabled or visible.
        ASSERT_TRUE(i && i->action) << id;
        i->action();
        settle();
    }
    // The struct keeps the pointers it is given, so the title and key must outlive it, as string
    // literals do. Fields not set here are zero.
    static BriskenTrackInfo track(const char* title, const char* key, uint32_t durationMs = 20000) {
        BriskenTrackInfo t{};
        t.title = title;
        t.artist = "Artist";
        t.album = "Album";
        t.thumb_path = "";
        t.rating_key = key;
        t.machine_id = "m1";
        t.duration_ms = durationMs;
        return t;
    }

    // Declared first, so it is destroyed last and the folder outlasts every member that has files
    // in it.
    vtest::TempDir dir;
    std::shared_ptr<vorlind::ManualMainThread> main = std::make_shared<vorlind::ManualMainThread>();
    std::shared_ptr<vtest::FakeEngineApi> api = std::make_shared<vtest::FakeEngineApi>();
    std::shared_ptr<vorlind::EngineReaper> reaper = std::make_shared<vorlind::EngineReaper>();
    std::shared_ptr<vorlind::UserDefaults> defaults;
    std::shared_ptr<vorlind::CredentialStore> credentials;
    std::shared_ptr<vorlind::WorkQueue> user =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::pool("shell-user", 2));
    std::shared_ptr<vorlind::WorkQueue> utility =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::serial("shell-util", -1));
    std::shared_ptr<FakeVisualizerApi> viz = std::make_shared<FakeVisualizerApi>();
    std::shared_ptr<FakeImageLoader> images = std::make_shared<FakeImageLoader>();
    ManualTimers timers;
    FakeShellUi ui;
    vorlind::MprisServer mpris{vorlind::MprisServer::Config{}};
    vorlind::Signal<> wake;
    std::vector<std::string> services;
    std::shared_ptr<vorlind::MenuBarAppDelegate> delegate;
};

}  // namespace shelltest
