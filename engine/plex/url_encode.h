#pragma once

#include <string>
#include <string_view>

namespace player {

// Percent-encoding for query values: ASCII letters, digits and "-._~" stay, every other
// byte (UTF-8 bytes included) becomes "%" and two upper-case hex digits.
std::string urlEncode(std::string_view value);

// One server path segment made from an outside value (a rating key, a queue id): encoded
// like a query value, and a segment of dots only has its dots encoded as well, so that no
// value can climb to another server path.
std::string encodePathSegment(std::string_view value);

// Whether a server path handed in whole (a hub's key, a folder key, a picture or media
// path) may be appended to the server's base address: it starts with "/", not "//", holds
// no "." or ".." segment, no backslash, blank, control byte or "#", and no "@" before its
// query. Anything else could send the request (and its token) elsewhere.
bool isSafeServerPath(std::string_view path);

}  // namespace player
