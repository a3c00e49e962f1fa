#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/bridge/bridge_session.h"
#include "engine/session/brisken_session.h"

namespace player {

// The session as the mesh bridge sees it, and the bridge's seat among the session's
// observers (the bridge itself is the session's mesh part, SessionMesh). It lives as long as the
// session, so an observer report that a host thread copied out of the list just before the mesh
// stopped still finds it.
//
// Threads: the BridgeSession side is called by the bridge on the engine loop (and
// getMixerChannels on the tap thread, lock- and allocation-free). The observer side is
// called on any thread; reports are carried to the loop, where the bridge lives, and are
// dropped once the session is going or while no bridge runs.
class SessionMeshLink final : public BridgeSession, public BriskenSession::Observer {
public:
    explicit SessionMeshLink(BriskenSession& session) : session_(session) {}

    // BridgeSession.
    int getMasterVolume() const override;
    void setMasterVolume(int volume) override;
    int getMixerSampleRate() const override;
    int getMixerChannels() const override;
    bool isPlaying() const override;
    std::uint32_t getPositionMs() const override;
    void pause() override;
    void reactivateAudio() override;
    void setNetworkTap(Tap tap) override;
    bool localOutputMuted() const override;
    void setLocalOutputMuted(bool muted) override;
    void setRemoteSendActive(bool active) override;
    int ovraBufferMs() const override;
    bool startOvra(int port, int bufferMs, const std::string& group) override;
    void stopOvra() override;
    bool isOvraRunning() const override;
    void setLoopbackLocalVolume(float volume) override;
    void setEqState(bool enabled, double gainDb, const std::vector<BridgeEqBand>& bands) override;
    void startCalibration(int chirps, int intervalMs,
                          std::function<void(const std::string&)> reply) override;
    void setExcessSpeakerLatencyMs(int ms) override;
    void onMeshChanged() override;
    bool quorvaneUsesDiscoveryHints() const override;
    PlexDeviceManager* getDeviceManager() override;

    // BriskenSession::Observer.
    void onSessionTrackChanged(const TrackInfo& track, bool hasNext) override;
    void onSessionPlaybackStateChanged(const std::string& state, uint32_t positionMs,
                                       uint32_t durationMs) override;
    void onSessionVolumeChanged(uint8_t volume) override;
    void onSessionMixerRateChanged(uint32_t sampleRate) override;

    static BridgeTrack bridgeTrack(const TrackInfo& track);
    // Tells a bridge that just started what plays here: the volume, the state and track of
    // a playing or paused queue, and the equaliser while it is on (loop thread).
    void seed(QuorvaneBridge& bridge);

private:
    // Runs `report` with the bridge on the loop, when one runs by then.
    void toBridge(std::function<void(QuorvaneBridge&)> report);

    BriskenSession& session_;
};

}  // namespace player
