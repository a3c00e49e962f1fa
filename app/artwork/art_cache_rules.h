#pragma once

// The album-art cache's naming and addressing: keys, file paths, the photo transcoder's
// URL and the failure line, pulled out of ArtCache so that they are checked as tables.

#include <optional>
#include <string>
#include <string_view>

namespace vorlind::art_cache_rules {

// The SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits: the name of
// an art or palette entry everywhere (memory, file, the engine's indexes).
std::string digestKey(std::string_view text);

// The key of one picture: digestKey of "<machineId>:<path>@<width>".
std::string artKey(const std::string& machineId, const std::string& path, int width);

// "<baseDir>/<first digit of key>/<key>.jpg", the engine's artwork folder layout; empty
// without a folder or a key (the disk tier then does nothing).
std::string artworkFilePath(const std::optional<std::string>& baseDir, const std::string& key);

// Percent-encodes every byte outside the characters a URL query may hold as they are
// (RFC 3986: unreserved, sub-delimiters, ":", "@", "/" and "?"), so "/" stays and "?",
// "&" and "=" stay as well.
std::string percentEncodeQuery(std::string_view text);

// The photo transcoder's URL for a server path: "<server>/photo/:/transcode?width=W
// &height=W&minSize=1&url=<encoded path>&X-Plex-Token=<token>".
std::string transcodeUrl(const std::string& serverUrl, const std::string& thumbPath, int width,
                         const std::string& token);

// Whether the path is already an absolute URL: it begins with "http://" or "https://"
// (case-sensitively).
bool hasAbsoluteHttpPrefix(std::string_view thumbPath);

// The URL a request goes to: an absolute URL that parses stays as it is; anything else
// becomes the transcoder's URL. None when the result does not parse.
std::optional<std::string> requestUrl(const std::string& thumbPath, const std::string& serverUrl,
                                      int width, const std::string& token);

// The log line of a failed download: "ArtCache: fetch failed for <path> status=<status>
// error=<error or none> dataLen=<bytes> url=<url, token masked>".
std::string failureLine(const std::string& thumbPath, long status,
                        const std::optional<std::string>& error, long long dataLength,
                        const std::string& url);

}  // namespace vorlind::art_cache_rules
