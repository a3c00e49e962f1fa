#pragma once

#include <chrono>
#include <functional>

namespace vorlind {

// SIGINT and SIGTERM for the desktop program, and the bound on its quit, without a thread of
// its own. Made first thing: a signal's handler starts the quit's clock (a timer of the
// kernel's) and wakes a source on the main context, which asks the main loop to quit
// (onQuit) at its next turn, as quitting() starts the clock for a quit from the menu or the
// bus. When the quit has not reached done() within Config::bound, the timer's own signal
// ends the process at once (status 1), with a line on standard error, whatever the main
// thread is doing: it is then stuck in something that does not end (the engine waiting on
// itself, a main loop that no longer turns), and nothing more is waited for, the log's own
// writer included. A forked child takes the signals' default actions back.
//
// One per process (the signals' handlers are the process's). Threads: construct, onQuit(),
// quitting(), done(), deadline() and destroy on the main thread; the signals may come on any.
class QuitWatch {
public:
    struct Config {
        std::chrono::milliseconds bound{3000};
        // The quit's own waits give up this long before the bound, so that ending the
        // process comes before the clock does.
        std::chrono::milliseconds exitMargin{800};
    };

    QuitWatch() : QuitWatch(Config{}) {}
    explicit QuitWatch(Config config);
    ~QuitWatch();
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

    void onQuit(std::function<void()> quit);
    // The quit sequence begins (the main loop has returned).
    void quitting();
    // The quit sequence has ended.
    void done();
    // When the quit's own waits have to give up, counted from the signal (or quitting()).
    std::chrono::steady_clock::time_point deadline();

private:
    void takeSignals();

    Config config_;
    std::function<void()> quit_;
    unsigned sourceId_ = 0;
};

}  // namespace vorlind
