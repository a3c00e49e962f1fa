#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/mesh/mesh_records.h"

typedef struct uv_loop_s uv_loop_t;

namespace player::net {
class LoopTimer;
}

namespace quorvane {

class WebSocketClient;

// The wait after `failures` consecutive failed probes of one address (the count before this
// failure): 30 s doubling per failure, at most 600 s.
std::chrono::seconds probeBackoffDelay(int failures);

// Hints with empty texts and this machine's own addresses left out, order kept.
std::vector<std::string> filterDiscoveryHints(
    const std::vector<std::string>& hints, const std::function<bool(const std::string&)>& isLocal);

// The node's second way to find peers where multicast is blocked: every sweep opens a
// WebSocket to the mesh port of each hinted address that is not a linked peer, greets it as
// a probe and waits for a mesh node's answer; silence, a refusal or a closed link backs the
// address off.
//
// Threads: everything (calls, timers, client callbacks, the owner's callbacks) on the loop's
// thread.
class ProbeSweep {
public:
    using Clock = std::chrono::steady_clock;
    struct Config {
        int meshPort = kMeshPort;
        std::uint32_t firstSweepMs = 2000;
        std::uint32_t sweepIntervalMs = 10000;
        // A probe nobody answers is given up and counts as a failure.
        std::uint32_t answerTimeoutMs = 30000;
        std::function<Clock::time_point()> clock;  // empty: steady_clock
    };
    struct Owner {
        std::function<bool(const std::string&)> isLocalAddress;
        // Every address of every alive peer.
        std::function<std::set<std::string>()> knownAddresses;
        // A mesh node answered at the address.
        std::function<void(const std::string& uuid, const std::string& address)> onPeerFound;
    };
    struct Backoff {
        int failures = 0;
        Clock::time_point nextAttempt{};
    };

    ProbeSweep(Owner owner, Config config);
    ~ProbeSweep();
    ProbeSweep(const ProbeSweep&) = delete;
    ProbeSweep& operator=(const ProbeSweep&) = delete;

    // Arms the sweep timer; the greeting carries the state's version and capabilities.
    void start(const std::string& uuid, const NodeState& state, uv_loop_t* loop);
    void stop();
    void setDiscoveryHints(const std::vector<std::string>& hints);
    void runProbeSweep();

    const std::vector<std::string>& hints() const { return hints_; }
    const std::map<std::string, Backoff>& backoff() const { return backoff_; }
    bool probing(const std::string& address) const { return pending_.count(address) != 0; }

private:
    struct PendingProbe;
    Clock::time_point now() const;
    void startProbe(const std::string& address);
    void onProbeMessage(const std::string& address, const std::string& text);
    void finishProbe(const std::string& address, bool confirmed);

    Owner owner_;
    Config config_;
    std::string uuid_;
    NodeState state_;
    uv_loop_t* loop_ = nullptr;
    std::shared_ptr<bool> alive_;
    std::vector<std::string> hints_;
    std::map<std::string, std::unique_ptr<PendingProbe>> pending_;
    std::vector<std::unique_ptr<PendingProbe>> retired_;
    std::map<std::string, Backoff> backoff_;
    std::map<std::string, std::string> found_;  // address: the peer last found there
    std::unique_ptr<player::net::LoopTimer> timer_;
};

}  // namespace quorvane
