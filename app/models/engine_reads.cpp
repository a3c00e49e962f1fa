/*
 * Turns the engine's flat getters into the model's own types: server lookups, upcoming tracks, the
 * signal path and live-stream metadata. Getters that need it run under one of the handle's locks,
 * and results are copied into owned values before that lock is released. Since the functions lock
 * for themselves, a caller must not already hold the same lock.
 */
#include "app/models/engine_reads.h"

#include <mutex>

#include "app/engine_api/engine_handle.h"
#include "app/models/art_url_rules.h"
#include "app/models/flat_records.h"

namespace vorlind {
namespace {

constexpr int32_t kMetadataBuffer = 512;

// An empty id stands for the model's own server.
std::string effectiveId(const std::string& id, const ServerLookup& model) {
    return id.empty() ? model.machineId : id;
}

}  // namespace

std::string serverURLFor(EngineHandle* handle, const std::string& id, const ServerLookup& model) {
    if (handle == nullptr) return {};
    const std::string effective = effectiveId(id, model);
    // With neither an id nor a machine id, the model's URL is the answer; authTokenFor() returns
    // an empty token in that case.
    if (effective.empty()) return model.serverURL;
    std::lock_guard<std::mutex> lock(handle->readLock());
    // The returned string is built before the lock is released, as locals are destroyed after the
    // result is made.
    return handle->api().getServerUrlFor(handle->raw(), effective.c_str());
}

std::string authTokenFor(EngineHandle* handle, const std::string& id, const ServerLookup& model) {
    if (handle == nullptr) return {};
    const std::string effective = effectiveId(id, model);
    if (effective.empty()) return {};
    std::lock_guard<std::mutex> lock(handle->readLock());
    return handle->api().getAuthTokenFor(handle->raw(), effective.c_str());
}

std::vector<UpcomingTrack> readUpcomingTracks(EngineHandle& handle, const std::string& serverURL,
                                              const std::string& authToken) {
    std::lock_guard<std::mutex> lock(handle.readLock());
    EngineApi& api = handle.api();
    BriskenUpcomingTrack records[UpcomingTrack::kPublished] = {};
    const int32_t n = api.getUpcomingTracks(handle.raw(), records, UpcomingTrack::kPublished);
    // The lookups below are other getters: the records' texts stay valid meanwhile.
    std::vector<UpcomingTrack> out;
    // Bounded by the count and by the array, so a larger count cannot read past the records and a
    // negative one gives an empty list.
    for (int32_t i = 0; i < n && i < UpcomingTrack::kPublished; ++i) {
        const BriskenUpcomingTrack& r = records[i];
        UpcomingTrack t;
        t.title = r.title != nullptr ? r.title : "";
        t.artist = r.artist != nullptr ? r.artist : "";
        t.album = r.album != nullptr ? r.album : "";
        t.machineId = r.machine_id != nullptr ? r.machine_id : "";
        t.durationMs = r.duration_ms;
        t.queueIndex = r.queue_index;
        t.cacheFraction = cacheFractionOf(r.disk_cached_bytes, r.file_size);
        t.fullyCached = r.fully_cached;
        const std::string thumb = r.thumb_path != nullptr ? r.thumb_path : "";
        std::string base = serverURL;
        std::string token = authToken;
        // A relative thumb path belongs to the track's own server, so that server is looked up; an
        // absolute one needs no base. The engine is asked directly because serverURLFor() and
        // authTokenFor() would lock the mutex held here a second time.
        if (!thumb.empty() && !art_url_rules::isAbsoluteHttp(thumb) && !t.machineId.empty()) {
            const std::string url = api.getServerUrlFor(handle.raw(), t.machineId.c_str());
            const std::string tok = api.getAuthTokenFor(handle.raw(), t.machineId.c_str());
            if (!url.empty()) base = url;
            if (!tok.empty()) token = tok;
        }
        t.artURL = art_url_rules::artURL(thumb, base, token, art_url_rules::kUpcomingArtSize);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<SignalStage> readSignalPath(EngineHandle& handle) {
    // A different lock from the other reads; it is held through the conversion, so the flat record
    // is copied out before another read can begin.
    std::lock_guard<std::mutex> lock(handle.signalPathLock());
    BriskenSignalPath path{};
    handle.api().getSignalPath(handle.raw(), &path);
    return signalPathFromFlat(path);
}

std::optional<OvraMetadata> readOvraMetadata(EngineHandle& handle) {
    // The order of the eight buffers is the order of the arguments, and text(0) to text(7) below
    // rely on it. No lock is taken here, as the texts are written into these local buffers.
    char buffers[8][kMetadataBuffer] = {};
    uint32_t positionMs = 0;
    uint32_t durationMs = 0;
    uint8_t state = 0;
    if (!handle.api().ovraGetMetadata(handle.raw(), buffers[0], buffers[1], buffers[2], buffers[3],
                                      buffers[4], buffers[5], buffers[6], buffers[7],
                                      kMetadataBuffer, &positionMs, &durationMs, &state))
        return std::nullopt;
    auto text = [&](int i) {
        // Forces an end inside the buffer, so a text that fills all 512 bytes is read as 511
        // characters and not beyond.
        buffers[i][kMetadataBuffer - 1] = '\0';
        return std::string(buffers[i]);
    };
    OvraMetadata m;
    m.source = text(0);
    m.trackId = text(1);
    m.title = text(2);
    m.artist = text(3);
    m.album = text(4);
    m.thumb = text(5);
    m.queueSource = text(6);
    m.queueId = text(7);
    m.positionMs = positionMs;
    m.durationMs = durationMs;
    m.playbackState = state;
    return m;
}

}  // namespace vorlind
