#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// The text/event-stream reader of the event-stream client: events are dispatched at an empty
// line; "event" names the type, "data" lines are joined with line feeds; other fields and
// comments are ignored; events named "ping" and events without data are never passed on.
// A peer cannot make it grow without bound: a line over kMaxLineBytes or an event whose data
// passes kMaxEventBytes stops the parser (the client then drops the connection).
//
// Threads: one thread at a time.
class SseParser {
public:
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;
    static constexpr std::size_t kMaxEventBytes = 1024 * 1024;

    struct Event {
        std::string type;
        std::string data;
    };

    // False once a cap was passed; the parser then takes nothing more until reset().
    bool feed(const char* data, std::size_t length, std::vector<Event>& events);
    // Forgets a partial line and event (a new connection).
    void reset();

private:
    void completeLine(std::vector<Event>& events);

    std::string line_;
    std::string type_;
    std::string data_;
    bool overflowed_ = false;
};

// Removes HTTP/1.1 chunked transfer coding, across any split of the bytes into reads, so that
// a line that a server's chunk boundary cuts in two reaches the event parser whole.
//
// Threads: one thread at a time.
class ChunkedDecoder {
public:
    enum class Status { kOk, kEnd, kError };
    // Appends the decoded body bytes to `out`.
    Status feed(const char* data, std::size_t length, std::string& out);
    void reset();

private:
    enum class State {
        kSize,
        kSizeExtension,
        kSizeLf,
        kData,
        kDataCr,
        kDataLf,
        kTrailer,
        kEnd,
        kError
    };
    State state_ = State::kSize;
    std::uint64_t remaining_ = 0;
    int sizeDigits_ = 0;
    std::size_t lineBytes_ = 0;
    std::size_t trailerLine_ = 0;
};

}  // namespace quorvane
