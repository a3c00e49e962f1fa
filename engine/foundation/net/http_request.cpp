/*
 * Finds a request header by linear scan, returning a view into the request's storage.
 */
#include "engine/foundation/net/http_request.h"

namespace player::net {

std::string_view HttpRequest::header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) return value;
    }
    return {};
}

}  // namespace player::net
