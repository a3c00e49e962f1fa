#pragma once

#include <string>

namespace vorlind {

// Whether the text parses as an absolute URL with a scheme and a host (curl's URL parser,
// the one the session's transfers use).
bool isValidUrl(const std::string& text);

}  // namespace vorlind
