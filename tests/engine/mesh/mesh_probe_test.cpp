#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/mesh/probe_sweep.h"
#include "engine/mesh/quorvane_mesh.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_observers.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/support/poll.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

TEST(ProbeRules, BackoffAndHints) {
    // The delay is 30 s doubled per earlier failure and capped at 600: five failures would give
    // 960, so 600 is used.
    const int expected[] = {30, 60, 120, 240, 480, 600, 600, 600};
    for (int failures = 0; failures < 8; ++failures)
        EXPECT_EQ(probeBackoffDelay(failures).count(), expected[failures]) << failures;
    auto isLocal = [](const std::string& a) { return a == "10.0.0.1"; };
    // Empty and local addresses are dropped; order and duplicates are kept.
    EXPECT_EQ(filterDiscoveryHints({"", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.2"}, isLocal),
              (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.2"}));
    const ProbeSweep::Config defaults;
    EXPECT_EQ(defaults.firstSweepMs, 2000u);
    EXPECT_EQ(defaults.sweepIntervalMs, 10000u);
    EXPECT_EQ(defaults.meshPort, 1998);
}

class Probes : public testing::Test {
protected:
    // The task must have finished when this returns, since the tests capture locals by reference
    // and read them right after.
    void onLoop(const std::function<void()>& task) { ASSERT_TRUE(fixture_.onLoop(task)); }
    uv_loop_t* uvLoop() { return fixture_.loop().uvLoop(); }

    std::unique_ptr<ProbeSweep> makeSweep(int meshPort, std::uint32_t answerTimeoutMs = 30000) {
        ProbeSweep::Owner owner;
        owner.isLocalAddress = [](const std::string& a) { return a == "10.9.9.9"; };
        owner.knownAddresses = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return known_;
        };
        owner.onPeerFound = [this](const std::string& uuid, const std::string& address) {
            std::lock_guard<std::mutex> lock(mutex_);
            found_.push_back(uuid + "@" + address);
        };
        ProbeSweep::Config config;
        config.meshPort = meshPort;
        config.firstSweepMs = 3600000;  // sweeps are run by hand
        config.answerTimeoutMs = answerTimeoutMs;
        config.clock = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return now_;
        };
        return std::make_unique<ProbeSweep>(owner, config);
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += by;
    }
    std::vector<std::string> found() {
        std::lock_guard<std::mutex> lock(mutex_);
        return found_;
    }
    // The address's back-off failures once its probe has ended.
    bool failedTimes(ProbeSweep& sweep, const std::string& address, int failures) {
        return vtest::eventually([&] {
            bool done = false;
            // backoff() and probing() are read on the loop, where the sweep changes them. Waiting
            // for the probe to end matters because the old failure count stays visible while a new
            // probe runs.
            EXPECT_TRUE(fixture_.onLoop([&] {
                auto it = sweep.backoff().find(address);
                done = !sweep.probing(address) && it != sweep.backoff().end() &&
                       it->second.failures == failures;
            }));
            return done;
        });
    }

    vtest::ServerFixture fixture_;
    std::mutex mutex_;
    std::set<std::string> known_;
    std::vector<std::string> found_;
    // Moves only through advance(), so back-off waits of minutes pass at once.
    ProbeSweep::Clock::time_point now_ = ProbeSweep::Clock::time_point{} + 1h;
};

TEST_F(Probes, RefusedProbesBackOffOnTheClock) {
    vtest::MeshLogCapture logs;
    auto sweep = makeSweep(vtest::unusedPort());
    onLoop([&] {
        sweep->start("node-a", {}, uvLoop());
        sweep->setDiscoveryHints({"", "10.9.9.9", "127.0.0.1"});
        // Both calls filter down to the same list, so the hints line is logged just once.
        sweep->setDiscoveryHints({"127.0.0.1"});
    });
    EXPECT_EQ(logs.count("QuorvaneNode: discovery hints = [127.0.0.1]\n"), 1u);
    // The first failure waits 30 s, although the recorded count is then already 1. The count stops
    // at 6, so the seventh round expects 6 again with the same 600 s wait.
    const int waits[] = {30, 60, 120, 240, 480, 600, 600};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        onLoop([&] { sweep->runProbeSweep(); });
        ASSERT_TRUE(failedTimes(*sweep, "127.0.0.1", std::min(i + 1, 6)));
        // One second early nothing is tried; on time the next probe starts.
        advance(std::chrono::seconds(waits[i] - 1));
        bool probing = true;
        onLoop([&] {
            sweep->runProbeSweep();
            probing = sweep->probing("127.0.0.1");
        });
        EXPECT_FALSE(probing);
        advance(1s);
    }
    // Dropping the hint forgets its back-off.
    onLoop([&] {
        sweep->setDiscoveryHints({});
        EXPECT_TRUE(sweep->backoff().empty());
        // Destroyed on the loop, because libuv handles may not be touched from another thread.
        sweep.reset();
    });
}

TEST_F(Probes, AnsweredProbeLinksOnceAndLinkedAddressesAreSkipped) {
    vtest::MeshLogCapture logs;
    vtest::RecordingMeshObserver meshObserver;
    QuorvaneMesh mesh(&meshObserver);
    int port = 0;
    onLoop([&] {
        // Port 0 lets the system pick a free port, which is then read back for the sweep to probe.
        mesh.start(0, "node-b", {}, uvLoop());
        port = mesh.listeningPort();
    });
    auto sweep = makeSweep(port);
    onLoop([&] {
        sweep->start("node-a", {}, uvLoop());
        sweep->setDiscoveryHints({"127.0.0.1"});
        sweep->runProbeSweep();
    });
    ASSERT_TRUE(vtest::eventually([&] { return found().size() == 1; }));
    EXPECT_EQ(found()[0], "node-b@127.0.0.1");
    EXPECT_TRUE(logs.contains("QuorvaneNode: probe at 127.0.0.1 found peer node-b\n"));
    {
        // The lock has to be released before the next onLoop(): the sweep calls knownAddresses on
        // the loop thread, which takes the same mutex, and the two threads would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        known_.insert("127.0.0.1");
    }
    bool probing = true;
    onLoop([&] {
        // An answered probe leaves no back-off, so only the known address can explain why the next
        // sweep skips it.
        EXPECT_TRUE(sweep->backoff().empty());
        sweep->runProbeSweep();
        probing = sweep->probing("127.0.0.1");
    });
    EXPECT_FALSE(probing);
    EXPECT_TRUE(mesh.getPeers().empty());  // a probe is never registered as a peer
    EXPECT_EQ(found().size(), 1u);
    onLoop([&] {
        sweep.reset();
        mesh.stop();
    });
}

TEST_F(Probes, OwnAnswerIsIgnoredAndSilenceTimesOut) {
    vtest::RecordingMeshObserver meshObserver;
    QuorvaneMesh mesh(&meshObserver);
    int port = 0;
    onLoop([&] {
        mesh.start(0, "node-a", {}, uvLoop());
        port = mesh.listeningPort();
    });
    // Our own mesh answers with our UUID: the probe keeps waiting, then gives up.
    auto sweep = makeSweep(port, 300);
    onLoop([&] {
        // The sweep uses the mesh's own name, node-a, so the answer does not count as a peer and
        // the 300 ms timeout records one failure.
        sweep->start("node-a", {}, uvLoop());
        sweep->setDiscoveryHints({"127.0.0.1"});
        sweep->runProbeSweep();
    });
    ASSERT_TRUE(failedTimes(*sweep, "127.0.0.1", 1));
    EXPECT_TRUE(found().empty());
    onLoop([&] {
        sweep.reset();
        mesh.stop();
    });
}

TEST_F(Probes, TimerSweepsAfterStartAndStopSilencesProbes) {
    vtest::RecordingMeshObserver meshObserver;
    QuorvaneMesh mesh(&meshObserver);
    int port = 0;
    onLoop([&] {
        mesh.start(0, "node-b", {}, uvLoop());
        port = mesh.listeningPort();
    });
    ProbeSweep::Owner owner;
    // Incremented on the loop thread and read by the test thread, hence atomic. It is declared
    // before the sweep so that it outlives the callback.
    std::atomic<int> found{0};
    owner.onPeerFound = [&](const std::string&, const std::string&) { ++found; };
    ProbeSweep::Config config;
    config.meshPort = port;
    config.firstSweepMs = 50;
    config.sweepIntervalMs = 50;
    ProbeSweep sweep(owner, config);
    onLoop([&] {
        sweep.start("node-a", {}, uvLoop());
        sweep.setDiscoveryHints({"127.0.0.1"});
    });
    // Nothing marks the address as known here, so repeated sweeps may find the peer more than
    // once; the check is therefore at least one.
    ASSERT_TRUE(vtest::eventually([&] { return found.load() >= 1; }));
    onLoop([&] {
        // The sweep is a local destroyed on the test thread, so it has to be stopped on the loop
        // first. Stopping also clears its hints.
        sweep.stop();
        EXPECT_TRUE(sweep.hints().empty());
        mesh.stop();
    });
}

}  // namespace
