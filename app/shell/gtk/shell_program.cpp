#include "app/shell/gtk/shell_program.h"

#include <gio/gio.h>
#include <gtkmm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/program_mode.h"
#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/engine_api/flat_engine_api.h"
#include "app/seam/app_log.h"
#include "app/seam/credential_store.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"
#include "app/shell/application_id.h"
#include "app/shell/dbus/mpris_server.h"
#include "app/shell/dbus/sleep_monitor.h"
#include "app/shell/flat_visualizer_api.h"
#include "app/shell/glib_timers.h"
#include "app/shell/gtk/egl_context.h"
#include "app/shell/gtk/gtk_comparison_window.h"
#include "app/shell/gtk/gtk_shell_ui.h"
#include "app/shell/gtk/icon_theme.h"
#include "app/shell/gtk/output_capture.h"
#include "app/shell/gtk/quit_watch.h"
#include "app/shell/image_loader.h"
#include "app/shell/menu_bar_app_delegate.h"
#include "app/shell/resource_paths.h"
#include "app/version/build_info.h"
#include "visualizer/osd/system_fonts.h"

namespace vorlind {

namespace {

constexpr const char* kProgramTag = "AppShell";
// How long each step of the quit may take before the program ends without it.
constexpr std::chrono::milliseconds kEngineStopWait{1000};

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

// The application: everything the first start makes, on the main thread. A later start of
// the program reaches it through the session bus (GApplication's one instance per user).
class DesktopApp {
public:
    DesktopApp(GApplication* application, bool verbose, ShellServices services)
        : application_(application), verbose_(verbose), services_(std::move(services)) {}

    // The first start: false (and a line on standard error) when the app cannot run here.
    bool start(const std::vector<std::string>& args);
    // A later start of the program, with its arguments and working folder.
    int anotherStart(GApplicationCommandLine* commandLine);
    void quit() { g_application_quit(application_); }
    // After the main loop: the quit sequence, each wait bounded. False when something did
    // not end in time: the process then ends without waiting for it.
    bool finish(std::chrono::steady_clock::time_point deadline);
    // The terminal's standard output back, what was written to it in the log.
    void releaseOutput() { output_.reset(); }

private:
    GApplication* application_;
    const bool verbose_;
    ShellServices services_;
    bool started_ = false;

    std::unique_ptr<OutputCapture> output_;
    std::unique_ptr<Gtk::Main> kit_;
    std::shared_ptr<EngineApi> api_;
    std::shared_ptr<GlibMainThread> mainThread_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<CredentialStore> credentials_;
    std::shared_ptr<WorkQueue> userInitiated_;
    std::shared_ptr<WorkQueue> utility_;
    std::shared_ptr<EngineReaper> reaper_;
    std::shared_ptr<EglContextScope> gl_;
    std::shared_ptr<FlatVisualizerApi> visualizer_;
    std::shared_ptr<HttpImageLoader> images_;
    std::unique_ptr<GlibTimers> timers_;
    std::unique_ptr<GtkShellUi> ui_;
    std::unique_ptr<GtkComparisonWindow> comparison_;
    std::unique_ptr<MprisServer> mpris_;
    std::unique_ptr<SleepMonitor> sleep_;
    std::shared_ptr<MenuBarAppDelegate> delegate_;
};

bool DesktopApp::start(const std::vector<std::string>& args) {
    // The first call into the engine: it names the log folder and file. The log starts
    // here, in the one instance, so that a second start never rotates the first one's file.
    auto api = makeFlatEngineApi();
    api->setLogAppName(program_mode::kLogFolderName);
    startAppLog(verbose_);
    output_ = std::make_unique<OutputCapture>();
    appLog(LogLevel::Info, kProgramTag, "Vorlind Music " + build_info::versionText());

    // The windows' class is the application id, the name the desktop matches them to the
    // desktop entry by.
    g_set_prgname(kApplicationId);
    g_set_application_name("Vorlind Music");
    int argc = 1;
    char name[] = "vorlind";
    char* argvStorage[] = {name, nullptr};
    char** argv = argvStorage;
    if (!gtk_init_check(&argc, &argv)) {
        appLog(LogLevel::Error, kProgramTag, "No display: the app cannot start");
        std::fprintf(stderr, "vorlind: cannot open a display\n");
        return false;
    }
    // The gtkmm wrappers over the GTK just initialised.
    kit_ = std::make_unique<Gtk::Main>();
    started_ = true;
    api_ = api;

    mainThread_ = std::make_shared<GlibMainThread>();
    installEngineDispatcher(*api_, mainThread_);
    defaults_ = std::make_shared<UserDefaults>(UserDefaults::Config{UserDefaults::defaultFolder()});
    credentials_ = std::make_shared<CredentialStore>(
        CredentialStore::Config{UserDefaults::defaultFolder(), true, mainThread_, nullptr});
    userInitiated_ = std::make_shared<WorkQueue>(WorkQueue::pool("app-user", 4));
    utility_ = std::make_shared<WorkQueue>(WorkQueue::serial("app-utility", -1));
    reaper_ = std::make_shared<EngineReaper>(EngineReaper::Config{kEngineStopWait});
    if (services_.installServices)
        services_.installServices(
            ShellEnvironment{api_, mainThread_, defaults_, credentials_, userInitiated_, utility_});
    // Made when a window first draws with it (GtkShellUi's visualizer window prepares it):
    // an app that only plays never loads the GL stack.
    gl_ = std::make_shared<EglContextScope>();
    visualizer_ = std::make_shared<FlatVisualizerApi>(gl_);
    images_ = std::make_shared<HttpImageLoader>(userInitiated_, mainThread_);
    timers_ = std::make_unique<GlibTimers>();

    const resource_paths::Folders folders =
        resource_paths::foldersOf(resource_paths::executablePath());
    if (!resource_paths::isDirectory(folders.resources))
        appLog(LogLevel::Warn, kProgramTag,
               "No resource folder at " + folders.resources + ": no presets or icons");
    // The icon theme beside the program: <prefix>/share/icons, staged so in the build tree;
    // added with the first window or X11 tray icon (useAppIcons), not before the engine.
    const bool haveIcons = resource_paths::isDirectory(folders.icons);
    Gtk::Window::set_default_icon_name(kApplicationId);

    GtkShellUi::Config uiConfig;
    uiConfig.gl = gl_;
    uiConfig.defaults = defaults_;
    uiConfig.iconThemePath = haveIcons ? folders.icons : std::string();
    uiConfig.makeSettingsWindow = services_.makeSettingsWindow;
    uiConfig.onTerminate = [this] { quit(); };
    ui_ = std::make_unique<GtkShellUi>(std::move(uiConfig));

    MprisServer::Config mprisConfig;
    mprisConfig.desktopEntry = kApplicationId;
    mprisConfig.onRaise = [this] {
        if (delegate_) delegate_->showVisualizerWindow();
    };
    mprisConfig.onQuit = [this] { quit(); };
    mpris_ = std::make_unique<MprisServer>(std::move(mprisConfig));
    mpris_->start();  // it says so itself when there is no bus
    sleep_ = std::make_unique<SleepMonitor>();

    MenuBarAppDelegate::Config config;
    config.mainThread = mainThread_;
    config.api = api_;
    config.reaper = reaper_;
    config.defaults = defaults_;
    config.credentials = credentials_;
    config.userInitiated = userInitiated_;
    config.utility = utility_;
    config.visualizer = visualizer_;
    config.imageLoader = images_;
    config.timers = timers_.get();
    config.ui = ui_.get();
    config.remoteCommands = mpris_.get();
    config.nowPlayingInfo = mpris_.get();
    config.systemDidWake = &sleep_->didWake;
    config.services = std::move(services_);
    config.argv = args;
    config.osdDemoMode = MenuBarAppDelegate::osdDemoModeFrom(std::getenv("VORLIND_OSD_DEMO"));
    config.resourceDir =
        resource_paths::isDirectory(folders.resources) ? folders.resources : std::string();
    config.systemFont = systemFont;
    config.deviceName = hostName();
    config.appVersion = build_info::version();
    config.appBuild = build_info::commit();
    const std::string cache = cacheFolder();
    if (!cache.empty()) config.nowPlayingArtFolder = cache + "/now-playing";
    delegate_ = std::make_shared<MenuBarAppDelegate>(std::move(config));
    // A developer's aid: the two shader translators side by side on the same presets.
    if (comparisonWanted(std::getenv("VORLIND_SHADER_COMPARISON"))) {
        useAppIcons(haveIcons ? folders.icons : std::string());
        comparison_ = std::make_unique<GtkComparisonWindow>(GtkComparisonWindow::Config{
            gl_, visualizer_, defaults_, timers_.get(),
            resource_paths::presetsFolder(
                resource_paths::isDirectory(folders.resources) ? folders.resources : "")});
        comparison_->show();
    }

    // The app lives in the tray: no window keeps it running, this does until Quit.
    g_application_hold(application_);
    // Launching has finished once the main loop runs.
    Glib::signal_idle().connect_once([weak = std::weak_ptr<MenuBarAppDelegate>(delegate_)] {
        if (auto d = weak.lock()) d->applicationDidFinishLaunching();
    });
    return true;
}

int DesktopApp::anotherStart(GApplicationCommandLine*) {
    // Only the desktop's own start comes here: a track is played by the program that was
    // given it (main.cpp), never handed over.
    appLog(LogLevel::Info, kProgramTag,
           "Started again: showing the visualizer window (the running app keeps its options)");
    if (delegate_) delegate_->showVisualizerWindow();
    return 0;
}

bool DesktopApp::finish(std::chrono::steady_clock::time_point deadline) {
    if (!started_) return true;
    // Each wait takes what is left until the deadline; whatever is not done by then is left
    // behind, and the process ends without it.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begun = Clock::now();
    const auto left = [deadline] {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::max(rest, std::chrono::milliseconds(0));
    };
    const auto since = [begun] {
        return std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun)
                       .count()) +
               " ms";
    };
    comparison_.reset();
    if (delegate_) delegate_->applicationWillTerminate();
    delegate_.reset();
    bool clean = true;
    // Jobs still under way hold the engine; the last of them lets it go to the reaper.
    for (const auto& queue : {userInitiated_, utility_}) {
        if (!queue->shutDownWithin(left())) {
            appLog(LogLevel::Warn, kProgramTag,
                   "Work on " + queue->name() + " did not end in time; quitting without it");
            clean = false;
        }
    }
    if (clean && !reaper_->waitIdle(left())) {
        appLog(LogLevel::Warn, kProgramTag, "The engine did not stop in time; quitting without it");
        clean = false;
    }
    // A keyring prompt still open goes away: the quit does not wait for an answer.
    if (credentials_ && !credentials_->stop(left())) {
        appLog(LogLevel::Warn, kProgramTag,
               "The keyring did not answer in time; quitting without it");
        clean = false;
    }
    appLog(LogLevel::Info, kProgramTag, "Quit took " + since());
    if (!clean) return false;
    mpris_.reset();
    ui_.reset();
    sleep_.reset();
    credentials_.reset();
    return true;
}

struct CommandLineContext {
    DesktopApp* app;
    bool started = false;
};

int onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer data) {
    auto* context = static_cast<CommandLineContext*>(data);
    if (context->started) return context->app->anotherStart(commandLine);
    context->started = true;
    gchar** raw = g_application_command_line_get_arguments(commandLine, nullptr);
    std::vector<std::string> argv;
    for (gchar** a = raw; a != nullptr && *a != nullptr; ++a) argv.emplace_back(*a);
    g_strfreev(raw);
    return context->app->start(program_mode::decide(argv).args) ? 0 : 1;
}

}  // namespace

int runShellProgram(int argc, char** argv, bool verbose, ShellServices services) {
    // Where Mesa's software rasteriser draws the visualizer, four threads draw its frames for
    // less processor time than one a core does (their hand-offs cost more than they gain at
    // a window's sizes); a count the user set stays. Set before any thread exists, as setenv
    // asks.
    setenv("LP_NUM_THREADS", "4", 0);
    // First of all: SIGINT and SIGTERM ask the main loop to quit, and how long the quit may
    // take is bounded from the signal on, whether or not the main loop still turns.
    QuitWatch watch;

    GApplication* application =
        g_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
    auto app = std::make_unique<DesktopApp>(application, verbose, std::move(services));
    CommandLineContext context{app.get()};
    g_signal_connect(application, "command-line", G_CALLBACK(onCommandLine), &context);
    watch.onQuit([raw = app.get()] { raw->quit(); });

    // The first start runs the app here; a later one hands its arguments over and ends.
    const int status = g_application_run(application, argc, argv);

    watch.quitting();
    const bool clean = app->finish(watch.deadline());
    if (!clean) {
        // Something still holds engine or work threads: the process ends without them, its
        // log written out first.
        app->releaseOutput();
        stopAppLog();
        std::_Exit(status);
    }
    watch.onQuit({});
    app.reset();
    g_object_unref(application);
    watch.done();
    stopAppLog();
    return status;
}

}  // namespace vorlind
