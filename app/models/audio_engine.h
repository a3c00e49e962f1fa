#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/art_image.h"
#include "app/models/mesh_speaker.h"
#include "app/models/output_device.h"
#include "app/models/ovra_stats.h"
#include "app/models/playback_state.h"
#include "app/models/server.h"
#include "app/models/signal_stage.h"
#include "app/seam/coalesced_signal.h"
#include "app/seam/published.h"

namespace vorlind {

class AudioEngine;
class CredentialStore;
class EngineApi;
class EngineHandle;
class EngineReaper;
class MainThread;
class NotificationCenter;
class PollTimer;
class UserDefaults;
class WorkQueue;

// How the engine model tells the app delegate about changes; called on the main thread.
class AudioEngineDelegate {
public:
    // After a track callback was applied, album art arrived, a new signal path was stored,
    // or an output device was selected.
    virtual void engineDidUpdateTrack(AudioEngine& engine) = 0;
    // After a state callback was applied.
    virtual void engineDidUpdatePlaybackState(AudioEngine& engine) = 0;

protected:
    ~AudioEngineDelegate() = default;
};

// The app's one observable model of the engine. Menus, the now-playing view, the settings
// window, the system now-playing service and the visualizer window read it (and its
// PlaybackState) and never ask the engine for state of their own.
//
// What it holds is below: published properties announce each assignment (Published); the
// plain fields that views show are announced together through playbackChanged, which
// notifyChanged() coalesces to one send per main-thread turn. Connection, callbacks, the
// poll, servers, devices, settings and the mesh fill these fields; the model itself makes
// no engine call, and is always held by a shared_ptr (callbacks and jobs hold it weakly).
//
// Threads: the main thread owns every field and property. The exceptions: meshFetchLock
// guards meshFetchedSeekprint between the poll thread and a background fetch; `handle` is
// a shared engine handle that the poll and background jobs take copies of.
class AudioEngine : public ObservableObject, public std::enable_shared_from_this<AudioEngine> {
public:
    using MeshSpeaker = vorlind::MeshSpeaker;

    // What the model works with; all of it outlives the model.
    struct Config {
        std::shared_ptr<MainThread> mainThread;
        std::shared_ptr<EngineApi> api;
        std::shared_ptr<EngineReaper> reaper;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<CredentialStore> credentials;
        std::shared_ptr<WorkQueue> userInitiated;     // flat calls that may block
        std::shared_ptr<WorkQueue> utility;           // log upload
        NotificationCenter* notifications = nullptr;  // null: the default center
    };

    // Posted without payload on the main thread each time the engine reports a mesh change.
    static constexpr const char* meshStateChanged = "MeshStateChanged";

    explicit AudioEngine(Config config);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    const Config& config() const { return config_; }

    // Announces that plain fields changed: one playbackChanged send on a later main-thread
    // turn, however often it is called before that turn.
    void notifyChanged() { playbackChanged.notify(); }

    CoalescedSignal playbackChanged;

    // The current track.
    std::string trackTitle;
    std::string trackArtist;
    std::string trackAlbumArtist;
    std::string trackAlbum;
    std::string trackRatingKey;             // the track's library key
    std::string trackParentRatingKey;       // its album's
    std::string trackGrandparentRatingKey;  // its artist's

    // The live-stream sender's track, when the mesh arbiter gives it the display.
    bool meshOwnsDisplay = false;
    std::string meshTitle;
    std::string meshArtist;
    std::string meshAlbum;
    std::string meshTrackKey;
    bool meshIsPlaying = false;
    std::string meshThumbPath;
    std::string meshQueueSource;
    ArtImageRef meshArtImage;
    // Generation of art requests for the sender's track: a request that completes under an
    // older number is dropped.
    int64_t meshArtToken = 0;

    uint32_t durationMs = 0;
    bool isPlaying = false;
    bool isPaused = false;
    // A queue load is under way: the poll leaves its snapshot unapplied meanwhile; a track
    // callback, and a state callback that reports not playing, clear it.
    bool isLoadingQueue = false;
    std::optional<std::string> albumArtURL;
    ArtImageRef albumArtImage;

    PlaybackState playbackState;
    std::vector<SignalStage> signalPath;

    Published<std::vector<OutputDevice>> outputDevices{*this, {}};
    Published<std::string> selectedDeviceUID{*this, ""};  // empty: the system default
    Published<std::optional<OutputFormat>> selectedFormat{*this, std::nullopt};
    Published<bool> isConnected{*this, false};
    Published<std::optional<std::string>> errorMessage{*this, std::nullopt};

    std::string serverURL;
    std::string authToken;
    Published<std::optional<Server>> connectedServer{*this, std::nullopt};
    std::vector<Server> allServers;      // the account's media servers
    std::vector<Server> serviceServers;  // its service sources

    std::weak_ptr<AudioEngineDelegate> delegate;
    std::function<void()> visualizerFlushCallback;        // drop buffered audio
    std::function<void()> visualizerReconfigureCallback;  // re-read the audio delay

    std::string currentThumbPath;
    std::string machineId;              // the engine's current server
    std::string currentTrackMachineId;  // the server of the current track

    std::mutex meshFetchLock;
    std::optional<std::vector<float>> meshFetchedSeekprint;  // under meshFetchLock

    // Present between connect and disconnect (or sign-out).
    std::shared_ptr<EngineHandle> handle;
    std::unique_ptr<PollTimer> pollTimer;
    int64_t discoveryGeneration = 0;

    Published<std::string> selectedSectionKey{*this, ""};
    Published<bool> ovraRunning{*this, false};
    Published<std::string> ovraState{*this, "Idle"};
    Published<OvraStatsData> ovraStats{*this, OvraStatsData{}};

private:
    const Config config_;
};

}  // namespace vorlind
