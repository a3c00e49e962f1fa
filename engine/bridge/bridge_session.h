#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace player {

class PlexDeviceManager;

// The now-playing fields the mesh bridge publishes of a track.
struct BridgeTrack {
    std::string title, album, artist, albumArtist;
    std::string ratingKey, parentRatingKey, grandparentRatingKey;
    std::string thumbPath, machineId, serverMachineId, playQueueId, playQueueItemId;
    std::uint32_t durationMs = 0;
};

// One user equaliser band as the mesh sent it: any finite number; the session holds it in
// the range it keeps.
struct BridgeEqBand {
    double frequency = 0;
    double gain = 0;
    double q = 0;
    std::int32_t filterType = 0;
};

// What the mesh bridge needs of the playback session it joins to the mesh.
//
// Threads: every operation is called on the engine loop, except getMixerChannels, which the
// tap thread calls for every block and which must neither lock nor allocate. After
// setNetworkTap returns, the previous tap callback is not running and will not be called
// again.
class BridgeSession {
public:
    // The mix as it is made, with when the local listener hears its first frame (steady
    // clock, ns; 0 when not known).
    using Tap = std::function<void(const float* samples, std::size_t count, std::int64_t heardNs)>;

    virtual ~BridgeSession() = default;

    virtual int getMasterVolume() const = 0;
    virtual void setMasterVolume(int volume) = 0;
    virtual int getMixerSampleRate() const = 0;
    virtual int getMixerChannels() const = 0;
    virtual bool isPlaying() const = 0;
    virtual std::uint32_t getPositionMs() const = 0;
    virtual void pause() = 0;
    virtual void reactivateAudio() = 0;

    // Live-stream features.
    virtual void setNetworkTap(Tap tap) = 0;
    virtual bool localOutputMuted() const = 0;
    virtual void setLocalOutputMuted(bool muted) = 0;
    virtual void setRemoteSendActive(bool active) = 0;
    virtual int ovraBufferMs() const = 0;
    virtual bool startOvra(int port, int bufferMs, const std::string& group) = 0;
    virtual void stopOvra() = 0;
    virtual bool isOvraRunning() const = 0;
    virtual void setLoopbackLocalVolume(float volume) = 0;

    // Equaliser, calibration and mesh features.
    virtual void setEqState(bool enabled, double gainDb,
                            const std::vector<BridgeEqBand>& bands) = 0;
    virtual void startCalibration(int chirps, int intervalMs,
                                  std::function<void(const std::string&)> reply) = 0;
    virtual void setExcessSpeakerLatencyMs(int ms) = 0;
    virtual void onMeshChanged() = 0;
    virtual bool quorvaneUsesDiscoveryHints() const = 0;
    // May be null.
    virtual PlexDeviceManager* getDeviceManager() = 0;
};

}  // namespace player
