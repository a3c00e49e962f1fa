#include "app/shell/gtk/shell_program.h"

#include <glib-unix.h>
#include <gtkmm.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/engine_api/flat_engine_api.h"
#include "app/seam/app_log.h"
#include "app/seam/credential_store.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"
#include "app/shell/dbus/mpris_server.h"
#include "app/shell/dbus/sleep_monitor.h"
#include "app/shell/flat_visualizer_api.h"
#include "app/shell/glib_timers.h"
#include "app/shell/gtk/egl_context.h"
#include "app/shell/gtk/gtk_comparison_window.h"
#include "app/shell/gtk/gtk_shell_ui.h"
#include "app/shell/image_loader.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "app/shell/resource_paths.h"
#include "visualizer/osd/system_fonts.h"

namespace vorlind {

namespace {

constexpr const char* kProgramTag = "AppShell";

// An environment switch: on when it reads "1".
bool comparisonWanted(const char* value) { return value != nullptr && std::string(value) == "1"; }

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    return name;
}

std::string cacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base;
    if (xdg != nullptr && *xdg == '/')
        base = xdg;
    else if (home != nullptr && *home != '\0')
        base = std::string(home) + "/.cache";
    else
        return {};
    return base + "/Vorlind Music";
}

// The system's faces through fontconfig, where the program carries no fonts of its own.
std::string systemFont(const std::string& family, bool bold) {
    return visualizer::osd::findSystemFont(family, bold);
}

gboolean quitOnSignal(gpointer) {
    appLog(LogLevel::Info, kProgramTag, "Signal received: quitting");
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int runShellProgram(int argc, char** argv, ShellServices services) {
    // The command line as given, before GTK takes its own options out of it.
    std::vector<std::string> args(argv, argv + argc);

    auto api = std::make_shared<FlatEngineApi>();
    // The first call into the engine: it names the log folder and file.
    api->setLogAppName("Vorlind Amp");

    if (!gtk_init_check(&argc, &argv)) {
        appLog(LogLevel::Error, kProgramTag, "No display: the app cannot start");
        std::fprintf(stderr, "vorlind: cannot open a display\n");
        return 1;
    }
    // The gtkmm wrappers over the GTK just initialised.
    Gtk::Main kit;

    auto mainThread = std::make_shared<GlibMainThread>();
    installEngineDispatcher(*api, mainThread);
    auto defaults =
        std::make_shared<UserDefaults>(UserDefaults::Config{UserDefaults::defaultFolder()});
    auto credentials = std::make_shared<CredentialStore>(
        CredentialStore::Config{UserDefaults::defaultFolder(), true});
    auto userInitiated = std::make_shared<WorkQueue>(WorkQueue::pool("app-user", 4));
    auto utility = std::make_shared<WorkQueue>(WorkQueue::serial("app-utility", -1));
    auto reaper = std::make_shared<EngineReaper>();
    if (services.installServices)
        services.installServices(
            ShellEnvironment{api, mainThread, defaults, credentials, userInitiated, utility});
    auto gl = std::make_shared<EglContextScope>();
    auto visualizer = std::make_shared<FlatVisualizerApi>(gl);
    auto images = std::make_shared<HttpImageLoader>(userInitiated, mainThread);
    GlibTimers timers;

    const resource_paths::Folders folders =
        resource_paths::foldersOf(resource_paths::executablePath());
    if (!resource_paths::isDirectory(folders.resources))
        appLog(LogLevel::Warn, kProgramTag,
               "No resource folder at " + folders.resources + ": no presets or icons");

    GtkShellUi::Config uiConfig;
    uiConfig.gl = gl;
    uiConfig.defaults = defaults;
    uiConfig.iconFolder =
        resource_paths::isDirectory(folders.icons) ? folders.icons : std::string();
    uiConfig.makeSettingsWindow = services.makeSettingsWindow;
    uiConfig.onTerminate = [] {
        if (gtk_main_level() > 0) gtk_main_quit();
    };
    GtkShellUi ui(std::move(uiConfig));

    std::weak_ptr<MenuBarAppDelegate> weakDelegate;
    MprisServer::Config mprisConfig;
    mprisConfig.onRaise = [&weakDelegate] {
        if (auto d = weakDelegate.lock()) d->showVisualizerWindow();
    };
    mprisConfig.onQuit = [] {
        if (gtk_main_level() > 0) gtk_main_quit();
    };
    MprisServer mpris(std::move(mprisConfig));
    if (!mpris.start())
        appLog(LogLevel::Warn, kProgramTag, "No session bus: no media keys or now-playing display");
    SleepMonitor sleep;

    MenuBarAppDelegate::Config config;
    config.mainThread = mainThread;
    config.api = api;
    config.reaper = reaper;
    config.defaults = defaults;
    config.credentials = credentials;
    config.userInitiated = userInitiated;
    config.utility = utility;
    config.visualizer = visualizer;
    config.imageLoader = images;
    config.timers = &timers;
    config.ui = &ui;
    config.remoteCommands = &mpris;
    config.nowPlayingInfo = &mpris;
    config.systemDidWake = &sleep.didWake;
    config.services = std::move(services);
    config.argv = std::move(args);
    config.osdDemoMode = MenuBarAppDelegate::osdDemoModeFrom(std::getenv("VORLIND_OSD_DEMO"));
    config.resourceDir =
        resource_paths::isDirectory(folders.resources) ? folders.resources : std::string();
    config.systemFont = systemFont;
    config.deviceName = hostName();
    const std::string cache = cacheFolder();
    if (!cache.empty()) config.nowPlayingArtFolder = cache + "/now-playing";
    auto delegate = std::make_shared<MenuBarAppDelegate>(std::move(config));
    weakDelegate = delegate;
    // A developer's aid: the two shader translators side by side on the same presets.
    std::unique_ptr<GtkComparisonWindow> comparison;
    if (comparisonWanted(std::getenv("VORLIND_SHADER_COMPARISON"))) {
        comparison = std::make_unique<GtkComparisonWindow>(GtkComparisonWindow::Config{
            gl, visualizer, defaults, &timers,
            resource_paths::presetsFolder(
                resource_paths::isDirectory(folders.resources) ? folders.resources : "")});
        comparison->show();
    }

    const guint sigint = g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    const guint sigterm = g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    // Launching has finished once the main loop runs.
    Glib::signal_idle().connect_once([delegate] { delegate->applicationDidFinishLaunching(); });
    gtk_main();
    g_source_remove(sigint);
    g_source_remove(sigterm);

    comparison.reset();
    delegate->applicationWillTerminate();
    delegate.reset();
    // The engine goes on the reaper's thread; quit waits for it, bounded.
    if (!reaper->waitIdle(std::chrono::seconds(10)))
        appLog(LogLevel::Warn, kProgramTag, "The engine did not stop within 10 s");
    userInitiated->shutDown();
    utility->shutDown();
    return 0;
}

}  // namespace vorlind
