#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The value of a Content-Range header: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*"
// (total unknown) or "bytes */TOTAL" (the reply to a range the server cannot satisfy).
struct ContentRange {
    int64_t first = -1;  // -1 in the "*/TOTAL" form
    int64_t last = -1;   // inclusive
    int64_t total = -1;  // -1 when the server wrote "*"

    bool hasBytes() const { return first >= 0; }
    int64_t length() const { return hasBytes() ? last - first + 1 : 0; }
};

// False for anything else, for numbers that overflow, for LAST below FIRST, and for a
// known TOTAL that LAST does not fit in, so that a reply whose header contradicts itself
// is never taken for bytes of the file.
bool parseContentRange(std::string_view text, ContentRange& out);

}  // namespace platform
