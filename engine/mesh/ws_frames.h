#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The largest message the mesh's WebSocket client accepts, the same cap as the servers'.
inline constexpr std::size_t kMaxWebSocketMessageBytes = 65536;

// One client frame: FIN set, the given opcode byte (0x81 text, 0x8A pong, 0x88 close), the
// payload masked with `mask`; the length in 1, 2 (126) or 8 (127) bytes as RFC 6455 requires.
std::string buildClientFrame(std::uint8_t firstByte, std::string_view payload,
                             const std::uint8_t mask[4]);

// Reads the frames a server sends, across any split of the bytes into reads. Fragmented
// messages (FIN clear, then continuations) are joined; control frames may come between the
// fragments. Binary messages are read and dropped.
//
// Threads: one thread at a time.
class WsFrameReader {
public:
    enum class Status { kOk, kClosed, kTooBig, kProtocolError };
    struct Event {
        enum Kind { kText, kPing, kClose } kind;
        std::string payload;
    };

    explicit WsFrameReader(std::size_t maxMessageBytes = kMaxWebSocketMessageBytes)
        : maxMessage_(maxMessageBytes) {}

    // Consumes the bytes and appends what they complete to `events` (the caller acts on them
    // afterwards, so an action may destroy the reader). Once it returns anything but kOk the
    // reader stays in that state and reads nothing more; a close frame gives kClosed.
    Status feed(const char* data, std::size_t length, std::vector<Event>& events);
    void reset();
    Status status() const { return status_; }

private:
    Status fail(Status status) {
        status_ = status;
        return status;
    }
    Status dispatch(std::vector<Event>& events);

    std::size_t maxMessage_;
    Status status_ = Status::kOk;
    std::string header_;  // the bytes of the current header so far
    std::size_t headerNeed_ = 2;
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    bool masked_ = false;
    std::uint8_t mask_[4] = {};
    std::uint64_t payloadLength_ = 0;
    bool inPayload_ = false;
    std::string payload_;
    // A fragmented data message being joined: its opcode (0 when none) and text so far.
    std::uint8_t messageOpcode_ = 0;
    std::string message_;
};

}  // namespace quorvane
