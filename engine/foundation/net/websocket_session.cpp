/*
 * Runs the frame protocol of one server WebSocket on top of wslay, with memory in place of a
 * socket. feed() lends received bytes to wslay, which pulls them through onRecv and reports frames
 * and messages to the callbacks set in the constructor. Frames that wslay queues leave through
 * onSend, while text and prepared frames go straight to the Output. These paths share
 * closeQueued_, failed_ and closeCode_: once a close is queued or the stream has failed, further
 * sends are refused. Callbacks run inside feed(), so control frames queued there wait for the
 * flush() near its end.
 */
#include "engine/foundation/net/websocket_session.h"

#include <wslay/wslay.h>

namespace player::net {

namespace {

WebSocketSession* sessionOf(void* user) { return static_cast<WebSocketSession*>(user); }

// Close codes a peer may send (RFC 6455 section 7.4).
bool validCloseCode(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // 1005 and 1006 stay out because they only report a missing code or a lost link and must not
    // travel in a frame.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011);
}

}  // namespace

std::string encodeServerFrame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // The longest header is 10 bytes: two fixed ones and an eight-byte length.
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    // A server frame leaves the mask bit clear, so the second byte is just the length or a marker.
    // A payload of 300 bytes is written as 126, 0x01, 0x2C; one of 70000 as 127 and eight bytes,
    // highest first.
    if (n < 126) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>((n >> 8) & 0xFF));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
        }
    }
    frame.append(payload);
    return frame;
}

WebSocketSession::WebSocketSession(std::size_t maxPayloadBytes, Output& output) : output_(output) {
    wslay_event_callbacks callbacks{};
    // The lambdas capture nothing so that they convert to C function pointers; the session comes
    // back through `user`.
    callbacks.recv_callback = [](wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int flags,
                                 void* user) -> ssize_t {
        return onRecv(ctx, buf, len, flags, user);
    };
    callbacks.send_callback = [](wslay_event_context_ptr ctx, const uint8_t* data, size_t len,
                                 int flags, void* user) -> ssize_t {
        return onSend(ctx, data, len, flags, user);
    };
    callbacks.on_frame_recv_start_callback =
        [](wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* user) {
            WebSocketSession* self = sessionOf(user);
            self->readingClose_ = arg->opcode == kClose;
            // Control opcodes have bit 0x8 set and may arrive between the fragments of a message,
            // so their bytes must not count towards partialBytes_. Continuation frames have opcode
            // 0 and do count.
            self->readingData_ = (arg->opcode & 0x8) == 0;
            self->closePayload_.clear();
        };
    callbacks.on_frame_recv_chunk_callback = [](wslay_event_context_ptr,
                                                const wslay_event_on_frame_recv_chunk_arg* arg,
                                                void* user) {
        WebSocketSession* self = sessionOf(user);
        if (self->readingData_) self->partialBytes_ += arg->data_length;
        // A valid control payload has at most 125 bytes, so this limit never cuts one short.
        if (self->readingClose_ && self->closePayload_.size() < 128) {
            self->closePayload_.append(reinterpret_cast<const char*>(arg->data), arg->data_length);
        }
    };
    callbacks.on_frame_recv_end_callback = [](wslay_event_context_ptr, void* user) {
        WebSocketSession* self = sessionOf(user);
        if (!self->readingClose_) return;
        self->readingClose_ = false;
        // A close frame carries nothing, or a valid code and optional text; a one-byte body
        // or a code no endpoint may send fails the link instead of being echoed.
        const std::string& body = self->closePayload_;
        if (body.empty()) return;
        // The code is sent high byte first: 0x03 0xE8 gives 1000. A one-byte body is padded here
        // only to avoid reading past its end, and is rejected below by its size.
        std::uint16_t code =
            static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                       (body.size() > 1 ? static_cast<unsigned char>(body[1]) : 0));
        if (body.size() == 1 || !validCloseCode(code)) self->failProtocol();
    };
    callbacks.on_msg_recv_callback = [](wslay_event_context_ptr,
                                        const wslay_event_on_msg_recv_arg* arg, void* user) {
        WebSocketSession* self = sessionOf(user);
        // A ping between fragments leaves the count alone; only a completed data message resets
        // it. Binary messages reach no handler.
        if (arg->opcode == kText || arg->opcode == kBinary) self->partialBytes_ = 0;
        if (arg->opcode == kText) {
            self->output_.onTextMessage(
                std::string_view(reinterpret_cast<const char*>(arg->msg), arg->msg_length));
        } else if (arg->opcode == kClose) {
            // If this side closed first, or the frame check has already failed the link, the
            // earlier code stands. A close frame without a code is recorded as 1005.
            if (!self->closeQueued_) {
                self->closeCode_ = arg->status_code == 0 ? 1005 : arg->status_code;
                self->closeQueued_ = true;  // wslay echoes the close frame itself
            }
        }
    };
    wslay_event_context_server_init(&ctx_, &callbacks, this);
    wslay_event_config_set_max_recv_msg_length(ctx_, maxPayloadBytes);
}

WebSocketSession::~WebSocketSession() {
    if (ctx_ != nullptr) wslay_event_context_free(ctx_);
}

long WebSocketSession::onRecv(wslay_event_context* ctx, std::uint8_t* buf, std::size_t len, int,
                              void* user) {
    WebSocketSession* self = sessionOf(user);
    // Running out of input is reported as would-block, not as the end of the stream, so wslay
    // keeps a half-read frame for the next feed().
    if (self->inputLeft_ == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    std::size_t n = len < self->inputLeft_ ? len : self->inputLeft_;
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(self->input_[i]);
    self->input_ += n;
    self->inputLeft_ -= n;
    return static_cast<long>(n);
}

long WebSocketSession::onSend(wslay_event_context*, const std::uint8_t* data, std::size_t len, int,
                              void* user) {
    // The connection buffers whatever the socket cannot take, so wslay never holds a
    // half-sent frame and prepared frames can be written between its own.
    sessionOf(user)->output_.writeFrameBytes(reinterpret_cast<const char*>(data), len);
    return static_cast<long>(len);
}

void WebSocketSession::feed(const char* data, std::size_t size) {
    if (failed_ || ctx_ == nullptr) return;
    input_ = data;
    inputLeft_ = size;
    inFeed_ = true;
    while (inputLeft_ > 0 && !failed_ && wslay_event_want_read(ctx_)) {
        std::size_t before = inputLeft_;
        if (wslay_event_recv(ctx_) != 0) {
            // wslay gave up on the stream; the peer still learns why before the link drops.
            failed_ = true;
            if (wslay_event_get_close_sent(ctx_) == 0) {
                closeQueued_ = true;
                closeCode_ = 1002;
                // The two bytes are 0x03EA, which is 1002. The frame is written directly because
                // flush() does nothing once failed_ is set.
                std::string frame = encodeServerFrame(kClose, std::string_view("\x03\xea", 2));
                output_.writeFrameBytes(frame.data(), frame.size());
            }
            break;
        }
        // Stops the loop when a pass consumed nothing, which would otherwise repeat forever.
        if (inputLeft_ == before) break;
    }
    // The bytes belong to the caller, so the pointer must not outlive this call. inFeed_ has to be
    // cleared before flush(), which returns at once while it is set.
    input_ = nullptr;
    inputLeft_ = 0;
    inFeed_ = false;
    if (!closeQueued_ && wslay_event_get_close_sent(ctx_) == 0 &&
        wslay_event_want_read(ctx_) == 0) {
        // wslay stopped reading on its own: a frame broke the protocol (1002) or a message
        // went over the size cap (1009); it has queued the close frame with that code.
        closeQueued_ = true;
    }
    flush();
    // 1006 here means no path above recorded a code, so the one wslay sent is taken. It is known
    // only after the flush.
    if (closeQueued_ && closeCode_ == 1006 && wslay_event_get_close_sent(ctx_) != 0) {
        closeCode_ = wslay_event_get_status_code_sent(ctx_);
    }
}

// Called from the frame-end callback, so it only queues the close and leaves the writing to
// feed(). Shutting down the read side makes feed() discard the rest of its input.
void WebSocketSession::failProtocol() {
    if (closeQueued_) return;
    closeQueued_ = true;
    closeCode_ = 1002;
    wslay_event_queue_close(ctx_, 1002, nullptr, 0);
    wslay_event_shutdown_read(ctx_);
}

bool WebSocketSession::sendText(std::string_view text) {
    if (closing() || failed_) return false;
    // Written at once, even from a handler inside feed(), whereas ping() and close() wait there
    // for the final flush.
    std::string frame = encodeServerFrame(kText, text);
    output_.writeFrameBytes(frame.data(), frame.size());
    return true;
}

bool WebSocketSession::sendPrepared(std::string_view frame) {
    if (closing() || failed_) return false;
    output_.writeFrameBytes(frame.data(), frame.size());
    return true;
}

void WebSocketSession::ping() {
    if (closing() || failed_) return;
    wslay_event_msg msg{kPing, nullptr, 0};
    wslay_event_queue_msg(ctx_, &msg);
    flush();
}

void WebSocketSession::close(std::uint16_t code, std::string_view reason) {
    if (closing() || failed_) return;
    closeQueued_ = true;
    closeCode_ = code;
    // A control frame holds at most 125 bytes and the code takes two, which leaves 123 for the
    // reason.
    if (reason.size() > 123) reason = reason.substr(0, 123);
    wslay_event_queue_close(ctx_, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                            reason.size());
    flush();
}

void WebSocketSession::flush() {
    // A handler that closes or pings from inside wslay's read waits for the end of feed().
    if (failed_ || inFeed_) return;
    if (wslay_event_want_write(ctx_) && wslay_event_send(ctx_) != 0) failed_ = true;
}

bool WebSocketSession::closing() const {
    // closeQueued_ covers the time between queueing a close frame and wslay sending it.
    return closeQueued_ || wslay_event_get_close_sent(ctx_) != 0;
}

bool WebSocketSession::finished() const {
    if (failed_) return true;
    // Sending our close frame is enough; the peer's answer is not awaited.
    return wslay_event_get_close_sent(ctx_) != 0 && wslay_event_want_write(ctx_) == 0;
}

std::uint16_t WebSocketSession::closeCode() const { return closeCode_; }

}  // namespace player::net
