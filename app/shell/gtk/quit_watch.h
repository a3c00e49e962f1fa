#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vorlind {

// SIGINT and SIGTERM for the desktop program, and the bound on its quit. Made first thing,
// before any other thread exists: it blocks both signals in the calling thread (and so in
// every thread started after it) and takes them on a thread of its own, whatever the main
// thread is doing; a child forked later takes them back. A signal asks the main loop to
// quit (onQuit, run on the main context) and starts the quit's clock, as quitting() does
// for a quit from the menu or the bus: when the quit has not reached done() within
// kQuitBound, the process ends at once (status 1), with a line on standard error: it is
// then stuck in something that does not end (the engine waiting on itself), and nothing
// more is waited for, the log's own writer included.
//
// Threads: construct, onQuit(), quitting(), done() and destroy on the main thread.
class QuitWatch {
public:
    static constexpr std::chrono::milliseconds kQuitBound{3000};
    static constexpr std::chrono::milliseconds kExitMargin{800};

    QuitWatch();
    ~QuitWatch();
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

    void onQuit(std::function<void()> quit);
    // The quit sequence begins (the main loop has returned).
    void quitting();
    // The quit sequence has ended.
    void done();
    // When the quit's own waits have to give up: a margin before the bound, counted from
    // the signal (or quitting()), so that ending the process comes before the clock does.
    std::chrono::steady_clock::time_point deadline();

private:
    void watchSignals();
    void startClock();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> quit_;
    bool clockStarted_ = false;
    std::chrono::steady_clock::time_point clockStart_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread signals_;
    std::thread clock_;
};

}  // namespace vorlind
