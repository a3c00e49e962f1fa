/*
 * Copies the text in one pass; where the key begins, it keeps the key as spelled, writes the mask
 * and skips to the next delimiter.
 */
#include "engine/foundation/http_redact.h"

#include <strings.h>

namespace platform {

std::string redactTokens(std::string_view text) {
    static constexpr std::string_view kKey = "X-Plex-Token=";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // The length test comes first because strncasecmp must not read past the end of the view.
        if (text.size() - i >= kKey.size() &&
            strncasecmp(text.data() + i, kKey.data(), kKey.size()) == 0) {
            out.append(text.substr(i, kKey.size()));
            out.append("***");
            i += kKey.size();
            while (i < text.size() && text[i] != '&' && text[i] != '#' && text[i] != ' ' &&
                   text[i] != '"' && text[i] != '\'' && text[i] != '\r' && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace platform
