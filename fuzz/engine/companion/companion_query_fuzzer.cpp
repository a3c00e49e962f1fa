/*
 * Runs the query, URI and container-key parsers over the same arbitrary text; results that are
 * discarded are computed only to expose crashes.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/companion/parse_uri.h"
#include "engine/companion/query_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto params = player::parseQueryParams(text);
    for (const auto& [key, value] : params) {
        (void)player::leadingUnsigned(value);
        (void)player::leadingSigned(key);
    }
    const auto uri = player::parseUri(text);
    // What parseUri splits off must be pieces of the input.
    if (uri.scheme.size() + uri.authority.size() + uri.query.size() > size) __builtin_trap();
    const auto container = player::splitContainerKey(text);
    // The two parts are cut from the text without overlap, so together they cannot be longer than
    // it.
    if (container.playQueueId.size() + container.query.size() > size) __builtin_trap();
    (void)player::ratingKeyOf(text);
    (void)player::urlDecode(text);
    return 0;
}
