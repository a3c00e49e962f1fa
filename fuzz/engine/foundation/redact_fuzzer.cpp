// The two token redactors over any text: both forms agree, redacting twice changes nothing
// more, and a token planted as a query parameter or header never survives.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/foundation/http_redact.h"
#include "engine/foundation/log_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string once = player::redactPlexTokens(text);
    if (player::redactPlexTokens(once) != once) __builtin_trap();
    char buffer[512];
    const std::size_t n = player::redactPlexTokens(text, buffer, sizeof buffer);
    if (once.size() < sizeof buffer && std::string(buffer, n) != once) __builtin_trap();
    const std::string urlForm = platform::redactTokens(text);
    if (platform::redactTokens(urlForm) != urlForm) __builtin_trap();

    // A planted token: prefix, then a query parameter or a header, then the rest.
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    const std::string prefix = text.substr(0, cut);
    const std::string suffix = text.substr(cut);
    const std::string token = "Zq7Tk3Vw9Xy";
    if (prefix.find(token) != std::string::npos || suffix.find(token) != std::string::npos)
        return 0;
    if (suffix.empty() || std::isalnum(static_cast<unsigned char>(suffix[0])) || suffix[0] == '-' ||
        suffix[0] == '_' || suffix[0] == '.' || suffix[0] == '~' || suffix[0] == '%')
        return 0;  // the rest would continue the token itself
    const std::string query = prefix + "?X-Plex-Token=" + token + suffix;
    if (player::redactPlexTokens(query).find(token) != std::string::npos) __builtin_trap();
    if (platform::redactTokens(query).find(token) != std::string::npos) __builtin_trap();
    const std::string header = prefix + "\nX-Plex-Token: " + token + "\n" + suffix;
    if (player::redactPlexTokens(header).find(token) != std::string::npos) __builtin_trap();
    return 0;
}
