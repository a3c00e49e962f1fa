#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/bridge/bridge_session.h"

namespace vtest {

// The session side of the mesh bridge, recording what the bridge asks of it. The live-stream
// flags follow the calls as a session's would; the tap callbacks are kept so that a test can
// play the tap thread.
//
// Threads: the bridge calls it on the loop; the test reads it under its lock, and
// getMixerChannels is lock-free for the tap thread.
class FakeSession : public player::BridgeSession {
public:
    int getMasterVolume() const override {
        return locked([&] { return masterVolume; });
    }
    void setMasterVolume(int volume) override {
        record("setMasterVolume " + std::to_string(volume));
        locked([&] { masterVolume = volume; });
    }
    int getMixerSampleRate() const override { return mixerRate.load(); }
    int getMixerChannels() const override { return mixerChannels.load(); }
    bool isPlaying() const override { return playing.load(); }
    std::uint32_t getPositionMs() const override { return positionMs.load(); }
    void pause() override { record("pause"); }
    void reactivateAudio() override { record("reactivateAudio"); }

    void setNetworkTap(Tap tap) override {
        record(tap ? "setNetworkTap on" : "setNetworkTap off");
        std::lock_guard<std::mutex> tapLock(tapMutex_);
        locked([&] { networkTap = std::move(tap); });
    }
    bool localOutputMuted() const override {
        return locked([&] { return muted; });
    }
    void setLocalOutputMuted(bool m) override {
        record(m ? "mute" : "unmute");
        locked([&] { muted = m; });
    }
    void setRemoteSendActive(bool active) override {
        locked([&] { remoteSendActive = active; });
    }
    int ovraBufferMs() const override { return 120; }
    bool startOvra(int port, int bufferMs, const std::string& group) override {
        record("startOvra " + std::to_string(port) + " " + std::to_string(bufferMs) + " '" + group +
               "'");
        const bool ok = !onStartOvra || onStartOvra(port, bufferMs);
        locked([&] { ovraRunning = ok; });
        return ok;
    }
    void stopOvra() override {
        record("stopOvra");
        if (onStopOvra) onStopOvra();
        locked([&] { ovraRunning = false; });
    }
    bool isOvraRunning() const override {
        return locked([&] { return ovraRunning; });
    }
    void setLoopbackLocalVolume(float volume) override {
        record("setLoopbackLocalVolume " + std::to_string(static_cast<int>(volume * 100 + 0.5f)));
    }
    void setEqState(bool enabled, double gainDb,
                    const std::vector<player::BridgeEqBand>& bands) override {
        record("setEqState " + std::string(enabled ? "on " : "off ") +
               std::to_string(static_cast<int>(gainDb)) + " " + std::to_string(bands.size()));
    }
    void startCalibration(int chirps, int intervalMs,
                          std::function<void(const std::string&)> reply) override {
        record("startCalibration " + std::to_string(chirps) + " " + std::to_string(intervalMs));
        if (reply) reply("{}");
    }
    void setExcessSpeakerLatencyMs(int ms) override {
        record("setExcessSpeakerLatencyMs " + std::to_string(ms));
    }
    void onMeshChanged() override { meshChanges.fetch_add(1); }
    bool quorvaneUsesDiscoveryHints() const override { return useHints.load(); }
    player::PlexDeviceManager* getDeviceManager() override { return deviceManager; }

    std::vector<std::string> calls() const {
        return locked([&] { return calls_; });
    }
    void clearCalls() {
        locked([&] { calls_.clear(); });
    }
    bool called(const std::string& call) const {
        return locked([&] {
            for (const auto& c : calls_)
                if (c == call) return true;
            return false;
        });
    }
    // Plays the mixer's tap thread: hands one block to the tap that is installed, heard at
    // heardNs; the tap calls are over once the setter returns.
    bool deliver(const float* samples, std::size_t count, std::int64_t heardNs = 0) {
        std::lock_guard<std::mutex> tapLock(tapMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!networkTap) return false;
        }
        networkTap(samples, count, heardNs);
        return true;
    }
    bool remoteSending() const {
        return locked([&] { return remoteSendActive; });
    }
    Tap currentNetworkTap() const {
        return locked([&] { return networkTap; });
    }

    std::atomic<int> mixerRate{44100};
    std::atomic<int> mixerChannels{2};
    std::atomic<bool> playing{false};
    std::atomic<std::uint32_t> positionMs{0};
    std::atomic<bool> useHints{true};
    std::atomic<int> meshChanges{0};
    player::PlexDeviceManager* deviceManager = nullptr;
    // The live-stream receiver a real session would start (set before the bridge runs).
    std::function<bool(int port, int bufferMs)> onStartOvra;
    std::function<void()> onStopOvra;

private:
    template <typename F>
    auto locked(F&& f) const -> decltype(f()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }
    void record(std::string call) {
        locked([&] { calls_.push_back(std::move(call)); });
    }

    std::mutex tapMutex_;  // held while a tap runs; taken before mutex_
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int masterVolume = 80;
    bool muted = false, remoteSendActive = false, ovraRunning = false;
    Tap networkTap;
};

}  // namespace vtest
