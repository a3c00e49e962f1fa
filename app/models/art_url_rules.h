#pragma once

#include <optional>
#include <string>

// How the engine model turns a track's thumbnail path into an album-art address: the
// server's photo transcoder with the token, or the path itself when it is already absolute.
namespace vorlind::art_url_rules {

inline constexpr int kAlbumArtSize = 800;     // the now-playing art
inline constexpr int kUpcomingArtSize = 100;  // the next tracks' thumbnails

// Percent-encodes every byte outside the characters a URL query may hold as they are
// (letters, digits and !$&'()*+,-./:;=?@_~): "/", "?" and "&" stay, a blank becomes %20.
std::string percentEncodeQuery(const std::string& text);
// Decodes %XX sequences; none for a malformed sequence or a result that is not UTF-8.
std::optional<std::string> percentDecode(const std::string& text);

// Whether the text is an absolute URL a request can be made to: a scheme, then only
// characters a URL may hold (no blanks, controls, non-ASCII bytes or "<>\"\\^`{|}"; "%"
// only before two hexadecimal digits).
bool parsesAsUrl(const std::string& text);
bool isAbsoluteHttp(const std::string& thumbPath);

// The art address of a thumbnail path: none for an empty path; an absolute http(s) path as
// it is; otherwise the transcode request "<base>/photo/:/transcode?width=<size>&height=<size>
// &minSize=1&url=<encoded path>&X-Plex-Token=<token>" when the base is not empty. None for
// anything that does not parse as a URL.
std::optional<std::string> artURL(const std::string& thumbPath, const std::string& baseURL,
                                  const std::string& token, int size);

// The thumbnail path inside a transcode address: the text after the last "url=" up to the
// next "&", percent-decoded (as it stands when it does not decode). Empty when there is no
// "url=".
std::string thumbPathOfArtURL(const std::string& url);

}  // namespace vorlind::art_url_rules
