#pragma once

// Where the flat interface reaches the account service and its web sign-in page. Defaults to
// the public service; a host (or a test with a loopback stand-in) may point both elsewhere
// before creating engines or sign-in sessions.
//
// Threads: any; one mutex orders reads and writes.

#include <string>

namespace player::flat {

struct AccountService {
    std::string accountBaseUrl = "https://plex.tv";
    std::string signInBaseUrl = "https://app.plex.tv";
    // The cloud preference service: https only, with further trusted certificates for a
    // private (or test) authority.
    std::string cloudPrefsBaseUrl = "https://clients.plex.tv";
    std::string cloudPrefsExtraCaPem;
};

AccountService accountService();
// False, and nothing changes, unless both are acceptable origins (flat_rules).
bool setAccountService(const std::string& accountBaseUrl, const std::string& signInBaseUrl);
// False, and nothing changes, unless the origin is https.
bool setCloudPrefsService(const std::string& baseUrl, const std::string& extraCaPem);

}  // namespace player::flat
