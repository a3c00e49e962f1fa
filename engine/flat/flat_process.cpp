// The entry points that need no engine handle: the main dispatcher, logging, the client
// identifier and the refusal text.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_environment.h"
#include "engine/flat/flat_rules.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/main_dispatcher.h"
#include "engine/foundation/preferences.h"

namespace {

// The host's post function behind the engine's dispatch hook; written only while no
// engine dispatches (host start-up and shut-down).
BriskenMainPostFn gHostPost = nullptr;

void postThroughHost(void* hostContext, void (*task)(void*), void* taskContext) {
    gHostPost(task, taskContext, hostContext);
}

char* mallocCopy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

extern "C" {

void brisken_set_main_dispatcher(BriskenMainPostFn post, void* ctx) {
    gHostPost = post;
    player::installMainDispatcher(post ? postThroughHost : nullptr, post ? ctx : nullptr);
}

int32_t brisken_drain_main_queue(void) { return static_cast<int32_t>(player::pumpMainQueue()); }

const char* brisken_last_error(void) { return player::flat::refusal(); }

void brisken_set_log_app_name(const char* name) {
    if (name != nullptr) AudioLogger::getInstance().setAppName(name);
}

void brisken_log(int32_t level, const char* tag, const char* text) {
    if (tag == nullptr || text == nullptr) return;
    using player::flat_rules::LogLevel;
    switch (player::flat_rules::logLevel(level)) {
        case LogLevel::Debug:
            logDebug(tag, "%s", text);
            break;
        case LogLevel::Warn:
            logWarn(tag, "%s", text);
            break;
        case LogLevel::Error:
            logError(tag, "%s", text);
            break;
        case LogLevel::Info:
            logInfo(tag, "%s", text);
            break;
    }
}

const char* brisken_get_log_file_path(void) {
    // The logger's path may change at rotation; each thread keeps the text it read last.
    thread_local std::string path;
    path = AudioLogger::getInstance().logFilePath();
    return path.c_str();
}

char* brisken_client_identifier(void) {
    const std::string dir = player::flat::configFolder();
    std::string id;
    // A live engine's store is used as it is, so two stores never write the same file.
    if (!player::flat::withPreferences(
            dir, [&id](player::Preferences& prefs) { id = prefs.ensureClientIdentifier(); }))
        return nullptr;
    return mallocCopy(id);
}

}  // extern "C"
