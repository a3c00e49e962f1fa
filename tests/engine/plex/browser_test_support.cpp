#include "tests/engine/plex/browser_test_support.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/foundation/curl_http_client.h"

namespace vtest {
namespace {

Standin::Options plexOptions() { return Standin::withModules({"plex_server.py"}); }

}  // namespace

std::string TestRegistry::resolvedUri(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown machine and a known one without an address both give an empty string.
    return machineId == machineId_ ? uri_ : std::string();
}

std::string TestRegistry::accessToken(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return machineId == machineId_ ? token_ : std::string();
}

bool TestRegistry::isService(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Independent of the device record: a machine can be a service without setDevice ever naming
    // it.
    return services_.count(machineId) > 0;
}

// One flag answers for every machine, so the identifier is ignored.
bool TestRegistry::isConnectionLocal(const std::string&) const { return local_.load(); }

std::string TestRegistry::findBestConnection(const std::string& machineId, uint32_t) {
    // Counted before the identifier check, so calls for an unknown machine count too.
    ++races;
    std::lock_guard<std::mutex> lock(mutex_);
    if (machineId != machineId_) return {};
    // Replaces an address that is already recorded, unlike the async variant. An empty race result
    // therefore acts as a failed race and leaves no address.
    uri_ = raceResult_;
    return uri_;
}

// Calls done on the caller's own thread before returning, with an empty string for an unknown
// machine.
void TestRegistry::findBestConnectionAsync(const std::string& machineId, uint32_t,
                                           ConnectionCallback done) {
    std::string result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (machineId == machineId_) {
            // A recorded address is reused without a race. Two calls in a row raise asyncRaces by
            // one if the race result is non-empty, and by two if it is empty.
            if (uri_.empty()) {
                ++asyncRaces;
                uri_ = raceResult_;
            }
            result = uri_;
        }
    }
    // Runs after the lock is released: the mutex is not recursive, so a callback that asks the
    // registry anything would otherwise deadlock.
    done(result);
}

void TestRegistry::resetConnection(const std::string& machineId) {
    ++resets;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the address goes; the token and race result stay, so the next find call can restore it.
    if (machineId == machineId_) uri_.clear();
}

std::string TestRegistry::defaultMusicSectionKey(const std::string& machineId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return machineId == machineId_ ? sectionKey_ : std::string();
}

void TestRegistry::setDefaultMusicSectionKey(const std::string& machineId, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (machineId == machineId_) sectionKey_ = key;
}

void TestRegistry::setDevice(const std::string& machineId, const std::string& uri,
                             const std::string& token, const std::string& raceResult) {
    // The section key, services, local flag and counters keep their earlier values.
    std::lock_guard<std::mutex> lock(mutex_);
    machineId_ = machineId;
    uri_ = uri;
    token_ = token;
    raceResult_ = raceResult;
}

PlexStandin::PlexStandin() : Standin(plexOptions()) {}

nlohmann::json PlexStandin::waitForRequests(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    nlohmann::json log = requestLog();
    // Returns at once if the log is already long enough. On timeout the shorter log comes back
    // without an error, so callers must check its size.
    while (log.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = requestLog();
    }
    return log;
}

nlohmann::json standinControl(const Standin& standin, const std::string& path,
                              const nlohmann::json& body) {
    return standin.post(path, body);
}

nlohmann::json PlexStandin::control(const std::string& path, const nlohmann::json& body) const {
    return standinControl(*this, path, body);
}

nlohmann::json generatedLibrary(int firstKey, int count) {
    // Starts as an object so that a count of 0 yields {} instead of null.
    nlohmann::json tracks = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        // With firstKey 100 and count 2 the keys are "100" and "101", the albums "20000" and
        // "20001", and the frequencies 220 and 227.
        const std::string rk = std::to_string(firstKey + i);
        tracks[rk] = {{"title", "Track " + std::to_string(i)},
                      {"album", std::to_string(20000 + i)},
                      {"index", 1},
                      {"codec", "flac"},
                      {"freq", 220 + 7 * i},
                      {"duration_s", 2 + i % 4},
                      {"bitrate", 300}};
    }
    return {{"replace", true}, {"tracks", tracks}};
}

player::PlexMediaBrowser::Config testConfig(const std::string& serverUrl,
                                            const std::string& token) {
    player::PlexMediaBrowser::Config c;
    c.serverUrl = serverUrl;
    c.token = token;
    c.clientIdentifier = kClientId;
    // expectedPlexHeaders lists another product name, so the comparison fails if this value
    // reaches a request. The version, device name and platform must match there.
    c.product = "ignored product";
    c.version = "1.2.3";
    c.deviceName = "Test Device";
    c.platform = "Linux";
    return c;
}

std::vector<std::pair<std::string, std::string>> plexHeaders(const nlohmann::json& entry) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : entry.at("headers")) {
        const std::string name = pair[0].get<std::string>();
        // Header names are matched without regard to case, but stored as they arrived. The 7 is
        // the length of "X-Plex-".
        if (strncasecmp(name.c_str(), "X-Plex-", 7) == 0 ||
            strcasecmp(name.c_str(), "Accept") == 0) {
            out.emplace_back(name, pair[1].get<std::string>());
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> expectedPlexHeaders(const std::string& token) {
    std::vector<std::pair<std::string, std::string>> out;
    // The order of these entries matters, since comparing vectors compares position by position.
    if (!token.empty()) out.emplace_back("X-Plex-Token", token);
    out.emplace_back("X-Plex-Client-Identifier", kClientId);
    out.emplace_back("X-Plex-Product", "Vorlind Music");
    out.emplace_back("X-Plex-Version", "1.2.3");
    out.emplace_back("X-Plex-Device-Name", "Test Device");
    out.emplace_back("X-Plex-Platform", "Linux");
    out.emplace_back("Accept", "application/json");
    return out;
}

std::string deadServerUrl() {
    // Bind a port, close it: nothing listens there until the system hands it out again.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind choose a free one; getsockname then reads back the number
    // chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vtest
