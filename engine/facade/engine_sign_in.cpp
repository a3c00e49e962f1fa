// The account token and identity, sign-out and cache clearing, and the play history.
#include <cstdio>

#include "engine/companion/plex_companion.h"
#include "engine/facade/brisken_engine.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/state/app_state_cache.h"
#include "engine/state/play_history_cache.h"
#include "engine/state/single_file_cache.h"

namespace player {

namespace {
constexpr const char* kTag = "Engine";
}

void BriskenEngine::setAuthToken(const std::string& token) {
    {
        // Both copies of the token change together under the lock. It is released before the calls
        // below, since fillPlexConfig takes the same mutex, which one thread cannot lock twice.
        std::lock_guard<std::mutex> lock(identityMutex_);
        // An unchanged token ends here, so setting it again starts no new device fetch.
        if (token == authToken_) return;
        authToken_ = token;
        config_.authToken = token;
    }
    if (PlexDeviceManager* devices = deviceManager()) devices->setAuthToken(token);
    // Every session's companion speaks for the account, not only the default one's.
    for (auto& s : allSessions())
        if (auto c = s->companion()) c->setPlexToken(token);
    // An empty token has by now reached the device manager and the companions, but there is no
    // account to fetch devices for.
    if (token.empty()) return;

    PlexDeviceManager* devices = ensureDeviceManager();
    if (!devices) return;
    if (!config_.loop) {
        // Without a loop the registry has no HTTP loop to fetch through.
        return;
    }
    auto gate = gate_.token();
    // The fetch is started from the loop, so the caller does not wait for it. The gate and the
    // second look-up cover an engine or manager that has gone by the time the task runs.
    config_.loop->post([this, gate] {
        auto pass = gate.enter();
        if (!pass) return;
        if (PlexDeviceManager* d = deviceManager()) d->fetchDevicesFromCloudAsync([](int) {});
    });
}

// Copies the identity in one locked step, so a config never mixes old and new values. Callers that
// need a server's own token must set it afterwards, as this overwrites the field.
void BriskenEngine::fillPlexConfig(PlexMediaBrowser::Config& config) const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    config.token = authToken_;
    config.clientIdentifier = config_.clientIdentifier;
    config.product = config_.clientName;
    config.version = config_.version;
    config.deviceName = config_.deviceName;
    config.platform = config_.platform;
}

void BriskenEngine::clearForSignOut() {
    // Playback is stopped before the saved state is cleared, so the clearing does not happen under
    // a playing session.
    if (auto s = sessionForCall()) s->stopForSignOut();
    if (PlexDeviceManager* devices = deviceManager()) devices->clearAll();
    if (!configDir_.empty()) {
        // The mutex saveLibraryCache writes under, so the file is not removed in the middle of a
        // write. A missing file is no problem, as the result is ignored.
        std::lock_guard<std::mutex> lock(libraryCacheMutex_);
        std::remove((configDir_ + "/libraries.json").c_str());
    }
    if (appStateCache_) {
        appStateCache_->clearSession();
        appStateCache_->clearQueueJson();
        appStateCache_->clearHubsJson();
    }
    logInfo(
        kTag,
        "clearForSignOut: stopped playback + cleared cloud devices/libraries/session/queue/hubs");
}

// The returned figures cover the audio cache only. They stay zero without a session or controller,
// though the other caches are still cleared.
network::CacheManager::ClearStats BriskenEngine::clearAllCaches() {
    network::CacheManager::ClearStats stats{};
    if (auto s = sessionForCall())
        if (auto c = s->controller()) stats = c->precache().clearAudioCache();
    if (appStateCache_) appStateCache_->clearTransientFiles();
    didClearCaches();
    return stats;
}

void BriskenEngine::didClearCaches() {
    // The labels in memory go first, then the file that backs them; saveNow writes the emptied
    // state straight away.
    albumQuality_.clearLabels();
    if (appStateCache_)
        if (SingleFileCache* file = appStateCache_->albumQualityCache()) {
            file->clear();
            file->saveNow();
        }
}

int32_t BriskenEngine::syncHistory() {
    auto s = sessionForCall();
    if (!playHistory_ || !s) return 0;
    // Kept in a local because sync gets a bare pointer, which must stay valid until it returns.
    auto client = s->client();
    if (!client) return 0;
    return playHistory_->sync(client.get(), client->getSectionKey());
}

int32_t BriskenEngine::getHistoryEventCount() const {
    return playHistory_ ? static_cast<int32_t>(playHistory_->totalEvents()) : 0;
}

}  // namespace player
