#pragma once

#include <cstdint>
#include <string>

namespace vorlind {

// Exit statuses of the host, one per way a run can end.
inline constexpr int kExitPlayed = 0;        // heard to the end, or stopped on request
inline constexpr int kExitCouldNotPlay = 1;  // nothing played (the reason is printed)
inline constexpr int kExitUsage = 2;         // the command line was not understood
inline constexpr int kExitPlayedPart = 3;    // it started but ended early (how much is printed)

// Why a local path cannot be played, from what stat() and access() said of it (errno 0 when
// stat succeeded); empty when it looks like a file worth decoding.
std::string fileRefusal(int statErrno, bool isFolder, int64_t size, bool readable);

// Why an address of another kind than http:// or https:// (ftp://, file://, ...) is not
// played: "unsupported address (<scheme>://; http:// and https:// are played)"; empty for a
// location that names no scheme (a path) or one of those two.
std::string addressRefusal(const std::string& location);

// How the failed download of a track is told: from curl's result (0 none), the HTTP status
// of the reply (0 none) and whether the reply was refused as not audio, with its type.
std::string downloadRefusal(int curlResult, int httpStatus, bool notAudio,
                            const std::string& contentType);

// A track that ends this many milliseconds or more before its announced length was not
// played whole.
inline constexpr uint64_t kShortEndToleranceMs = 20;
bool endedEarly(uint64_t playedFrames, uint64_t totalFrames, uint32_t sampleRate);

}  // namespace vorlind
