#include "app/shell/gtk/quit_watch.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>

#include "app/seam/app_log.h"

namespace vorlind {

namespace {

constexpr const char* kWatchTag = "AppShell";

// What the handlers reach: set up before they are installed and kept until after they are
// taken away, every part of it safe to touch from a signal handler.
struct Watched {
    int wakeRead = -1;
    int wakeWrite = -1;
    timer_t clock{};
    bool haveClock = false;
    struct timespec bound {};
    char boundLine[96] = {};
    std::size_t boundLineSize = 0;
    std::atomic<std::int64_t> clockStartNs{0};  // 0 until the quit's clock runs
    std::atomic<bool> done{false};
    struct sigaction before[3]{};
};

Watched watched;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGALRM};

std::int64_t monotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void stopClock() {
    if (!watched.haveClock) return;
    const struct itimerspec none {};
    timer_settime(watched.clock, 0, &none, nullptr);
}

// The first call starts the clock; any thread, also a signal handler.
void startClock() {
    if (watched.done.load()) return;
    std::int64_t unset = 0;
    if (!watched.clockStartNs.compare_exchange_strong(unset, monotonicNs())) return;
    if (watched.haveClock) {
        struct itimerspec once {};
        once.it_value = watched.bound;
        timer_settime(watched.clock, 0, &once, nullptr);
    }
    // A done() that came in between has already stopped a clock not yet set.
    if (watched.done.load()) stopClock();
}

void onQuitSignal(int signal) {
    const int saved = errno;
    startClock();
    const unsigned char which = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up: this one is not needed.
    (void)!::write(watched.wakeWrite, &which, 1);
    errno = saved;
}

void onClockEnded(int, siginfo_t* info, void*) {
    // Only the quit's own timer ends the process; an alarm from elsewhere is let be.
    if (info == nullptr || info->si_code != SI_TIMER || watched.clockStartNs.load() == 0) return;
    (void)!::write(STDERR_FILENO, watched.boundLine, watched.boundLineSize);
    ::_exit(1);
}

// A program started from here (a library's helper, say) runs with the signals' usual
// actions, and its signals never reach this program's quit.
void restoreDefaultsInChild() {
    for (const int signal : kSignals) ::signal(signal, SIG_DFL);
}

}  // namespace

QuitWatch::QuitWatch(Config config) : config_(config) {
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, restoreDefaultsInChild); });
    watched.done = false;
    watched.clockStartNs = 0;
    const auto bound = config_.bound.count();
    watched.bound.tv_sec = static_cast<time_t>(bound / 1000);
    watched.bound.tv_nsec = static_cast<long>(bound % 1000) * 1000000;
    const std::string seconds =
        bound % 1000 == 0 ? std::to_string(bound / 1000) + " s" : std::to_string(bound) + " ms";
    const int n = std::snprintf(watched.boundLine, sizeof watched.boundLine,
                                "vorlind: error: the quit did not end within %s: ending now\n",
                                seconds.c_str());
    watched.boundLineSize =
        n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof watched.boundLine - 1);

    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    watched.haveClock = timer_create(CLOCK_MONOTONIC, &event, &watched.clock) == 0;
    if (!watched.haveClock)
        appLog(LogLevel::Warn, kWatchTag,
               "No timer for the quit's bound: a quit that hangs is not ended");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        watched.wakeRead = fds[0];
        watched.wakeWrite = fds[1];
        sourceId_ = g_unix_fd_add_full(
            G_PRIORITY_HIGH, watched.wakeRead, G_IO_IN,
            [](gint, GIOCondition, gpointer data) -> gboolean {
                static_cast<QuitWatch*>(data)->takeSignals();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
    }

    struct sigaction quit {};
    quit.sa_handler = onQuitSignal;
    quit.sa_flags = SA_RESTART;
    sigfillset(&quit.sa_mask);
    struct sigaction clock {};
    clock.sa_sigaction = onClockEnded;
    clock.sa_flags = SA_SIGINFO;
    sigfillset(&clock.sa_mask);
    sigaction(SIGINT, &quit, &watched.before[0]);
    sigaction(SIGTERM, &quit, &watched.before[1]);
    sigaction(SIGALRM, &clock, &watched.before[2]);
    // Signals blocked by whoever started the program would never come.
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QuitWatch::~QuitWatch() {
    watched.done = true;
    stopClock();
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &watched.before[i], nullptr);
    if (sourceId_ != 0) g_source_remove(sourceId_);
    if (watched.haveClock) timer_delete(watched.clock);
    watched.haveClock = false;
    for (int* fd : {&watched.wakeRead, &watched.wakeWrite}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void QuitWatch::onQuit(std::function<void()> quit) { quit_ = std::move(quit); }

// On the main loop, at its first turn after the signal.
void QuitWatch::takeSignals() {
    unsigned char signals[16];
    bool any = false;
    for (ssize_t n; (n = ::read(watched.wakeRead, signals, sizeof signals)) > 0;) {
        any = true;
        for (ssize_t i = 0; i < n; ++i)
            appLog(
                LogLevel::Info, kWatchTag,
                signals[i] == SIGINT ? "SIGINT received: quitting" : "SIGTERM received: quitting");
    }
    if (any && quit_) quit_();
}

void QuitWatch::quitting() { startClock(); }

void QuitWatch::done() {
    watched.done = true;
    stopClock();
}

std::chrono::steady_clock::time_point QuitWatch::deadline() {
    startClock();
    std::int64_t start = watched.clockStartNs.load();
    // A quit that has already ended counts from now.
    if (start == 0) start = monotonicNs();
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start)) + config_.bound -
           config_.exitMargin;
}

}  // namespace vorlind
