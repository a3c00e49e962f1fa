// Any header text: the parser never reads past it, and what it accepts is self-consistent,
// as is the verdict on a reply carrying it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/audio/cache/primary_reply_rules.h"
#include "engine/foundation/http_content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::ContentRange r;
    if (!platform::parseContentRange(text, r)) return 0;
    if (r.hasBytes() && (r.last < r.first || (r.total >= 0 && r.last >= r.total))) std::abort();
    if (!r.hasBytes() && r.total < 0) std::abort();
    player::PrimaryReplyHeaders reply;
    reply.status = 206;
    reply.hasContentRange = true;
    reply.contentRange = r;
    reply.contentLength = static_cast<int64_t>(size);
    const auto v = player::judgePrimaryReply({r.first, r.total}, reply);
    if (v.kind == player::PrimaryReply::Store && (v.start != r.first || v.end > r.last + 1))
        std::abort();
    return 0;
}
