#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/http_types.h"
#include "engine/plex/plex_product.h"

namespace platform {
class CurlHttpClient;
}

namespace player {

// A PIN of the account service; both texts empty means the request failed.
struct PlexPin {
    std::string id;  // decimal text of the service's integer id
    std::string code;
    int32_t expiresIn = 0;
};

// The account behind a token; all texts empty means validation failed.
struct PlexAccount {
    std::string token;
    std::string username;
    std::string email;
    std::string thumb;
};

// Signs in to the Plex account with a PIN the user confirms on another device. Every
// operation blocks on the owned HTTP client.
// Threads: one thread at a time runs the operations (the sign-in session's serial queue);
// cancelRequested may be set from any thread; buildAuthAppUrl reads only the configuration
// and may run anywhere.
class PlexAuth {
public:
    struct Config {
        std::string clientIdentifier;
        std::string version;
        std::string deviceName;
        std::string platform;
        // Where the account service and the web sign-in page live; tests point them at a
        // loopback stand-in.
        std::string accountBaseUrl = "https://plex.tv";
        std::string signInBaseUrl = "https://app.plex.tv";
    };

    static constexpr uint32_t kRequestTimeoutMs = 10000;
    static constexpr uint32_t kCancelSliceMs = 200;
    static constexpr size_t kLastErrorSize = 512;

    explicit PlexAuth(const Config& config);
    ~PlexAuth();
    PlexAuth(const PlexAuth&) = delete;
    PlexAuth& operator=(const PlexAuth&) = delete;

    PlexPin requestPin(bool strong);
    std::string checkPin(const std::string& pinId);
    std::string pollForToken(const std::string& pinId, unsigned intervalMs, unsigned timeoutMs,
                             const std::function<void(unsigned elapsedSeconds)>& progress);
    PlexAccount validateToken(const std::string& token);
    std::string buildAuthAppUrl(const std::string& code) const;
    void addPlexHeaders(platform::HttpRequest& request) const;

    std::atomic<bool> cancelRequested{false};
    char lastError[kLastErrorSize] = {};

private:
    platform::HttpRequest makeRequest(platform::HttpMethod method, const std::string& path) const;
    void setError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Config config_;
    std::unique_ptr<platform::CurlHttpClient> http_;
};

}  // namespace player
