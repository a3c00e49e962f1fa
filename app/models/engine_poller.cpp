/*
 * Reads the engine in passes and returns each pass as a PolledState. The main thread leaves its
 * inputs under a mutex; a pass copies them once and works from that copy, which the arbiter's
 * callbacks read too. Work the arbiter asks for goes to the utility queue and reports back through
 * a shared fetch slot.
 */
#include "app/models/engine_poller.h"

#include <chrono>
#include <utility>

#include "app/engine_api/engine_handle.h"
#include "app/models/engine_poll_rules.h"
#include "app/models/engine_reads.h"
#include "app/models/flat_records.h"
#include "app/seam/work_queue.h"

namespace vorlind {
namespace {

constexpr int32_t kMeshSeekprintCapacity = 512;

}  // namespace

EnginePoller::EnginePoller(Config config) : config_(std::move(config)) {}

void EnginePoller::setInputs(Inputs inputs) {
    // Declared before the lock so that it is destroyed after it: dropping the last reference to a
    // handle then does not happen while poll() waits for the mutex.
    Inputs old;  // a handle let go of here, outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(inputs_, std::move(inputs));
}

void EnginePoller::setPublishedSeekprint(std::vector<float> seekprint) {
    std::lock_guard<std::mutex> lock(mutex_);
    publishedSeekprint_ = std::move(seekprint);
}

std::optional<PolledState> EnginePoller::poll() {
    std::vector<float> published;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pass_ = inputs_;
        published = publishedSeekprint_;
    }
    if (!pass_.handle) return std::nullopt;
    EngineHandle& handle = *pass_.handle;
    EngineApi& api = handle.api();
    BriskenEngine* h = handle.raw();

    PolledState s;
    {
        // Held for these two lookups and released at the end of the block, because
        // readUpcomingTracks() below takes the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(handle.readLock());
        if (pass_.serverURL.empty()) {
            std::string url = api.getServerUrl(h);
            if (!url.empty()) s.resolvedURL = std::move(url);
        }
        if (pass_.authToken.empty()) {
            std::string token = api.getAuthToken(h);
            if (!token.empty()) s.resolvedToken = std::move(token);
        }
    }
    // The play state the pass began with travels beside the engine's answers, so a later
    // comparison can tell whether the model has changed since.
    s.modelWasPlaying = pass_.isPlaying;
    s.modelWasPaused = pass_.isPaused;
    s.isPlaying = api.isPlaying(h);
    s.isPaused = api.isPaused(h);
    s.positionMs = api.getPositionMs(h);
    s.mixerFillPct = api.getMixerFillPct(h);
    BriskenBufferingInfo buffering{};
    api.getBufferingInfo(h, &buffering);
    s.isBuffering = buffering.is_buffering;
    s.bufferingProgress = buffering.progress;
    BriskenCacheStats stats{};
    api.getCacheStats(h, &stats);
    s.cacheStats = cacheStatsFromFlat(stats);
    // A URL or token just found in the engine is used in this same pass; otherwise the model's own
    // copy serves.
    s.upcomingTracks = readUpcomingTracks(handle, s.resolvedURL.value_or(pass_.serverURL),
                                          s.resolvedToken.value_or(pass_.authToken));
    float seekprint[engine_poll_rules::kSeekprintCapacity] = {};
    const int32_t n = api.getSeekprint(h, seekprint, engine_poll_rules::kSeekprintCapacity);
    // Compared with the list copied at the start of the pass, so an unchanged seekprint is left
    // out of the result.
    s.seekprintData = engine_poll_rules::seekprintUpdate(seekprint, n, published);
    s.ovraRunning = api.ovraIsRunning(h);
    if (s.ovraRunning) {
        BriskenOvraStats ovra{};
        api.ovraGetStats(h, &ovra);
        s.ovraStats = ovraStatsFromFlat(ovra);
        s.ovraState = s.ovraStats.state;
    }
    if (!arbiter_) arbiter_ = std::make_unique<MeshNowPlayingArbiter>(*this, fetch_);
    // Has to run before pass_ is cleared: localState(), ovraMetadata() and the two start methods
    // take their data from it.
    s.mesh = arbiter_->tick();
    // The pass holds no engine between ticks: a disconnect in the meantime lets it go.
    pass_ = Inputs{};
    return s;
}

std::optional<OvraMetadata> EnginePoller::ovraMetadata() {
    if (!pass_.handle) return std::nullopt;
    return readOvraMetadata(*pass_.handle);
}

MeshNowPlayingArbiter::LocalState EnginePoller::localState() {
    return {pass_.isPlaying, pass_.isPaused, pass_.meshOwnsDisplay};
}

// The steady clock does not jump when the system time is set, so differences between readings stay
// meaningful.
int64_t EnginePoller::nowMs() {
    if (config_.nowMs) return config_.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The job captures the handle and slot by value and not this object, so it stays valid after the
// pass clears pass_ or the poller is gone. finish() is reached with or without a handle, with or
// without values, and also when there is no queue or it refuses the job.
void EnginePoller::startFetch() {
    auto handle = pass_.handle;
    auto fetch = fetch_;
    const bool posted = config_.utility && config_.utility->post([handle, fetch] {
        if (handle) {
            handle->api().osdMeshTick(handle->raw());
            float values[kMeshSeekprintCapacity] = {};
            const int32_t n =
                handle->api().osdMeshTakeSeekprint(handle->raw(), values, kMeshSeekprintCapacity);
            if (n > 0) fetch->deliver(std::vector<float>(values, values + n));
        }
        fetch->finish();
    });
    if (!posted) fetch->finish();
}

// Ticks the mesh but takes no seekprint, so nothing is delivered; finish() is still called on each
// path.
void EnginePoller::startRelease() {
    auto handle = pass_.handle;
    auto fetch = fetch_;
    const bool posted = config_.utility && config_.utility->post([handle, fetch] {
        if (handle) handle->api().osdMeshTick(handle->raw());
        fetch->finish();
    });
    if (!posted) fetch->finish();
}

}  // namespace vorlind
