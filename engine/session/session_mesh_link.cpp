/*
 * Joins the playback session and the mesh bridge in both directions. Calls from the bridge are
 * forwarded straight to the session, some after a number is brought into range or a list is
 * converted to the session's own type. Reports from the session go the other way: their arguments
 * are copied into a closure that toBridge passes to the session's mesh part, which runs it with
 * the bridge. seed differs in that it is handed a bridge and speaks to it directly. The object
 * holds nothing but a reference to the session, which must outlive it.
 */
#include "engine/session/session_mesh_link.h"

#include <algorithm>

#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/foundation/event_loop.h"
#include "engine/session/session_rules.h"

namespace player {

int SessionMeshLink::getMasterVolume() const { return session_.getMasterVolume(); }

void SessionMeshLink::setMasterVolume(int volume) {
    // The clamp comes before the narrowing: 300 becomes 100 here, while a bare cast to uint8_t
    // would wrap it to 44, and -1 to 255.
    session_.setMasterVolume(static_cast<uint8_t>(std::clamp(volume, 0, 100)));
}

int SessionMeshLink::getMixerSampleRate() const {
    auto mixer = session_.mixerStream();
    // Without a mixer the rate is 0, so a caller must not divide by it unchecked.
    return mixer ? static_cast<int>(mixer->getFormat().sampleRate) : 0;
}

// Asks live_ directly instead of fetching the mixer stream as the sample rate does: the tap thread
// calls this, so nothing that locks or allocates may be added to the path.
int SessionMeshLink::getMixerChannels() const { return session_.live_.mixerChannels(); }

bool SessionMeshLink::isPlaying() const { return session_.isPlaying(); }

std::uint32_t SessionMeshLink::getPositionMs() const { return session_.getPositionMs(); }

void SessionMeshLink::pause() { session_.pause(); }

void SessionMeshLink::reactivateAudio() { session_.reactivateAudio(); }

void SessionMeshLink::setNetworkTap(Tap tap) { session_.setNetworkTap(std::move(tap)); }

bool SessionMeshLink::localOutputMuted() const { return session_.localOutputMuted(); }

void SessionMeshLink::setLocalOutputMuted(bool muted) { session_.setLocalOutputMuted(muted); }

void SessionMeshLink::setRemoteSendActive(bool active) { session_.setRemoteSendActive(active); }

int SessionMeshLink::ovraBufferMs() const { return session_.ovraBufferMs(); }

bool SessionMeshLink::startOvra(int port, int bufferMs, const std::string& group) {
    return session_.startOvra(port, bufferMs, group);
}

void SessionMeshLink::stopOvra() { session_.stopOvra(); }

bool SessionMeshLink::isOvraRunning() const { return session_.isOvraRunning(); }

void SessionMeshLink::setLoopbackLocalVolume(float volume) {
    session_.setLoopbackLocalVolume(volume);
}

void SessionMeshLink::setEqState(bool enabled, double gainDb,
                                 const std::vector<BridgeEqBand>& bands) {
    // The bands keep their order. Frequency, gain and Q are narrowed one by one, while filterType
    // is handed on unchanged.
    std::vector<BriskenSession::EqBand> eq;
    eq.reserve(bands.size());
    // A peer may send any finite number: narrowed to a float only within its range.
    for (const auto& b : bands)
        eq.push_back({session_rules::outsideFloat(b.frequency), session_rules::outsideFloat(b.gain),
                      session_rules::outsideFloat(b.q), b.filterType});
    session_.setEqState(enabled, session_rules::outsideFloat(gainDb), eq);
}

void SessionMeshLink::startCalibration(int chirps, int intervalMs,
                                       std::function<void(const std::string&)> reply) {
    // The closure owns the reply, as the result may arrive after this call has returned. An empty
    // reply is allowed: the calibration is still started and its result is dropped.
    session_.startCalibration(chirps, intervalMs, [reply = std::move(reply)](std::string json) {
        if (reply) reply(json);
    });
}

void SessionMeshLink::setExcessSpeakerLatencyMs(int ms) { session_.setExcessSpeakerLatencyMs(ms); }

void SessionMeshLink::onMeshChanged() { session_.onMeshChanged(); }

bool SessionMeshLink::quorvaneUsesDiscoveryHints() const {
    return session_.quorvaneUsesDiscoveryHints();
}

PlexDeviceManager* SessionMeshLink::getDeviceManager() {
    return session_.engine_ ? session_.engine_->deviceManager() : nullptr;
}

// Both seed and onSessionTrackChanged convert through here, so a field added to BridgeTrack has to
// be filled in this one place to reach the bridge either way.
BridgeTrack SessionMeshLink::bridgeTrack(const TrackInfo& t) {
    BridgeTrack b;
    b.title = t.title;
    b.album = t.album;
    b.artist = t.artist;
    b.albumArtist = t.albumArtist;
    b.ratingKey = t.ratingKey;
    b.parentRatingKey = t.parentRatingKey;
    b.grandparentRatingKey = t.grandparentRatingKey;
    b.thumbPath = t.thumbPath;
    b.machineId = t.machineId;
    b.serverMachineId = t.serverMachineId;
    b.playQueueId = t.playQueueId;
    b.playQueueItemId = t.playQueueItemId;
    b.durationMs = t.durationMs;
    return b;
}

void SessionMeshLink::toBridge(std::function<void(QuorvaneBridge&)> report) {
    session_.mesh_.toBridge(std::move(report));
}

void SessionMeshLink::seed(QuorvaneBridge& bridge) {
    BriskenSession& s = session_;
    bridge.onSessionVolumeChanged(s.getMasterVolume());
    // A controller that neither plays nor is paused has no state or track to tell; the bridge then
    // gets the volume and perhaps the equaliser.
    if (auto c = s.controller(); c && (c->isPlaying() || c->isPaused())) {
        bridge.onSessionPlaybackStateChanged(c->isPaused() ? "paused" : "playing",
                                             s.getPositionMs(), s.getDurationMs());
        if (auto queue = s.currentQueue()) {
            const size_t index = queue->getCurrentIndex();
            const size_t total = queue->getTotalCount();
            if (auto item = queue->getItem(index)) {
                const TrackInfo info =
                    makeTrackInfo(item.get(), static_cast<int>(index), static_cast<int>(total), {});
                // The last argument says whether a track follows: at index 1 of 3, 2 < 3 is true;
                // at index 2, 3 < 3 is false.
                bridge.onSessionTrackChanged(bridgeTrack(info), index + 1 < total);
            }
        }
    }
    // A copy of the equaliser, taken under the chain lock; the bridge gets it outside.
    bool eqEnabled = false;
    double eqGain = 0;
    std::vector<quorvane::EqualizerBand> bands;
    s.output_.chain().withRealtime([&](OutputChain::Realtime* rt) {
        // With no realtime mixer or no equaliser eqEnabled stays false, and nothing is sent below.
        if (BiquadEQ* eq = rt ? rt->equalizer() : nullptr) {
            eqEnabled = eq->enabled.load();
            eqGain = eq->gainDb.load();
            for (const auto& b : eq->bands)
                bands.push_back({b.frequency, b.gainDb, b.q, static_cast<int32_t>(b.type)});
        }
    });
    if (eqEnabled) bridge.syncEqToMesh(eqEnabled, eqGain, bands);
}

void SessionMeshLink::onSessionTrackChanged(const TrackInfo& track, bool hasNext) {
    // The track is converted before the hand-over: the closure owns its copy, since the caller's
    // reference need not live until the loop runs the report.
    toBridge([t = bridgeTrack(track), hasNext](QuorvaneBridge& b) {
        b.onSessionTrackChanged(t, hasNext);
    });
}

void SessionMeshLink::onSessionPlaybackStateChanged(const std::string& state, uint32_t positionMs,
                                                    uint32_t durationMs) {
    // Captures the state string by value for the same reason; a captured reference could dangle by
    // then.
    toBridge([state, positionMs, durationMs](QuorvaneBridge& b) {
        b.onSessionPlaybackStateChanged(state, positionMs, durationMs);
    });
}

void SessionMeshLink::onSessionVolumeChanged(uint8_t volume) {
    toBridge([volume](QuorvaneBridge& b) { b.onSessionVolumeChanged(volume); });
}

void SessionMeshLink::onSessionMixerRateChanged(uint32_t sampleRate) {
    toBridge([sampleRate](QuorvaneBridge& b) { b.onSessionMixerRateChanged(sampleRate); });
}

}  // namespace player
