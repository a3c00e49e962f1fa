/*
 * Puts the common download settings on an easy handle, before its transfer starts. A later
 * curl_easy_setopt of the same option wins, so a caller that needs another CA bundle applies it
 * after this call.
 */
#include "engine/foundation/curl_media_options.h"

#include <curl/curl.h>

#include "engine/foundation/http_ca_bundle.h"

namespace platform {

void applyMediaTransferOptions(CURL* easy, int64_t maxRecvSpeed) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 15L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 20L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 10L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
    // The bundle is process-wide and lives until exit, so curl may read it in place.
    static const auto bundle = systemCaBundle();
    applyCaBundle(easy, *bundle);
    // Zero or less leaves the handle's speed limit alone. The value counts bytes per second:
    // 524288 caps at 512 KiB/s.
    if (maxRecvSpeed > 0) {
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(maxRecvSpeed));
    }
}

}  // namespace platform
