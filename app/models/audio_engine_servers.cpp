// The engine model's account-facing operations: servers, the connection to one, library
// sections, per-server lookups, pause and sign-out.

#include <utility>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/album_quality_cache.h"
#include "app/models/audio_engine.h"
#include "app/models/engine_reads.h"
#include "app/models/flat_records.h"
#include "app/models/hub_cache.h"
#include "app/models/library_rules.h"
#include "app/models/settings_keys.h"
#include "app/seam/main_thread.h"
#include "app/seam/poll_timer.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"

namespace vorlind {
namespace {

// Runs the model's account and server work and passes on the transport commands. Requests for
// lists and connections go to the user queue with their own reference to the handle, and their
// results are posted to the main thread, where the model's fields are written. The transport
// commands call the engine directly and leave the play flags alone; those follow through the state
// callback and the poll. Without a handle list requests answer at once with an empty list, and the
// commands do nothing.
constexpr const char* kTag = "AudioEngine";

// Copies the records into values of their own, so the list does not depend on the engine's array.
std::vector<Server> serversOf(const FlatArray<BriskenServer>& array) {
    std::vector<Server> out;
    for (const BriskenServer& s : array) out.push_back(serverFromFlat(s));
    return out;
}

std::vector<Library> librariesOf(const BriskenDiscoveredLibrary* records, int32_t count) {
    std::vector<Library> out;
    // A null pointer or a count of zero or less gives an empty list, so a streaming update that
    // carries no records is handled like the others.
    if (records == nullptr || count <= 0) return out;
    for (int32_t i = 0; i < count; ++i) out.push_back(libraryFromFlat(records[i]));
    library_rules::sortLibraries(out);
    return out;
}

}  // namespace

void AudioEngine::fetchServers(ServersCompletion completion) {
    loadServers(false, std::move(completion));
}

void AudioEngine::refreshServers(ServersCompletion completion) {
    loadServers(true, std::move(completion));
}

void AudioEngine::loadServers(bool refresh, ServersCompletion completion) {
    if (!handle) {
        if (completion) completion({});
        return;
    }
    userQueue().post([h = handle, main = config_.mainThread, weak = weakSelf(), refresh,
                      completion = std::move(completion)]() mutable {
        EngineApi& api = h->api();
        std::vector<Server> all =
            serversOf(refresh ? api.refreshServers(h->raw()) : api.getServers(h->raw()));
        std::vector<Server> service = library_rules::serviceServersOf(all);
        // Logged through the engine's api, because the model is not looked up on this queue.
        api.log(1, kTag,
                library_rules::serverListLogLine(refresh ? "refreshServers" : "fetchServers", all,
                                                 service)
                    .c_str());
        main->post([weak, all = std::move(all), service = std::move(service),
                    completion = std::move(completion)] {
            // The model keeps the full list and the part picked from it. The completion gets the
            // full one, and is called even if the model is gone.
            if (auto model = weak.lock()) {
                model->allServers = all;
                model->serviceServers = service;
            }
            if (completion) completion(all);
        });
    });
}

void AudioEngine::connectServer(const std::string& id, ConnectCompletion completion) {
    log(1, "connectServer: " + id);
    if (!handle) {
        if (completion) completion(false, std::nullopt);
        return;
    }
    AlbumQualityCache* quality = config_.albumQuality;
    userQueue().post([h = handle, main = config_.mainThread, weak = weakSelf(), id, quality,
                      completion = std::move(completion)]() mutable {
        EngineApi& api = h->api();
        const bool ok = api.connectServer(h->raw(), id.c_str());
        std::optional<Server> server;
        // The record is looked up by machine id after a successful connect. If the list does not
        // hold it, the completion gets true together with no server.
        if (ok) {
            for (const Server& s : serversOf(api.getServers(h->raw()))) {
                if (s.machineId == id) {
                    server = s;
                    break;
                }
            }
        }
        main->post(
            [weak, ok, server = std::move(server), quality, completion = std::move(completion)] {
                // Cleared before the completion runs, so a caller that reloads there does not meet
                // qualities cached for the former server. A failed attempt keeps the cache.
                if (ok) (quality != nullptr ? *quality : AlbumQualityCache::shared()).clear();
                if (auto model = weak.lock(); model && model->handle) {
                    EngineHandle& engine = *model->handle;
                    std::lock_guard<std::mutex> lock(engine.readLock());
                    std::string url = engine.api().getServerUrl(engine.raw());
                    std::string token = engine.api().getAuthToken(engine.raw());
                    std::string machine = engine.api().getMachineId(engine.raw());
                    // These values are read after a failed attempt too. An empty answer does not
                    // overwrite what the model has, so a missing token, say, leaves the old one in
                    // use.
                    if (!url.empty()) model->serverURL = std::move(url);
                    if (!token.empty()) model->authToken = std::move(token);
                    if (!machine.empty()) model->machineId = std::move(machine);
                    model->syncPollInputs();
                }
                if (completion) completion(ok, server);
            });
    });
}

void AudioEngine::discoverLibrariesStreaming(LibrariesUpdate onUpdate) {
    // Counted up before the handle is tested, so a call without an engine retires an earlier
    // discovery as well. If number 7 is running, the next call makes it 8, and the updates of 7 no
    // longer reach their handler.
    const int64_t generation = ++discoveryGeneration;
    if (!handle) {
        if (onUpdate) onUpdate({}, true);
        return;
    }
    // The update handler is the caller's and stays on the main thread: the engine's threads
    // only hold the box, which the final update empties there.
    auto box = std::make_shared<LibrariesUpdate>(std::move(onUpdate));
    userQueue().post([h = handle, main = config_.mainThread, weak = weakSelf(), generation, box] {
        h->api().discoverLibrariesStreaming(
            h->raw(), [main, weak, generation, box](const BriskenDiscoveredLibrary* records,
                                                    int32_t count, bool done) {
                // The records are copied in the capture, while the engine's callback is still
                // running. The posted task then owns its list and holds no pointer into the
                // engine's memory.
                main->post([weak, generation, box, done, list = librariesOf(records, count)] {
                    auto model = weak.lock();
                    if (model && model->discoveryGeneration == generation && *box)
                        (*box)(list, done);
                    // Done for a retired discovery or a vanished model as well, so the handler is
                    // let go of here and not on an engine thread. The test of the box above covers
                    // an update that comes after it was emptied.
                    if (done) *box = nullptr;
                });
            });
    });
}

// Works without the model once queued: the completion is called with the list even if the model
// has gone in the meantime.
void AudioEngine::loadCachedLibraries(LibrariesCompletion completion) {
    if (!handle) {
        if (completion) completion({});
        return;
    }
    userQueue().post(
        [h = handle, main = config_.mainThread, completion = std::move(completion)]() mutable {
            std::vector<Library> list;
            {
                // The array lives for this block alone; the sorted copy is what travels to the
                // main thread.
                FlatArray<BriskenDiscoveredLibrary> array = h->api().loadLibraryCache(h->raw());
                if (!array.empty()) list = librariesOf(array.begin(), array.size());
            }
            main->post([list = std::move(list), completion = std::move(completion)] {
                if (completion) completion(list);
            });
        });
}

void AudioEngine::selectLibrary(const std::string& sectionKey) {
    log(1, "selectLibrary: " + sectionKey);
    if (!handle) return;
    // Set at once, ahead of the engine's own selection on the queue. Without an engine the key is
    // not remembered, because the method has already returned.
    selectedSectionKey = sectionKey;
    userQueue().post(
        [h = handle, sectionKey] { h->api().selectLibrary(h->raw(), sectionKey.c_str()); });
}

std::string AudioEngine::serverURLFor(const std::string& id) const {
    // The qualified name reaches the free function, which loadMeshArt also calls off the main
    // thread with copies of the same two values.
    return vorlind::serverURLFor(handle.get(), id, ServerLookup{machineId, serverURL});
}

std::string AudioEngine::authTokenFor(const std::string& id) const {
    return vorlind::authTokenFor(handle.get(), id, ServerLookup{machineId, serverURL});
}

std::string AudioEngine::augmentationServiceMachineId() const {
    if (!config_.defaults) return {};
    // An absent setting and one stored as empty read alike: no machine chosen.
    return config_.defaults->getString(settings_keys::kAugmentationService).value_or("");
}

void AudioEngine::setAugmentationServiceMachineId(const std::string& id) {
    if (config_.defaults) config_.defaults->setString(settings_keys::kAugmentationService, id);
}

void AudioEngine::pause() {
    log(1, std::string("pause() called, isPlaying=") + (isPlaying ? "true" : "false") +
               ", isPaused=" + (isPaused ? "true" : "false"));
    // The engine is asked through its play and pause toggle, so the flags must show that it is
    // playing. Without this test a pause while already paused would start the music again.
    if (isPlaying && !isPaused && handle) handle->api().playPause(handle->raw());
}

void AudioEngine::playPause() {
    if (handle) handle->api().playPause(handle->raw());
}

void AudioEngine::next() {
    if (handle) handle->api().next(handle->raw());
}

void AudioEngine::previous() {
    if (handle) handle->api().previous(handle->raw());
}

void AudioEngine::stop() {
    if (handle) handle->api().stop(handle->raw());
}

void AudioEngine::seek(uint32_t positionMs) {
    if (!handle) return;
    handle->api().seek(handle->raw(), positionMs);
    // Paused, the poll is at its idle pace: the new position is read now.
    if (pollTimer) pollTimer->tickNow();
}

std::optional<uint8_t> AudioEngine::volumePercent() {
    if (!handle) return std::nullopt;
    return handle->api().getMasterVolume(handle->raw());
}

void AudioEngine::setVolumePercent(uint8_t percent) {
    log(1, "setVolumePercent: " + std::to_string(percent));
    // Values above the range are capped on their way to the engine: 130 is sent as 100, while the
    // log line shows the 130 that was asked for.
    if (handle) handle->api().setMasterVolume(handle->raw(), percent > 100 ? 100 : percent);
}

void AudioEngine::notifySocketsInvalidated() {
    if (handle) handle->api().notifySocketsInvalidated(handle->raw());
}

void AudioEngine::clearForSignOut() {
    if (!handle) return;
    // The poll ends before the engine clears its account data, so that its passes do not read an
    // engine in the middle of that. releaseEngine copes with the missing timer and lets go of the
    // rest.
    if (pollTimer) pollTimer->cancel();
    pollTimer.reset();
    handle->api().clearForSignOut(handle->raw());
    (config_.hubCache != nullptr ? *config_.hubCache : HubCache::shared()).clear();
    releaseEngine();
}

}  // namespace vorlind
