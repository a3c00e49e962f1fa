#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The outcome of one request of a device-list fetch.
struct FetchResult {
    bool ok = false;     // a 2xx reply arrived
    int32_t status = 0;  // the status, or the failure's code (0: no reply)
    std::string body;    // of a 2xx reply
    std::string error;   // of a failure
};

}  // namespace platform
