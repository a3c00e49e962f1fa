// Single preferences pushed to and pulled from the cloud preference service; no engine
// handle is needed.

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_account_service.h"
#include "engine/flat/flat_background.h"
#include "engine/foundation/curl_global.h"
#include "engine/state/cloud_prefs_sync.h"

namespace {

player::CloudPrefsSync::Config cloudConfig(const std::string& token) {
    const player::flat::AccountService service = player::flat::accountService();
    return {service.cloudPrefsBaseUrl, token, service.cloudPrefsExtraCaPem};
}

}  // namespace

extern "C" {

void brisken_cloud_prefs_push(const char* token, const char* key, const char* value_json,
                              int64_t updated_at) {
    if (token == nullptr || key == nullptr || value_json == nullptr) return;
    // The TLS library's process-wide set-up belongs to a thread that lives as long as the
    // process, not to the background worker.
    platform::ensureCurlGlobalInit();
    player::flat::postBackground([config = cloudConfig(token), k = std::string(key),
                                  v = std::string(value_json), updated_at] {
        // Failures are logged by the sync; nobody waits for the answer.
        player::CloudPrefsSync(config).push(k, v, updated_at);
    });
}

uint8_t brisken_cloud_prefs_pull(const char* token, const char* key, int64_t local_updated_at,
                                 char** out_json, int64_t* out_updated_at) {
    if (token == nullptr || key == nullptr) return 0;
    player::CloudPrefsSync sync(cloudConfig(token));
    const player::CloudPrefsSync::PullResult r = sync.pull(key, local_updated_at);
    if (!r.ok) return 0;
    if (!r.changed) return 1;
    if (out_json != nullptr) {
        *out_json = static_cast<char*>(std::malloc(r.valueJson.size() + 1));
        if (*out_json != nullptr)
            std::memcpy(*out_json, r.valueJson.c_str(), r.valueJson.size() + 1);
    }
    if (out_updated_at != nullptr) *out_updated_at = r.updatedAt;
    return 2;
}

}  // extern "C"
