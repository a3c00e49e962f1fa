#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct wslay_event_context;

namespace player::net {

// Encodes one unmasked server frame (FIN set) with the given opcode and payload.
std::string encodeServerFrame(std::uint8_t opcode, std::string_view payload);

// The frame side of one server WebSocket: reads client frames (masked, possibly fragmented)
// through wslay, answers pings and close frames, enforces the message size cap and the
// protocol rules, and writes server frames. It has no socket: bytes come in through feed()
// and go out through the Output, so the fuzz target can drive it alone.
//
// Threads: one owner thread.
class WebSocketSession {
public:
    class Output {
    public:
        virtual ~Output() = default;
        virtual void writeFrameBytes(const char* data, std::size_t size) = 0;
        virtual void onTextMessage(std::string_view text) = 0;
    };

    static constexpr std::uint8_t kText = 0x1;
    static constexpr std::uint8_t kBinary = 0x2;
    static constexpr std::uint8_t kClose = 0x8;
    static constexpr std::uint8_t kPing = 0x9;

    WebSocketSession(std::size_t maxPayloadBytes, Output& output);
    ~WebSocketSession();
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Reads every whole frame in `data` (partial frames are kept for the next call) and sends
    // what the frames call for. Nothing is read once a close frame went either way.
    void feed(const char* data, std::size_t size);
    // False once a close frame was queued or sent: the message is not written.
    bool sendText(std::string_view text);
    // Raw frame bytes built once for many sockets (a publish); same rule as sendText.
    bool sendPrepared(std::string_view frame);
    void ping();
    // Queues a close frame (idempotent: only the first close counts).
    void close(std::uint16_t code, std::string_view reason);

    bool closing() const;             // a close frame went out or is queued
    bool finished() const;            // nothing more will be read or written: drop the link
    std::uint16_t closeCode() const;  // the code that ended the link, 1006 when none did
    // Bytes of the message being received that its last frame has not completed yet.
    std::size_t partialMessageBytes() const { return partialBytes_; }

private:
    static long onRecv(wslay_event_context* ctx, std::uint8_t* buf, std::size_t len, int flags,
                       void* user);
    static long onSend(wslay_event_context* ctx, const std::uint8_t* data, std::size_t len,
                       int flags, void* user);
    void flush();
    void failProtocol();

    Output& output_;
    wslay_event_context* ctx_ = nullptr;
    const char* input_ = nullptr;
    std::size_t inputLeft_ = 0;
    bool failed_ = false;  // wslay reported a fatal error
    bool inFeed_ = false;  // inside wslay_event_recv
    bool closeQueued_ = false;
    std::uint16_t closeCode_ = 1006;
    // The close frame being read, checked before wslay echoes it.
    bool readingClose_ = false;
    std::string closePayload_;
    bool readingData_ = false;  // the frame being read belongs to a message
    std::size_t partialBytes_ = 0;
};

}  // namespace player::net
