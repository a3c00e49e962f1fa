#pragma once

#include <string>

namespace player {

// A track URL shortened for log lines: the query (and with it any token) removed, scheme
// and host dropped, at most the last 80 characters of the path kept.
std::string shortUrlForLog(const std::string& url);

}  // namespace player
