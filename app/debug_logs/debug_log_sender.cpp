/*
 * Collects the player's log files in memory, describes the machine and account they come from, and
 * posts everything as one JSON message. The work is sequential: files are read first, then the
 * settings are checked, then the user name is looked up, and the upload comes last. Each early
 * exit reports through the completion callback and returns, so a refused upload causes no network
 * traffic. Nothing is kept between calls; what to send and how to read the answer is decided by
 * the log_upload_rules functions, and both requests go through performHttpExchange.
 */
#include "app/debug_logs/debug_log_sender.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/debug_logs/http_exchange.h"
#include "app/debug_logs/log_upload_rules.h"
#include "app/seam/base64.h"
#include "engine/foundation/json_util.h"

namespace vorlind {
namespace {

// An empty file gives an empty string, not none, so it still becomes an attachment; none means the
// file could not be opened or reading broke off.
std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string hostName() {
    char name[256] = {};
    // One byte is held back because gethostname need not terminate a name it had to cut; the
    // zeroed array then still ends in a null.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux";
    return name;
}

// The distribution's name where it says one, and the kernel's release.
std::string osText() {
    std::string pretty;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // The key with its equals sign is 12 characters long. A value of "Some Linux 1" in double
        // quotes loses just that outer pair, and an unquoted one is kept whole.
        pretty = line.substr(12);
        if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
            pretty = pretty.substr(1, pretty.size() - 2);
    }
    utsname u{};
    const std::string kernel = uname(&u) == 0 ? std::string("Linux ") + u.release : "Linux";
    return pretty.empty() ? kernel : pretty + ", " + kernel;
}

}  // namespace

std::optional<std::string> fetchPlexUsername(const std::string& accountServiceUrl,
                                             const std::string& token,
                                             const std::string& extraCaPem) {
    HttpExchangeRequest request;
    request.url = accountServiceUrl + "/api/v2/user";
    request.headers = {{"X-Plex-Token", token}, {"Accept", "application/json"}};
    request.timeoutMs = 5000;
    request.extraCaPem = extraCaPem;
    const HttpExchangeResult reply = performHttpExchange(request);
    if (!reply.answered || reply.body.empty()) return std::nullopt;
    const nlohmann::json doc = player::jsonParseOutside(reply.body);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("username");
    // The type is checked first because get<std::string>() throws on a JSON value that is not a
    // string, for example a null user name.
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `completion` must hold a callable, since every path ends by calling it; `onProgress` may be
// empty.
void sendDebugLogs(const DebugLogUpload& upload, const UploadProgress& onProgress,
                   const UploadCompletion& completion) {
    namespace rules = log_upload_rules;
    const std::string base =
        !upload.logPath.empty()
            ? upload.logPath
            : rules::fallbackLogPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    std::vector<rules::Attachment> attachments;
    if (!base.empty()) {
        for (const rules::LogFile& file : rules::logFiles(base)) {
            auto bytes = readWhole(file.path);
            // Rotated files need not exist yet: with just the current log and ".1" on disk, two
            // attachments go out and no error is raised.
            if (!bytes) continue;
            attachments.push_back({file.filename, base64::encode(std::vector<uint8_t>(
                                                      bytes->begin(), bytes->end()))});
        }
    }
    if (attachments.empty()) return completion(false, "No log files found");
    if (upload.endpoint.empty() || upload.address.empty() || upload.credential.empty())
        return completion(false, "Log upload is not set up");
    if (!rules::endpointAllowed(upload.endpoint))
        return completion(false, "Log upload needs an https address");

    std::optional<std::string> user;
    // The name is optional: a failed lookup leaves "Unknown" and the upload goes on, at the cost
    // of up to 5 s before it starts.
    if (upload.plexToken && !upload.plexToken->empty() && !upload.accountServiceUrl.empty())
        user = fetchPlexUsername(upload.accountServiceUrl, *upload.plexToken, upload.extraCaPem);
    rules::Description d;
    d.version = rules::versionText(upload.appVersion, upload.appBuild);
    d.device = hostName();
    d.os = osText();
    d.server = upload.serverName.empty() ? "Not connected" : upload.serverName;
    d.user = user && !user->empty() ? *user : "Unknown";
    d.sent = rules::isoUtc(std::time(nullptr));
    const auto body =
        rules::requestBody(upload.address, d.user, rules::descriptionHtml(d), attachments);
    if (!body) return completion(false, "Failed to encode");

    HttpExchangeRequest request;
    request.method = "POST";
    request.url = upload.endpoint;
    request.headers = {{"Authorization", "Bearer " + upload.credential},
                       {"Content-Type", "application/json"}};
    request.body = *body;
    // The limit covers the whole transfer, including sending the base64 body, hence far longer
    // than the lookup's.
    request.timeoutMs = 60000;
    request.extraCaPem = upload.extraCaPem;
    const HttpExchangeResult reply = performHttpExchange(request, onProgress);
    // Without a reply there is no status to judge, so the transfer's own error text becomes the
    // message.
    if (!reply.answered) return completion(false, reply.error);
    const rules::Result result = rules::resultOf(reply.status, reply.body);
    completion(result.success, result.message);
}

}  // namespace vorlind
