// Arbitrary bytes as a client's request stream, cut into reads of a size the first byte picks,
// through the request reader and, for upgrades, the WebSocket handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/foundation/net/request_reader.h"
#include "engine/foundation/net/route_table.h"
#include "engine/foundation/net/websocket_handshake.h"

using player::net::RequestReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = (data[0] % 16) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;

    RequestReader::Limits limits;
    limits.maxUrlBytes = 512;
    limits.maxHeaderBytes = 2048;
    limits.maxBodyBytes = 4096;
    RequestReader reader(limits);
    player::net::RouteTable routes;
    routes.add("GET", "/:/timeline");
    routes.add("OPTIONS", "/*");

    std::size_t at = 0;
    while (at < left) {
        std::size_t n = left - at < step ? left - at : step;
        std::size_t used = reader.feed(bytes + at, n);
        if (used > n) std::abort();
        at += used;
        RequestReader::State state = reader.state();
        if (state == RequestReader::State::kError) {
            int status = reader.errorStatus();
            if (status != 400 && status != 413 && status != 414 && status != 431) std::abort();
            break;
        }
        if (state == RequestReader::State::kUpgrade) {
            player::net::answerWebSocketHandshake(reader.request());
            break;
        }
        if (state == RequestReader::State::kRequest) {
            const auto& request = reader.request();
            if (request.body.size() > limits.maxBodyBytes) std::abort();
            if (request.path.size() + request.query.size() > limits.maxUrlBytes) std::abort();
            routes.find(request.method, request.path);
            request.header("connection");
            reader.next();
        } else if (used < n) {
            std::abort();  // a reader that needs more must take everything it was given
        }
    }
    return 0;
}
