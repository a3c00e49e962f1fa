#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mesh/sse_parser.h"

using namespace quorvane;

// The first byte splits the rest into reads; the body goes through the chunked decoder when
// the second byte is odd, as a chunked reply would.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const bool chunked = (data[1] & 1) != 0;
    const char* body = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;
    ChunkedDecoder decoder;
    SseParser parser;
    std::vector<SseParser::Event> events;
    std::string decoded;
    for (std::size_t at = 0; at < length; at += piece) {
        const std::size_t n = std::min(piece, length - at);
        decoded.clear();
        const char* bytes = body + at;
        std::size_t count = n;
        if (chunked) {
            if (decoder.feed(bytes, n, decoded) == ChunkedDecoder::Status::kError) break;
            bytes = decoded.data();
            count = decoded.size();
        }
        if (!parser.feed(bytes, count, events)) break;
    }
    for (const auto& event : events) {
        if (event.data.empty() || event.type == "ping") __builtin_trap();
        if (event.data.size() > SseParser::kMaxEventBytes) __builtin_trap();
    }
    return 0;
}
