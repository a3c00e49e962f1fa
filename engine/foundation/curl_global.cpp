/*
 * Runs curl_global_init once per process; callers arriving meanwhile wait until it returns.
 */
#include "engine/foundation/curl_global.h"

#include <mutex>

#include <curl/curl.h>

namespace platform {

void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace platform
