#pragma once

#include <cstdint>

typedef void CURL;

namespace platform {

// The options of every media download: up to 10 redirects, HTTP/2 over TLS, 10 s connect
// time-out, abort below 1 byte/s for 15 s, TCP keep-alive, a 128 KiB receive buffer, TLS
// verified against the public roots, and a receive-speed cap when maxRecvSpeed > 0.
void applyMediaTransferOptions(CURL* easy, int64_t maxRecvSpeed);

}  // namespace platform
