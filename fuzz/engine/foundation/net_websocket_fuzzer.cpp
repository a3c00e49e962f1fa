// Arbitrary bytes as what a client sends after the handshake, cut into reads of a size the
// first byte picks; every frame the session writes back must be a well-formed server frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/foundation/net/websocket_session.h"

namespace {

class Sink : public player::net::WebSocketSession::Output {
public:
    void writeFrameBytes(const char* data, std::size_t size) override { out.append(data, size); }
    void onTextMessage(std::string_view text) override {
        if (text.size() > 1024) std::abort();  // the cap below
        ++messages;
    }
    std::string out;
    int messages = 0;
};

// Walks the server's output: unmasked frames with FIN set and a sane length each.
void checkServerFrames(const std::string& out) {
    std::size_t at = 0;
    while (at < out.size()) {
        if (out.size() - at < 2) std::abort();
        auto b0 = static_cast<unsigned char>(out[at]);
        auto b1 = static_cast<unsigned char>(out[at + 1]);
        if ((b0 & 0x80) == 0 || (b1 & 0x80) != 0) std::abort();
        std::size_t length = b1 & 0x7F;
        std::size_t head = 2;
        if (length == 126) {
            if (out.size() - at < 4) std::abort();
            length = (static_cast<unsigned char>(out[at + 2]) << 8) |
                     static_cast<unsigned char>(out[at + 3]);
            head = 4;
        } else if (length == 127) {
            std::abort();  // nothing here writes frames that long
        }
        if (out.size() - at < head + length) std::abort();
        at += head + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = (data[0] % 32) + 1;
    Sink sink;
    player::net::WebSocketSession session(1024, sink);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    for (std::size_t at = 0; at < left && !session.finished(); at += step) {
        std::size_t n = left - at < step ? left - at : step;
        session.feed(bytes + at, n);
    }
    session.sendText("reply");
    session.close(1000, "fuzz");
    checkServerFrames(sink.out);
    return 0;
}
