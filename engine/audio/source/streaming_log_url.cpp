/*
 * Drops the query first, then everything before the path; a URL with no slash after its host keeps
 * scheme and host.
 */
#include "engine/audio/source/streaming_log_url.h"

namespace player {

std::string shortUrlForLog(const std::string& url) {
    std::string s = url.substr(0, url.find('?'));
    if (s.size() >= 3) {
        const size_t scheme = s.find("://");
        if (scheme != std::string::npos) {
            const size_t slash = s.find('/', scheme + 3);
            if (slash != std::string::npos) s = s.substr(slash);
        }
    }
    if (s.size() > 80) s = s.substr(s.size() - 80);
    return s;
}

}  // namespace player
