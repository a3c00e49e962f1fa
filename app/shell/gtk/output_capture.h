#pragma once

#include <string>

namespace vorlind {

// Standard output taken into the log, read by the main loop: libraries inside the app write a
// few lines there (the visualizer's preset deck says what it found at every window start), no
// message for the person at the terminal. They go to the log as info lines, so that the
// terminal keeps to warnings and errors, or shows them with --verbose as it shows every other
// line. Writing never waits for the main loop: where it has not read a full pipe, a write
// fails and its text is lost rather than stopping the writer (the main thread, say).
//
// Threads: construct, stop() and destroy on the main thread, whose default context reads.
class OutputCapture {
public:
    OutputCapture();  // takes standard output over; without a pipe it stays as it was
    ~OutputCapture() { stop(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // The terminal's standard output back, after what was written before it has gone to
    // the log. Needs no main loop.
    void stop();

private:
    // Reads what is there without waiting; lines go to the log, the rest waits for its end.
    void readAvailable();
    void flush(std::size_t end);

    int saved_ = -1;
    int in_ = -1;
    unsigned sourceId_ = 0;
    std::string pending_;
};

}  // namespace vorlind
