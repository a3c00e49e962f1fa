#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/foundation/log_throttle.h"
#include "engine/mesh/mesh_records.h"

typedef struct uv_loop_s uv_loop_t;

namespace player::net {
class DeferQueue;
class HttpServer;
class WebSocket;
}  // namespace player::net

namespace quorvane {

class OwnLoopThread;

// The WebSocket server controller apps watch and steer the mesh through: it sends them the
// mesh as the node sees it ("State", "StateUpdate" on the topic "control"), checks their
// commands and hands them to the observer, and answers pings and calibrations to the asker.
//
// Threads: start, stop, the handlers and the observer calls run on the loop's thread (the
// loop given to start). Started without a loop, the server runs on a thread of its own, where
// the handlers and observer calls run; start and stop then come from any other thread.
// broadcastState and broadcastStateUpdate may be called from any thread; replies handed to
// the observer may be called from any thread, once each.
class QuorvaneControl {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onControlSetSinksForSource(const std::string& source,
                                                const std::vector<std::string>& sinks) = 0;
        virtual void onControlSetSinkVolume(const std::string& sink, int volume) = 0;
        virtual void onControlSetSinkEqualizerEnabled(const std::string& sink, bool enabled) = 0;
        virtual void onControlSetSinkEqualizerGain(const std::string& sink, double gain) = 0;
        virtual void onControlSetSinkEqualizerBands(const std::string& sink,
                                                    const std::vector<EqualizerBand>& bands) = 0;
        virtual void onControlCalibrationPing(
            std::uint64_t t1, std::function<void(std::uint64_t, std::uint64_t)> reply) = 0;
        virtual void onControlStartCalibration(int chirpCount, int intervalMs,
                                               std::function<void(const std::string&)> reply) = 0;
        virtual void onControlSetLatencyCompensation(int excessLatencyMs) = 0;
    };

    static constexpr int kDefaultPort = 2000;
    // A controller cannot keep the speakers chirping for hours.
    static constexpr int kMaxChirpCount = 100;
    static constexpr int kMinIntervalMs = 100;
    static constexpr int kMaxIntervalMs = 5000;
    // What a controller's link reads as one message (the mesh links' frame limit).
    static constexpr std::size_t kMaxMessageBytes = 65536;

    explicit QuorvaneControl(Observer* observer);
    ~QuorvaneControl();
    QuorvaneControl(const QuorvaneControl&) = delete;
    QuorvaneControl& operator=(const QuorvaneControl&) = delete;

    // False when running; without a loop the server gets a thread of its own. A failed
    // listen is logged and leaves the server stopped. Port 0 takes a free port
    // (listeningPort()).
    bool start(int port, const std::string& uuid, uv_loop_t* loop);
    void stop();
    bool isRunning() const { return running_.load(); }
    int listeningPort() const;

    void broadcastState(const std::string& uuid, const std::map<std::string, MeshPeer>& nodes);
    void broadcastStateUpdate(const std::string& uuid, const std::string& nodeUuid,
                              const MeshPeer& peer);
    static nlohmann::json nodeToJson(const std::string& uuid, const MeshPeer& peer);

private:
    struct Shared;
    bool startOnLoop(int port, const std::string& uuid, uv_loop_t* loop);
    void stopOnLoop();
    void onOpen(player::net::WebSocket& socket);
    void onMessage(player::net::WebSocket& socket, const std::string& text);
    void publish(std::string text);

    Observer* givenObserver_;
    std::atomic<Observer*> observer_;
    std::string uuid_;
    int port_ = kDefaultPort;
    std::atomic<bool> running_{false};
    std::shared_ptr<Shared> shared_;  // liveness and calibration state of one run

    player::LogThrottle lines_{{60000, 1, 10, 8}};
    mutable std::mutex mutex_;  // guards lastState_, deferQueue_ and shared_
    std::string lastState_;
    std::shared_ptr<player::net::DeferQueue> deferQueue_;  // set while listening
    std::unique_ptr<player::net::HttpServer> server_;
    std::unique_ptr<OwnLoopThread> ownLoop_;  // started without a loop
};

}  // namespace quorvane
