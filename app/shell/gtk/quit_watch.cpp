#include "app/shell/gtk/quit_watch.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "app/seam/app_log.h"
#include "engine/foundation/thread.h"

namespace vorlind {

namespace {

constexpr const char* kWatchTag = "AppShell";

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A program started from here (a library's helper, say) would inherit the blocked signals
// and then ignore Ctrl-C and a plain kill: a forked child takes them back before it runs
// anything.
void unblockInChild() {
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

QuitWatch::QuitWatch() {
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, unblockInChild); });
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = std::thread([this] { watchSignals(); });
}

QuitWatch::~QuitWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        done_ = true;
    }
    changed_.notify_all();
    // The signal thread sleeps in sigwait: a signal of its own wakes it.
    pthread_kill(signals_.native_handle(), SIGTERM);
    signals_.join();
    if (clock_.joinable()) clock_.join();
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void QuitWatch::onQuit(std::function<void()> quit) {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = std::move(quit);
}

void QuitWatch::watchSignals() {
    platform::setCurrentThreadName("app-signals");
    const sigset_t set = quitSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        appLog(LogLevel::Info, kWatchTag,
               signal == SIGINT ? "SIGINT received: quitting" : "SIGTERM received: quitting");
        startClock();
        // On the main loop, whatever it is doing now: run at its next turn (an idle source
        // is never run on this thread, as an invoke could be).
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<QuitWatch*>(data);
                std::function<void()> quit;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    quit = self->quit_;
                }
                if (quit) quit();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
}

void QuitWatch::quitting() { startClock(); }

void QuitWatch::done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

std::chrono::steady_clock::time_point QuitWatch::deadline() {
    startClock();
    std::lock_guard<std::mutex> lock(mutex_);
    return clockStart_ + kQuitBound - kExitMargin;
}

void QuitWatch::startClock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clockStarted_ || done_) return;
    clockStarted_ = true;
    clockStart_ = std::chrono::steady_clock::now();
    clock_ = std::thread([this] {
        platform::setCurrentThreadName("app-quit-clock");
        std::unique_lock<std::mutex> held(mutex_);
        if (changed_.wait_for(held, kQuitBound, [this] { return done_; })) return;
        held.unlock();
        static constexpr char kLine[] =
            "vorlind: error: the quit did not end within 3 s: ending now\n";
        (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        appLog(LogLevel::Error, kWatchTag, "The quit did not end within 3 s: ending now");
        std::_Exit(1);
    });
}

}  // namespace vorlind
