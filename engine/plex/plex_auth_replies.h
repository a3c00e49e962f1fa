#pragma once

#include <string>

#include "engine/plex/plex_auth.h"

namespace player {

// The account service's sign-in replies, read from their body text. None throws; outside
// text of any shape gives a result or a refusal.

// A new PIN: an integer "id" (any width), an optional text "code" and an optional 32-bit
// "expiresIn" (1800 when absent). False, and `pin` untouched, for anything else.
bool parsePinReply(const std::string& body, PlexPin& pin);

// A PIN check: the "authToken" text once the user has confirmed, else empty. `readable`
// is false when the body is no JSON at all (a failed check rather than "not yet").
std::string parsePinCheckReply(const std::string& body, bool& readable);

// The account behind a token: its "username", "email" and "thumb" texts. False when the
// body is not a JSON object.
bool parseUserReply(const std::string& body, PlexAccount& account);

}  // namespace player
