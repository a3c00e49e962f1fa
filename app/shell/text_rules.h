#pragma once

#include <string>

namespace vorlind::text_rules {

// Equal as Unicode text: byte-identical, or the same once both are in canonical composed
// form (a preset name typed with a combining accent matches one stored precomposed).
bool sameUnicodeText(const std::string& a, const std::string& b);

// The host name shown in the sign-in instruction: the authority of an address without its
// scheme, path or user part ("plex.tv" of "https://plex.tv/"); the text itself when it has
// no scheme.
std::string hostOf(const std::string& url);

}  // namespace vorlind::text_rules
