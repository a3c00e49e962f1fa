// The engine model's debug-log upload: the settings and the connected server are read here on
// the main thread, the rest runs on the utility queue and reports back to the main thread.

#include <utility>

#include "app/debug_logs/debug_log_sender.h"
#include "app/engine_api/engine_api.h"
#include "app/models/audio_engine.h"
#include "app/models/settings_keys.h"
#include "app/seam/credential_store.h"
#include "app/seam/main_thread.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"

namespace vorlind {

// Gathers what a debug-log upload needs, runs it on the utility queue and reports progress and
// outcome on the main thread. Settings and server name are copied before the task is queued; the
// log path and the credentials are read inside it. The model is looked at once more when the task
// starts, and if it is gone the task ends there; after that the upload works on its own copies.
void AudioEngine::sendDebugLogs(std::function<void(double)> onProgress,
                                std::function<void(bool, const std::string&)> completion) {
    namespace k = settings_keys;
    DebugLogUpload upload;
    if (config_.defaults) {
        upload.endpoint = config_.defaults->getString(k::kLogUploadEndpoint).value_or("");
        upload.address = config_.defaults->getString(k::kLogUploadAddress).value_or("");
    }
    upload.extraCaPem = config_.logUploadExtraCaPem;
    upload.accountServiceUrl = config_.accountServiceUrl;
    upload.appVersion = config_.appVersion;
    upload.appBuild = config_.appBuild;
    // Without a connected server the name stays as the upload was created with.
    if (const auto& server = connectedServer.get()) upload.serverName = server->name;
    utilityQueue().post([weak = weakSelf(), main = config_.mainThread, api = config_.api,
                         credentials = config_.credentials, upload = std::move(upload),
                         onProgress = std::move(onProgress),
                         completion = std::move(completion)]() mutable {
        if (weak.expired()) return;
        if (api) upload.logPath = api->getLogFilePath();
        if (credentials) {
            // The token is handed on just as the store returns it, whereas a missing upload
            // credential becomes an empty string.
            upload.plexToken = credentials->read(k::kAuthToken);
            upload.credential = credentials->read(k::kLogUploadCredential).value_or("");
        }
        // Each report is posted with its own copy of the handler, so the caller's code runs on the
        // main thread whichever thread the sender reports from. An empty handler is allowed.
        auto progress = [main, onProgress](double fraction) {
            main->post([onProgress, fraction] {
                if (onProgress) onProgress(fraction);
            });
        };
        // The qualified name is needed: inside this method the plain name would find the member,
        // which hides the free function.
        vorlind::sendDebugLogs(upload, progress,
                               [main, completion](bool success, const std::string& message) {
                                   main->post([completion, success, message] {
                                       if (completion) completion(success, message);
                                   });
                               });
    });
}

}  // namespace vorlind
