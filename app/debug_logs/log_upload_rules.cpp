/*
 * Holds the upload's decisions and text building as functions whose results depend on their
 * arguments alone, without touching files, network or environment. The sender calls them in turn:
 * paths first, then the endpoint check, then the description and request body, and finally the
 * reading of the reply.
 */
#include "app/debug_logs/log_upload_rules.h"

#include "engine/foundation/utf8.h"

#include <nlohmann/json.hpp>

namespace vorlind::log_upload_rules {

std::vector<LogFile> logFiles(const std::string& basePath) {
    const size_t slash = basePath.find_last_of('/');
    const std::string base = slash == std::string::npos ? basePath : basePath.substr(slash + 1);
    // For "/a/x.log" the first entry is that path with the file name "x.log", and the next is
    // "/a/x.log.1" with "x.log.1". Whether the files exist is left to the caller.
    std::vector<LogFile> out{{basePath, base}};
    for (int i = 1; i <= 3; ++i) {
        const std::string suffix = "." + std::to_string(i);
        out.push_back({basePath + suffix, base + suffix});
    }
    return out;
}

std::string fallbackLogPath(const char* xdgStateHome, const char* home) {
    static constexpr const char* kTail = "/Vorlind Music/logs/Vorlind Music.log";
    // A relative state directory is ignored, as the XDG specification asks, and the home directory
    // is tried next. A home of "/home/u" puts the log under "/home/u/.local/state".
    if (xdgStateHome != nullptr && xdgStateHome[0] == '/') return std::string(xdgStateHome) + kTail;
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state" + kTail;
    return {};
}

std::string versionText(const std::string& shortVersion, const std::string& build) {
    // The inner parentheses are needed because + binds tighter than ?:. "1.2" with an empty build
    // gives "1.2 (?)".
    return (shortVersion.empty() ? "?" : shortVersion) + " (" + (build.empty() ? "?" : build) + ")";
}

std::string isoUtc(std::time_t when) {
    std::tm utc{};
    // gmtime_r fills the local struct, whereas gmtime would share a static one between threads. A
    // time of 0 becomes "1970-01-01T00:00:00Z", 20 characters, which fits the buffer.
    gmtime_r(&when, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string descriptionHtml(const Description& d) {
    // The order here is the order of the table's rows. The pointers refer to `d`, which outlives
    // the array, so no text is copied.
    const std::pair<const char*, const std::string*> rows[] = {
        {"Version", &d.version}, {"Device", &d.device}, {"OS", &d.os},
        {"Server", &d.server},   {"User", &d.user},     {"Sent", &d.sent}};
    std::string html = "<table style=\"font-family: monospace; font-size: 13px;\">";
    for (const auto& [label, value] : rows)
        html += std::string("\n<tr><td><b>") + label + "</b></td><td>" + *value + "</td></tr>";
    html += "\n</table>";
    return html;
}

std::optional<std::string> requestBody(const std::string& address, const std::string& user,
                                       const std::string& html,
                                       const std::vector<Attachment>& attachments) {
    nlohmann::json files = nlohmann::json::array();
    // nlohmann turns a braced list of pairs that start with a string into an object, so each
    // element becomes {filename, content}.
    for (const Attachment& a : attachments)
        files.push_back({{"filename", a.filename}, {"content", a.content}});
    const nlohmann::json body = {{"from", address},
                                 {"to", address},
                                 {"subject", "Vorlind Music logs from " + user},
                                 {"html", html},
                                 {"attachments", std::move(files)}};
    try {
        // dump() is strict by default and throws on invalid UTF-8, which a host or server name
        // could contain.
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

Result resultOf(long status, const std::string& replyBody) {
    // Exactly 200 counts as success; even 201 or 204 is reported as failed.
    if (status == 200) return {true, "Sent!"};
    if (player::isUtf8(replyBody)) return {false, "Failed: " + replyBody};
    return {false, "Failed: HTTP " + std::to_string(status)};
}

bool endpointAllowed(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return url.size() > 8;
    // Each prefix includes the character after the host, so a longer name that merely begins with
    // "localhost" does not match.
    for (const char* loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                 "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
        if (url.rfind(loopback, 0) == 0) return true;
    }
    return false;
}

}  // namespace vorlind::log_upload_rules
