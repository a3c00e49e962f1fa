/*
 * Tries the input's reply head, then feeds what follows to one WsFrameReader in pieces that can
 * cut a frame anywhere. A parsed status outside 100 to 599 or an oversized payload traps.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mesh/reply_head.h"
#include "engine/mesh/ws_frames.h"

using namespace quorvane;

// The bytes a server sends one of the mesh's clients: a reply head, then frames split into
// reads of the first byte's size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto end = all.find("\r\n\r\n");
    ReplyHead head;
    if (end != std::string_view::npos && parseReplyHead(all.substr(0, end), head)) {
        if (head.status < 100 || head.status > 599) __builtin_trap();
        (void)fieldHasToken(head.field("connection"), "upgrade");
    }
    // Without a blank line everything counts as frames; a head that fails to parse is still
    // skipped.
    const std::string_view frames = end == std::string_view::npos ? all : all.substr(end + 4);
    // Adding one keeps the step above zero, so the loop ends: a first byte of 2 cuts seven bytes
    // into 3, 3 and 1.
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    WsFrameReader reader;
    std::vector<WsFrameReader::Event> events;
    for (std::size_t at = 0; at < frames.size(); at += piece) {
        if (reader.feed(frames.data() + at, std::min(piece, frames.size() - at), events) !=
            WsFrameReader::Status::kOk)
            break;
    }
    for (const auto& event : events)
        if (event.payload.size() > kMaxWebSocketMessageBytes) __builtin_trap();
    return 0;
}
