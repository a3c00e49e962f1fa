#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorlind {

// Sends the player's log files by e-mail through a transactional e-mail web API: the current
// log and its three most recent rotated predecessors as base64 attachments, with a small
// HTML table that describes the installation. The API's endpoint and address are settings
// and its credential a secret; none of the three is ever logged.
//
// Threads: send() blocks the calling thread (a utility work queue); the callbacks run on
// that thread, progress before the completion, the completion exactly once.
struct DebugLogUpload {
    std::string logPath;                   // the logger's current file; empty: fallbackLogPath()
    std::string endpoint;                  // the e-mail API's POST address
    std::string address;                   // sent from and to
    std::string credential;                // "Authorization: Bearer <credential>"
    std::string extraCaPem;                // further trusted certificates for the endpoint
    std::optional<std::string> plexToken;  // for the user name; none: "Unknown"
    std::string accountServiceUrl;         // the Plex account service's origin
    std::string appVersion;
    std::string appBuild;
    std::string serverName;  // the connected server's; empty: "Not connected"
};

using UploadProgress = std::function<void(double fraction)>;
using UploadCompletion = std::function<void(bool success, const std::string& message)>;

void sendDebugLogs(const DebugLogUpload& upload, const UploadProgress& onProgress,
                   const UploadCompletion& completion);

// The account's user name for a token ("username" of the account service's user resource),
// within 5 s; none on any failure.
std::optional<std::string> fetchPlexUsername(const std::string& accountServiceUrl,
                                             const std::string& token,
                                             const std::string& extraCaPem = {});

}  // namespace vorlind
