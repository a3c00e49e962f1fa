/*
 * Pairs a request's JSON text with the header that labels it.
 */
#include "engine/foundation/http_types.h"

namespace platform {

void HttpRequest::setJsonBody(const std::string& json) {
    body = json;
    headers.emplace_back("Content-Type", "application/json");
}

}  // namespace platform
