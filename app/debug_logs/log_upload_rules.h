#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// The debug-log upload's rules: which files go, how the installation is described, the
// e-mail request's body and what its reply means.
namespace vorlind::log_upload_rules {

struct Attachment {
    std::string filename;
    std::string content;  // base64 (RFC 4648, padded, no line breaks)

    bool operator==(const Attachment&) const = default;
};

struct LogFile {
    std::string path;
    std::string filename;

    bool operator==(const LogFile&) const = default;
};

// The current log and its three most recent rotated predecessors (".1" to ".3"), in order.
std::vector<LogFile> logFiles(const std::string& basePath);
// Where the engine's logger writes when it names no file: "<XDG_STATE_HOME or
// ~/.local/state>/Vorlind Music/logs/Vorlind Music.log"; empty without a home.
std::string fallbackLogPath(const char* xdgStateHome, const char* home);

// The rows of the description, in order.
struct Description {
    std::string version;  // "<short version> (<build>)", each missing part "?"
    std::string device;   // the host name
    std::string os;
    std::string server;  // the connected server's name, or "Not connected"
    std::string user;    // the Plex user name, or "Unknown"
    std::string sent;    // ISO 8601 UTC, ending in Z
};
std::string versionText(const std::string& shortVersion, const std::string& build);
std::string isoUtc(std::time_t when);
// The HTML table: one row per label, lines joined by "\n"; values inserted as they are.
std::string descriptionHtml(const Description& d);
// {"from", "to" (the same address), "subject", "html", "attachments": [{filename, content}]},
// compact UTF-8; none when it cannot be serialised (a text that is not UTF-8).
std::optional<std::string> requestBody(const std::string& address, const std::string& user,
                                       const std::string& html,
                                       const std::vector<Attachment>& attachments);

// The message for a finished exchange: 200 is "Sent!"; any other status "Failed: " and the
// reply as text, or "HTTP <status>" when the reply is not UTF-8.
struct Result {
    bool success = false;
    std::string message;

    bool operator==(const Result&) const = default;
};
Result resultOf(long status, const std::string& replyBody);

// Where the request may go: https, or http to the loopback address only (a local stand-in),
// so the credential never crosses a network in clear text.
bool endpointAllowed(const std::string& url);

}  // namespace vorlind::log_upload_rules
