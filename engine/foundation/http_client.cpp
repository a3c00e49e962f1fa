/*
 * Collects a whole response body in memory by starting the request and reading blocks until it is
 * no longer active, aborting on any failure.
 */
#include "engine/foundation/http_client.h"

#include <algorithm>

namespace platform {

bool HttpClient::executeRequest(const HttpRequest& request, HttpResponse& response,
                                std::string& body) {
    if (!startRequest(request, response)) {
        abort();
        return false;
    }
    body.clear();
    // The announced length is only a hint from the peer: never reserve past the limit.
    if (response.contentLength > 0) {
        body.reserve(static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(response.contentLength), maxBodyBytes_)));
    }
    uint8_t block[8192];
    while (isActive()) {
        const int64_t n = read(block, sizeof block);
        // Blocks appended before a failed read stay in `body`, so a false return does not mean it
        // is empty.
        if (n < 0) {
            abort();
            return false;
        }
        if (n == 0) continue;
        // Tested before appending, so `body` never passes the limit: with 10000, a first block of
        // 8192 fits and a second (16384) is refused.
        if (body.size() + static_cast<uint64_t>(n) > maxBodyBytes_) {
            setLastError(kBodyTooLargeError);
            abort();
            body.clear();
            return false;
        }
        body.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
    }
    return true;
}

}  // namespace platform
