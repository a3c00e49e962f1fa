#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mesh/discovery_rules.h"
#include "engine/mesh/mesh_records.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_udp_s uv_udp_t;

namespace player::net {
class LoopTimer;
}

namespace quorvane {

class OwnLoopThread;

// Finds the other mesh nodes on the local network: announces this node on a multicast group
// once a second and keeps a table of the nodes it hears, reporting each found (again) and
// each silent for more than the lost time. A node heard for the first time (or again) is
// answered with an announcement at once, so that a node starting late does not wait up to
// a second for this one's name while it already dials in. Runs on the libuv loop it is given.
//
// Threads: start, stop, the receive and timer callbacks and the observer calls run on the
// loop's thread. Started without a loop, discovery runs on a thread of its own, where the
// callbacks and observer calls run; start and stop then come from any other thread.
// setCompanionPort and updateAddresses may be called from any thread.
class QuorvaneDiscovery {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onNodeDiscovered(const std::string& uuid, const std::string& name, int port,
                                      int companionPort, const std::vector<Address>& addresses) = 0;
        virtual void onNodeLost(const std::string& uuid) = 0;
    };

    struct Config {
        std::string group = "224.0.0.234";
        int port = 44201;
        std::uint32_t announceIntervalMs = 1000;
        std::uint32_t checkIntervalMs = 1000;
        // The least time between two answers to newly heard nodes: a flood of forged
        // newcomers makes this node send a few datagrams a second more, no more.
        std::chrono::steady_clock::duration answerGap = std::chrono::milliseconds(250);
        std::chrono::steady_clock::duration lostAfter = std::chrono::seconds(3);
        // Where the default route is looked up (a connected datagram socket sends nothing).
        std::string routeProbeAddress = "192.0.2.1";
        std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock
    };

    static constexpr std::size_t kMaxDatagramBytes = 4095;

    explicit QuorvaneDiscovery(Observer* observer);
    QuorvaneDiscovery(Observer* observer, Config config);
    ~QuorvaneDiscovery();
    QuorvaneDiscovery(const QuorvaneDiscovery&) = delete;
    QuorvaneDiscovery& operator=(const QuorvaneDiscovery&) = delete;

    // False when running or when the socket cannot be bound (logged). Without a loop it
    // runs on a thread of its own.
    bool start(const std::string& uuid, const std::string& name, int meshPort,
               const std::vector<Address>& addresses, uv_loop_t* loop);
    void stop();
    bool isRunning() const { return running_.load(); }
    void setCompanionPort(int port) { companionPort_.store(port); }
    void updateAddresses(const std::vector<Address>& addresses);

    // Internal steps, public for tests that drive the clock by hand.
    void sendAnnouncement();
    void checkTimeouts();
    void handleDatagram(const char* data, std::size_t length);

private:
    std::chrono::steady_clock::time_point now() const;
    bool startOnLoop(const std::string& uuid, const std::string& name, int meshPort,
                     const std::vector<Address>& addresses, uv_loop_t* loop, bool shared);
    void stopOnLoop();

    Observer* observer_;
    Config config_;
    std::string uuid_;
    std::string name_;
    int meshPort_ = kMeshPort;
    std::atomic<int> companionPort_{0};
    std::mutex addressMutex_;
    std::vector<Address> addresses_;
    DiscoveryTable table_;
    std::chrono::steady_clock::time_point lastAnswer_{};
    bool answered_ = false;
    std::atomic<bool> running_{false};
    uv_udp_t* udp_ = nullptr;
    std::unique_ptr<player::net::LoopTimer> announceTimer_;
    std::unique_ptr<player::net::LoopTimer> checkTimer_;
    std::unique_ptr<OwnLoopThread> ownLoop_;  // started without a loop
};

}  // namespace quorvane
