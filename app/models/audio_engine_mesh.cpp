// The engine model's mesh: speakers, the live-stream receiver, the sender's now-playing on
// the main thread (what the arbiter decided) and the sender's art.

#include <utility>

#include "app/engine_api/engine_api.h"
#include "app/engine_api/engine_handle.h"
#include "app/models/audio_engine.h"
#include "app/models/engine_poll_rules.h"
#include "app/models/engine_reads.h"
#include "app/models/flat_records.h"
#include "app/seam/main_thread.h"
#include "app/seam/work_queue.h"

namespace vorlind {

// Lists and steers the mesh speakers, starts the live-stream receiver and shows what a mesh sender
// plays. applyPolled passes the arbiter's output to applyMeshState, which writes the mesh fields
// and, for a new mesh track, has loadMeshArt fetch the picture by way of the user queue.
// meshArtToken links the two: a picture is taken if its token is still the current one. Without a
// handle the speaker list is empty and the setters return at once.
std::vector<MeshSpeaker> AudioEngine::getMeshSpeakers() {
    std::vector<MeshSpeaker> out;
    if (!handle) return out;
    FlatArray<BriskenMeshSpeaker> array = handle->api().getMeshSpeakers(handle->raw());
    for (const BriskenMeshSpeaker& m : array) out.push_back(meshSpeakerFromFlat(m));
    return out;
}

void AudioEngine::fetchMeshSpeakers(std::function<void(std::vector<MeshSpeaker>)> completion) {
    if (!handle) {
        if (completion) completion({});
        return;
    }
    // The same reading as in getMeshSpeakers, but away from the calling thread. The task's own
    // reference keeps the handle alive for it, and completion is called if the model still exists
    // when the list reaches the main thread.
    userQueue().post([h = handle, main = config_.mainThread, weak = weakSelf(),
                      completion = std::move(completion)]() mutable {
        std::vector<MeshSpeaker> out;
        FlatArray<BriskenMeshSpeaker> array = h->api().getMeshSpeakers(h->raw());
        for (const BriskenMeshSpeaker& m : array) out.push_back(meshSpeakerFromFlat(m));
        main->post([weak, out = std::move(out), completion = std::move(completion)]() mutable {
            if (weak.lock() && completion) completion(std::move(out));
        });
    });
}

void AudioEngine::setMeshSinks(const std::vector<std::string>& uuids) {
    if (!handle) return;
    // The engine takes the sinks as one text: a and b become a,b. An empty list gives an empty
    // text, which is sent as well.
    std::string joined;
    for (const std::string& id : uuids) {
        if (!joined.empty()) joined += ",";
        joined += id;
    }
    handle->api().setMeshSinks(handle->raw(), joined.c_str());
}

void AudioEngine::setMeshSpeakerVolume(const std::string& uuid, int32_t volume) {
    if (handle) handle->api().setMeshSpeakerVolume(handle->raw(), uuid.c_str(), volume);
}

void AudioEngine::setMeshChangedCallback(std::function<void()> callback) {
    if (!handle) return;
    handle->api().setMeshChangedCallback(handle->raw(), std::move(callback));
}

void AudioEngine::startOvra(int32_t port, int32_t bufferMs,
                            const std::optional<std::string>& group) {
    if (!handle) return;
    // A missing group is passed as null and an empty one as an empty text, so the engine can tell
    // them apart. Its answer, not the request, decides ovraRunning.
    const bool running =
        handle->api().ovraStart(handle->raw(), port, bufferMs, group ? group->c_str() : nullptr);
    ovraRunning = running;
    if (running)
        log(1, "ovra started on port " + std::to_string(port));
    else
        log(2, "ovra failed to start on port " + std::to_string(port));
}

std::optional<OvraMetadata> AudioEngine::ovraMetadata() const {
    if (!handle) return std::nullopt;
    return readOvraMetadata(*handle);
}

void AudioEngine::applyMeshState(const MeshNowPlayingArbiter::Output& out) {
    meshOwnsDisplay = out.owns;
    meshTitle = out.title;
    meshArtist = out.artist;
    meshAlbum = out.album;
    meshTrackKey = out.trackKey;
    meshIsPlaying = out.isPlaying;
    meshThumbPath = out.thumbPath;
    meshQueueSource = out.queueSource;
    if (out.meshTrackChanged) {
        meshArtImage = nullptr;
        // Counted up even when the new track has no picture, so that a fetch still under way for
        // the previous track loses its claim. If that one carries token 4, the counter now reads 5
        // and the late picture is dropped in loadMeshArt.
        ++meshArtToken;
        if (!out.thumbPath.empty()) loadMeshArt(out.thumbPath, out.queueSource, meshArtToken);
    }
    PlaybackState& s = playbackState;
    // This runs for every applied snapshot, so each value is compared first and listeners are not
    // woken for an unchanged one.
    if (s.meshOwnsDisplay.get() != out.owns) s.meshOwnsDisplay = out.owns;
    if (s.meshPositionMs.get() != out.positionMs) s.meshPositionMs = out.positionMs;
    if (s.meshDurationMs.get() != out.durationMs) s.meshDurationMs = out.durationMs;
    // A snapshot without a seekprint leaves the last published one in place.
    if (out.seekprint && !engine_poll_rules::sameSeekprint(*out.seekprint, s.meshSeekprintData))
        s.meshSeekprintData = *out.seekprint;
    // Comes after the fields above are written, so a listener that reads them on this notice finds
    // the new track.
    if (out.trackChanged) {
        notifyChanged();
        refreshSignalPath();
    }
}

void AudioEngine::loadMeshArt(const std::string& thumbPath, const std::string& id, int64_t token) {
    if (!artCache) return;
    // machineId and serverURL are copied into the lookup now, so the task does not read the
    // model's fields from the queue's thread.
    userQueue().post([h = handle, art = artCache, main = config_.mainThread, weak = weakSelf(),
                      lookup = ServerLookup{machineId, serverURL}, thumbPath, id, token] {
        const std::string url = vorlind::serverURLFor(h.get(), id, lookup);
        // With no address for the sender's server there is nothing to fetch, and the picture stays
        // cleared as applyMeshState left it.
        if (url.empty()) return;
        const std::string access = vorlind::authTokenFor(h.get(), id, lookup);
        art->fetch(thumbPath, url, access, id, kArtWidth, [main, weak, token](ArtImageRef image) {
            main->post([weak, token, image] {
                auto model = weak.lock();
                // Compared on the main thread, where applyMeshState also changes the counter, so a
                // new track cannot slip in between the test and the assignment.
                if (!model || model->meshArtToken != token) return;
                model->meshArtImage = image;
                model->notifyChanged();
            });
        });
    });
}

}  // namespace vorlind
