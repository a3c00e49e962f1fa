/*
 * Performs the blocking HTTP calls of a PIN sign-in and turns their replies into values or an
 * error text. The usual order is requestPin, then buildAuthAppUrl with the PIN's code for the user
 * to open, then pollForToken with the PIN's id, then validateToken with the token it returns.
 * Requests to the account service are built by makeRequest, which adds the identifying headers,
 * and their bodies go to the parsers of plex_auth_replies. Failures come back as empty values with
 * the reason in lastError, which a later success does not clear.
 */
#include "engine/plex/plex_auth.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "engine/foundation/curl_http_client.h"
#include "engine/plex/plex_auth_replies.h"

namespace player {

namespace {

// Percent-encodes everything but the unreserved characters, so that a client identifier,
// code or product name can never change the shape of the sign-in address.
std::string encodeComponent(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Sized for the worst case, where each input byte becomes three characters.
    out.reserve(text.size() * 3);
    // The byte must be unsigned: as a negative char, one above 0x7F would give a negative index
    // into kHex.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first, then the low four: a space (0x20) becomes "%20" and
            // the two UTF-8 bytes C3 A9 become "%C3%A9".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

PlexAuth::PlexAuth(const Config& config)
    : config_(config), http_(std::make_unique<platform::CurlHttpClient>()) {}

PlexAuth::~PlexAuth() = default;

void PlexAuth::setError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A longer message is cut to 511 characters and still ends in a null.
    std::vsnprintf(lastError, sizeof(lastError), format, args);
    va_end(args);
}

void PlexAuth::addPlexHeaders(platform::HttpRequest& request) const {
    auto& h = request.headers;
    h.emplace_back("X-Plex-Client-Identifier", config_.clientIdentifier);
    h.emplace_back("X-Plex-Product", kPlexProductName);
    h.emplace_back("X-Plex-Version", config_.version);
    h.emplace_back("X-Plex-Device-Name", config_.deviceName);
    h.emplace_back("X-Plex-Platform", config_.platform);
    h.emplace_back("Accept", "application/json");
}

platform::HttpRequest PlexAuth::makeRequest(platform::HttpMethod method,
                                            const std::string& path) const {
    platform::HttpRequest request;
    // Plain concatenation: the paths begin with a slash, so the base URL should not end in one.
    request.url = config_.accountBaseUrl + path;
    request.method = method;
    request.timeoutMs = kRequestTimeoutMs;
    request.timeoutMode = platform::HttpTimeoutMode::Total;
    addPlexHeaders(request);
    return request;
}

PlexPin PlexAuth::requestPin(bool strong) {
    auto request = makeRequest(platform::HttpMethod::Post,
                               std::string("/api/v2/pins?strong=") + (strong ? "true" : "false"));
    platform::HttpResponse response;
    std::string body;
    if (!http_->executeRequest(request, response, body)) {
        setError("PIN request failed: %s", http_->getLastError());
        return {};
    }
    PlexPin pin;
    if (!parsePinReply(body, pin)) {
        setError("Invalid PIN response");
        return {};
    }
    return pin;
}

std::string PlexAuth::checkPin(const std::string& pinId) {
    auto request = makeRequest(platform::HttpMethod::Get, "/api/v2/pins/" + pinId);
    platform::HttpResponse response;
    std::string body;
    if (!http_->executeRequest(request, response, body)) {
        setError("PIN check failed: %s", http_->getLastError());
        return {};
    }
    bool readable = false;
    std::string token = parsePinCheckReply(body, readable);
    if (!readable) setError("Invalid PIN check response");
    return token;
}

std::string PlexAuth::pollForToken(const std::string& pinId, unsigned intervalMs,
                                   unsigned timeoutMs,
                                   const std::function<void(unsigned)>& progress) {
    // Clears a cancellation left over from an earlier poll, so a new one counts only if it is set
    // after this point.
    cancelRequested.exchange(false);
    uint64_t elapsedMs = 0;
    while (timeoutMs > 0) {
        if (cancelRequested.load()) break;
        auto token = checkPin(pinId);
        // An empty token means "not yet" as well as a failed check, so a passing network error
        // does not end the polling.
        if (!token.empty()) return token;
        // Sleeps in 200 ms slices so that a cancellation is noticed quickly; an interval of 2000
        // ms takes ten slices.
        for (unsigned slept = 0; slept < intervalMs; slept += kCancelSliceMs) {
            if (cancelRequested.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kCancelSliceMs));
        }
        // Counts the nominal intervals, not the time spent in requests. With an interval of 5000
        // and a limit of 12000 there are three checks, and the loop ends when the count reaches
        // 15000.
        elapsedMs += intervalMs;
        if (progress) progress(static_cast<unsigned>(elapsedMs / 1000));
        if (elapsedMs >= timeoutMs) break;
    }
    // Replaces whatever error the last check left, so the caller sees why the polling ended.
    setError(cancelRequested.load() ? "PIN polling cancelled" : "PIN polling timed out");
    return {};
}

PlexAccount PlexAuth::validateToken(const std::string& token) {
    auto request = makeRequest(platform::HttpMethod::Get, "/api/v2/user");
    request.headers.emplace_back("X-Plex-Token", token);
    platform::HttpResponse response;
    std::string body;
    if (!http_->executeRequest(request, response, body)) {
        setError("Token validation failed: %s", http_->getLastError());
        return {};
    }
    PlexAccount account;
    if (!parseUserReply(body, account)) {
        setError("Invalid user response");
        return {};
    }
    // The reply is not read for a token; the one just proved valid is filled in here.
    account.token = token;
    return account;
}

std::string PlexAuth::buildAuthAppUrl(const std::string& code) const {
    // The parameters stand after "#", in the fragment, which a browser does not send to the
    // server. "%5B" and "%5D" are brackets already encoded, and the inserted values are encoded so
    // that an "&" in them cannot start a new parameter.
    return config_.signInBaseUrl + "/auth#?clientID=" + encodeComponent(config_.clientIdentifier) +
           "&code=" + encodeComponent(code) +
           "&context%5Bdevice%5D%5Bproduct%5D=" + encodeComponent(kPlexProductName);
}

}  // namespace player
