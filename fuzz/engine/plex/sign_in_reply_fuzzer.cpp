// The account service's sign-in replies (a new PIN, a PIN check, the user behind a token)
// as outside text: parsing never crashes, a PIN id is always a decimal integer (it becomes
// a request path), and what a refused reply leaves behind is the untouched default.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/plex/plex_auth_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    player::PlexPin pin;
    pin.id = "untouched";
    if (player::parsePinReply(text, pin)) {
        if (pin.id.empty()) __builtin_trap();
        for (size_t i = 0; i < pin.id.size(); ++i) {
            const char c = pin.id[i];
            if (!(c >= '0' && c <= '9') && !(c == '-' && i == 0)) __builtin_trap();
        }
    } else if (pin.id != "untouched" || !pin.code.empty()) {
        __builtin_trap();
    }

    bool readable = true;
    const std::string token = player::parsePinCheckReply(text, readable);
    if (!readable && !token.empty()) __builtin_trap();

    player::PlexAccount account;
    if (!player::parseUserReply(text, account) &&
        (!account.username.empty() || !account.email.empty() || !account.thumb.empty()))
        __builtin_trap();
    return 0;
}
