#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/mesh_arbiter.h"
#include "app/models/polled_state.h"

namespace vorlind {

class EngineHandle;
class WorkQueue;

// The engine model's poll side: one pass reads the engine's changing state into a
// PolledState and runs the mesh now-playing arbiter. It never touches the model: what it
// needs of the model's main-thread state (the handle, server URL and token, play state, the
// display owner, the published seekprint) the main thread copies in through setInputs() and
// setPublishedSeekprint(), so the pass reads it without racing the main thread.
//
// Threads: setInputs() and setPublishedSeekprint() on the main thread; poll() on the poll
// thread, one pass at a time; the arbiter's jobs run on the utility queue.
class EnginePoller final : public MeshNowPlayingArbiter::Host {
public:
    struct Inputs {
        std::shared_ptr<EngineHandle> handle;
        std::string serverURL;
        std::string authToken;
        bool isPlaying = false;
        bool isPaused = false;
        bool meshOwnsDisplay = false;
    };

    struct Config {
        std::shared_ptr<WorkQueue> utility;  // the arbiter's fetch and release jobs
        std::function<int64_t()> nowMs;      // empty: the steady clock in ms
    };

    explicit EnginePoller(Config config);

    void setInputs(Inputs inputs);
    void setPublishedSeekprint(std::vector<float> seekprint);

    // One pass; none without an engine handle.
    std::optional<PolledState> poll();

    // MeshNowPlayingArbiter::Host, during a pass.
    std::optional<OvraMetadata> ovraMetadata() override;
    MeshNowPlayingArbiter::LocalState localState() override;
    int64_t nowMs() override;
    void startFetch() override;
    void startRelease() override;

private:
    const Config config_;
    std::mutex mutex_;
    Inputs inputs_;                          // under mutex_
    std::vector<float> publishedSeekprint_;  // under mutex_

    // Poll thread only.
    Inputs pass_;
    std::shared_ptr<MeshFetchSlot> fetch_ = std::make_shared<MeshFetchSlot>();
    std::unique_ptr<MeshNowPlayingArbiter> arbiter_;  // made by the first pass
};

}  // namespace vorlind
