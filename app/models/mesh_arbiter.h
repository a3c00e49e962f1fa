#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/ovra_metadata.h"

namespace vorlind {

// The hand-over of the sender's seekprint between the arbiter (poll thread) and its fetch
// job (a work queue): at most one fetch or release job runs at a time.
//
// Threads: any; one mutex.
class MeshFetchSlot {
public:
    // True when it claimed the slot (no job was running); the caller then starts one.
    bool claim();
    // The job's end: the slot is free again.
    void finish();
    void deliver(std::vector<float> seekprint);
    // The delivered seekprint, once.
    std::optional<std::vector<float>> take();

private:
    std::mutex mutex_;
    bool inFlight_ = false;
    std::optional<std::vector<float>> fetched_;
};

// Decides on every poll tick whether the local track or the live-stream sender's track owns
// the now-playing display, and supplies the sender's track, a smoothly advancing position
// and its seekprint while the sender owns it.
//
// The local player keeps the display while it plays (and is not paused), while it is paused
// and the sender neither plays nor buffers, and while it is stopped and the sender is
// stopped; otherwise the sender takes it, 600 ms after it first became the candidate.
//
// Threads: tick() on the poll thread only; the Host's operations are called from it.
class MeshNowPlayingArbiter {
public:
    static constexpr int64_t kTakeOverDelayMs = 600;
    static constexpr int64_t kReanchorDriftMs = 1500;
    static constexpr int64_t kFetchIntervalMs = 1000;

    struct Output {
        bool owns = false;
        std::string title;
        std::string artist;
        std::string album;
        std::string trackKey;  // "<source>:<track id>"
        bool isPlaying = false;
        uint32_t positionMs = 0;
        uint32_t durationMs = 0;
        // Present (possibly empty) whenever `owns`; none otherwise.
        std::optional<std::vector<float>> seekprint;
        std::string thumbPath;
        std::string queueSource;  // the sender's server, as machine id for its art
        // The displayed track changed (local to mesh, back, or another mesh track).
        bool trackChanged = false;
        // The sender's track differs from the previous mesh-owned tick's.
        bool meshTrackChanged = false;

        bool operator==(const Output&) const = default;
    };

    // The model's state the tick reads (the main thread's copy).
    struct LocalState {
        bool isPlaying = false;
        bool isPaused = false;
        bool meshOwnsDisplay = false;
    };

    class Host {
    public:
        virtual std::optional<OvraMetadata> ovraMetadata() = 0;
        virtual LocalState localState() = 0;
        virtual int64_t nowMs() = 0;
        // Starts the job that has the engine fetch the sender's art and seekprint and
        // delivers the seekprint to the slot; the slot is claimed, the job frees it.
        virtual void startFetch() = 0;
        // Starts the job that gives the engine one last tick after the metadata went; the
        // slot is claimed, the job frees it.
        virtual void startRelease() = 0;

    protected:
        ~Host() = default;
    };

    MeshNowPlayingArbiter(Host& host, std::shared_ptr<MeshFetchSlot> fetch);

    Output tick();

private:
    Output release(bool metadataGone, bool ownedBefore);
    static Output notOwned(bool trackChanged);

    Host& host_;
    const std::shared_ptr<MeshFetchSlot> fetch_;
    int64_t anchorPositionMs_ = 0;
    int64_t anchorElapsedMs_ = 0;
    bool wasPlaying_ = false;
    int64_t localBehindSinceMs_ = 0;  // 0: the sender is not the candidate
    int64_t nextFetchTickMs_ = 0;
    std::optional<std::string> fetchKey_;
    std::string lastTrackKey_;
    std::vector<float> seekprint_;
};

}  // namespace vorlind
