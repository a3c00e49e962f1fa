#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class CurlHttpClient;
}

namespace player {

// Push and pull of one preference on the cloud preference service, last writer wins on the
// integer stamp "updated_at". The user is named by the Plex token, so requests go only to
// an https base address; any other base is refused before anything is sent.
//
// Threads: one call at a time per object (each blocks its caller for up to 10 s);
// separate objects may run in parallel.
class CloudPrefsSync {
public:
    struct Config {
        std::string baseUrl;     // the service's https address, an engine setting
        std::string token;       // sent as "X-Plex-Token", never logged
        std::string extraCaPem;  // further trusted certificates (a private or test authority)
    };

    struct PullResult {
        bool ok = false;             // the request succeeded
        bool changed = false;        // the server's value is newer and was adopted
        std::string valueJson;       // compact; empty unless adopted with a "value"
        std::int64_t updatedAt = 0;  // the server's stamp, when adopted
    };

    static constexpr std::uint32_t kTimeoutMs = 10000;

    explicit CloudPrefsSync(Config config);
    ~CloudPrefsSync();
    CloudPrefsSync(const CloudPrefsSync&) = delete;
    CloudPrefsSync& operator=(const CloudPrefsSync&) = delete;

    bool push(const std::string& key, const std::string& valueJson, std::int64_t updatedAt);
    PullResult pull(const std::string& key, std::int64_t localUpdatedAt);

    // The resource of `key`: the base, "/prefs/" and the key percent-encoded; empty when
    // the base is not an https address.
    static std::string resourceUrl(const std::string& baseUrl, const std::string& key);

private:
    std::string baseUrl_;
    std::string token_;
    std::unique_ptr<platform::CurlHttpClient> http_;
};

}  // namespace player
