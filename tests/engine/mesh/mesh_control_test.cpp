#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/mesh/quorvane_control.h"
#include "engine/mesh/websocket_client.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/engine/mesh/mesh_test_support.h"
#include "tests/support/poll.h"

using namespace quorvane;
using nlohmann::json;

namespace {

// Writes one text line per call, in arrival order, so that a test can compare a whole sequence of
// calls at once. Calls arrive on the server's thread while the test's thread polls, so both lists
// are touched only under the mutex.
class RecordingControlObserver : public QuorvaneControl::Observer {
public:
    void onControlSetSinksForSource(const std::string& source,
                                    const std::vector<std::string>& sinks) override {
        std::string line = "sinks " + source;
        for (const auto& s : sinks) line += " " + s;
        add(line);
    }
    void onControlSetSinkVolume(const std::string& sink, int volume) override {
        add("volume " + sink + " " + std::to_string(volume));
    }
    void onControlSetSinkEqualizerEnabled(const std::string& sink, bool enabled) override {
        add("eq-enabled " + sink + " " + (enabled ? "1" : "0"));
    }
    void onControlSetSinkEqualizerGain(const std::string& sink, double gain) override {
        // The JSON form of a double is short and exact, so a gain of 0 is recorded as "0.0", where
        // std::to_string would give "0.000000".
        add("eq-gain " + sink + " " + json(gain).dump());
    }
    void onControlSetSinkEqualizerBands(const std::string& sink,
                                        const std::vector<EqualizerBand>& bands) override {
        std::string line = "eq-bands " + sink;
        // Only q of each band is recorded. Two bands with q 0.7 and 2 give "eq-bands s3 0.7 2.0",
        // and an empty list leaves just "eq-bands s3".
        for (const auto& b : bands) line += " " + json(b.q).dump();
        add(line);
    }
    void onControlCalibrationPing(
        std::uint64_t t1, std::function<void(std::uint64_t, std::uint64_t)> reply) override {
        add("ping " + std::to_string(t1));
        // Answers at once, inside the call, with zeros. The ping test expects real clock times at
        // the asker, so these zeros must not be what reaches it.
        reply(0, 0);
    }
    void onControlStartCalibration(int chirpCount, int intervalMs,
                                   std::function<void(const std::string&)> reply) override {
        // The reply is kept before the line shows, so that a test that saw the line finds it.
        {
            // The inner block releases the lock before add() runs. add() takes the same mutex,
            // which is not recursive, so holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            replies_.push_back(std::move(reply));
        }
        add("calibrate " + std::to_string(chirpCount) + " " + std::to_string(intervalMs));
    }
    void onControlSetLatencyCompensation(int excessLatencyMs) override {
        add("latency " + std::to_string(excessLatencyMs));
    }

    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // still being recorded.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Hands out the oldest kept reply and forgets it, or an empty function when there is none,
    // which is why tests check the result before calling it. The reply is called by the test after
    // the lock is released, possibly long after the request came in.
    std::function<void(const std::string&)> takeReply() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (replies_.empty()) return {};
        auto reply = std::move(replies_.front());
        replies_.erase(replies_.begin());
        return reply;
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::function<void(const std::string&)>> replies_;
};

// A controller app: the mesh's own client on the test's loop, recording what it receives.
struct Controller {
    std::unique_ptr<WebSocketClient> client = std::make_unique<WebSocketClient>();
    // Guards received, which the client's callback fills while the test's thread reads it. It also
    // makes the struct impossible to copy or move, which the callbacks need, since they capture
    // this.
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};

    Controller() {
        // The callbacks are set before connect() is called, so the first open or message cannot be
        // missed.
        client->onOpen = [this] { opened = true; };
        client->onClose = [this] { closed = true; };
        client->onMessage = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(text);
        };
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // Lets a polling test count messages without copying them all each time.
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
};

// Gives each test a started server on a port of its own and the means to connect controllers to
// it. Server and controllers live on the fixture's loop, so they are started, used and destroyed
// there, while the test body stays on its own thread.
class ControlServer : public testing::Test {
protected:
    void SetUp() override {
        bool started = false;
        // Port 0 lets the system pick a free port, which is read back below, so runs do not
        // collide on a fixed number. The outer check says that the task ran, and started says
        // whether the server came up.
        ASSERT_TRUE(fixture_.onLoop([&] { started = control_->start(0, "node-a", uvLoop()); }));
        ASSERT_TRUE(started);
        ASSERT_TRUE(fixture_.onLoop([&] { port_ = control_->listeningPort(); }));
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // libuv handles belong to the loop's thread, so both sides are destroyed there and not by
        // the fixture's destructor. The controllers go first, while the server still exists.
        ASSERT_TRUE(fixture_.onLoop([&] {
            controllers_.clear();
            control_.reset();
        }));
    }
    uv_loop_t* uvLoop() { return fixture_.loop().uvLoop(); }
    // Callers read variables set by the task right after this returns, so it relies on the task
    // having finished. A failed ASSERT here ends only this helper, not the test that called it.
    void onLoop(const std::function<void()>& task) { ASSERT_TRUE(fixture_.onLoop(task)); }

    // Returns once the connection is open, so a broadcast made afterwards has a controller to go
    // to. The checks are EXPECT because ASSERT needs a function returning void. The reference
    // stays valid when more controllers are added, since the vector holds pointers.
    Controller& connectController() {
        controllers_.push_back(std::make_unique<Controller>());
        Controller& c = *controllers_.back();
        EXPECT_TRUE(fixture_.onLoop(
            [&] { c.client->connect("127.0.0.1", port_, "/any", false, uvLoop()); }));
        EXPECT_TRUE(vtest::eventually([&] { return c.opened.load(); }));
        return c;
    }
    void send(Controller& c, const std::string& text) {
        onLoop([&] { ASSERT_TRUE(c.client->send(text)); });
    }

    // Declaration order matters: members are destroyed in reverse, so the loop outlives what runs
    // on it, and the observer outlives the server that was given its address.
    vtest::ServerFixture fixture_;
    RecordingControlObserver observer_;
    std::unique_ptr<QuorvaneControl> control_ = std::make_unique<QuorvaneControl>(&observer_);
    int port_ = 0;
    std::vector<std::unique_ptr<Controller>> controllers_;
};

// The values here reappear in the exact JSON text expected by the first test, so a change to one
// needs a change to the other.
MeshPeer samplePeer() {
    MeshPeer peer;
    peer.uuid = "node-b";
    peer.name = "Kitchen";
    peer.addresses = {{"ws", "10.0.0.2"}};
    peer.alive = true;
    peer.state.version = "1.0";
    peer.state.volume = 40;
    peer.state.source = "node-a";
    peer.state.capabilities.sinkOnly = true;
    peer.companionPort = 32500;
    return peer;
}

TEST_F(ControlServer, StateOnConnectAndBroadcastsFromAnyThread) {
    // Comparing whole strings works because nlohmann::json keeps object keys sorted, so the order
    // in which fields are set does not matter.
    EXPECT_EQ(
        QuorvaneControl::nodeToJson("node-b", samplePeer()).dump(),
        R"({"addresses":[{"address":"10.0.0.2","name":"ws"}],"alive":true,"capabilities":{"sinkOnly":true},"companionPort":32500,"name":"Kitchen","state":{"equalizer":{"bands":[],"enabled":false,"gain":0.0},"source":"node-a","volume":40},"uuid":"node-b","version":"1.0"})");
    // A peer with nothing but a proxyUuid shows the defaults: alive, volume 50, null capabilities
    // and no companionPort key. The uuid "x" comes from the argument, since the peer's own is not
    // set.
    MeshPeer bare;
    bare.proxyUuid = "proxy";
    EXPECT_EQ(
        QuorvaneControl::nodeToJson("x", bare).dump(),
        R"({"addresses":[],"alive":true,"capabilities":null,"name":"","proxyUuid":"proxy","state":{"equalizer":{"bands":[],"enabled":false,"gain":0.0},"source":"","volume":50},"uuid":"x","version":""})");

    Controller& early = connectController();
    // Broadcasts come from the test thread, not the loop.
    control_->broadcastState("node-a", {{"node-b", samplePeer()}});
    // No State had been broadcast when this controller connected, so its first message is this
    // one.
    ASSERT_TRUE(vtest::eventually([&] { return early.size() == 1; }));
    const json state = json::parse(early.messages()[0]);
    EXPECT_EQ(state["message"], "State");
    EXPECT_EQ(state["uuid"], "node-a");
    ASSERT_EQ(state["nodes"].size(), 1u);
    EXPECT_EQ(state["nodes"][0]["name"], "Kitchen");

    control_->broadcastStateUpdate("node-a", "node-b", samplePeer());
    ASSERT_TRUE(vtest::eventually([&] { return early.size() == 2; }));
    EXPECT_EQ(json::parse(early.messages()[1])["message"], "StateUpdate");

    // A later controller starts from the last full State, not from the update.
    Controller& late = connectController();
    ASSERT_TRUE(vtest::eventually([&] { return late.size() == 1; }));
    EXPECT_EQ(late.messages()[0], early.messages()[0]);
}

// However many nodes there are, the State a controller gets fits its link's frame limit:
// this node first, then the linked peers, as many as fit.
TEST_F(ControlServer, AStateOfManyNodesStaysWithinAFrame) {
    std::map<std::string, MeshPeer> nodes;
    MeshPeer self = samplePeer();
    self.uuid = "node-a";
    nodes["node-a"] = self;
    // Even numbers are alive, so 300 of the 600 peers are linked. The long names push the full
    // list past the frame limit.
    for (int i = 0; i < 600; ++i) {
        MeshPeer peer = samplePeer();
        peer.uuid = "node-" + std::to_string(1000 + i);
        peer.name = std::string(100, 'n');
        peer.alive = i % 2 == 0;
        nodes[peer.uuid] = peer;
    }
    Controller& c = connectController();
    control_->broadcastState("node-a", nodes);
    ASSERT_TRUE(vtest::eventually([&] { return c.size() == 1; }));
    const std::string text = c.messages()[0];
    EXPECT_LE(text.size(), QuorvaneControl::kMaxMessageBytes);
    const json state = json::parse(text);
    // Some of the 601 nodes must be left out, but the limit must still leave room for a useful
    // number.
    ASSERT_GT(state["nodes"].size(), 100u);
    EXPECT_LT(state["nodes"].size(), nodes.size());
    // The map sorts "node-1000" before "node-a", so this node is first only if the server puts it
    // there. Likewise "node-1001" is second in the map and not alive, so cutting the map's order
    // at the limit would fail the alive check below.
    EXPECT_EQ(state["nodes"][0]["uuid"], "node-a");
    for (const auto& node : state["nodes"]) EXPECT_TRUE(node["alive"].get<bool>());
}

TEST_F(ControlServer, CommandsDefaultsAndRefusals) {
    vtest::MeshLogCapture logs;
    Controller& c = connectController();
    // Each command either leaves a line in the list expected below or must leave none. Volumes 101
    // and -1 are refused and not clamped, while 30.7 is cut to 30. Sinks that are not strings are
    // skipped, so ["b",1,"c",null] gives "b c", and a missing list gives no sinks. Calibration
    // numbers are clamped: 100000 chirps become 100, and an interval of 1 ms becomes 100.
    const char* commands[] = {
        R"({"method":"SetSinkVolume","data":{"sink":"s1"}})",
        R"({"method":"SetSinkVolume","data":{"sink":"s1","volume":"10"}})",
        R"({"method":"SetSinkVolume","data":{"sink":"s1","volume":101}})",
        R"({"method":"SetSinkVolume","data":{"sink":"s1","volume":-1}})",
        R"({"method":"SetSinkVolume","data":{"sink":"s1","volume":30.7}})",
        R"({"method":"SetSinkVolume"})",
        R"({"method":"SetSinkVolume","data":"volume"})",
        R"({"method":"SetSinkVolume","data":[1]})",
        R"({"method":"SetSinksForSource","data":{"source":"a","sinks":["b",1,"c",null]}})",
        R"({"method":"SetSinksForSource","data":{"source":"a"}})",
        R"({"method":"SetSinkEqualizerEnabled","data":{"sink":"s2","enabled":true}})",
        R"({"method":"SetSinkEqualizerEnabled","data":{"sink":"s2","enabled":1}})",
        R"({"method":"SetSinkEqualizerGain","data":{"sink":"s2"}})",
        R"({"method":"SetSinkEqualizerBands","data":{"sink":"s3","bands":[{},{"q":2}]}})",
        R"({"method":"SetSinkEqualizerBands","data":{"sink":"s3","bands":[1]}})",
        R"({"method":"SetSinkEqualizerBands","data":{"sink":"s3","bands":{}}})",
        R"({"method":"setsinkvolume","data":{}})",
        R"({"method":"","data":{}})",
        R"({"data":{}})",
        R"({"method":7,"data":{}})",
        R"(not json)",
        R"([1,2])",
        R"({"method":"SetLatencyCompensation","data":{"excessLatencyMs":1e40}})",
        R"({"method":"SetLatencyCompensation","data":{}})",
        R"({"method":"StartCalibration","data":{"chirpCount":100000,"intervalMs":1}})",
        R"({"method":"SetLatencyCompensation","data":{"excessLatencyMs":35}})",
    };
    for (const char* command : commands) send(c, command);
    onLoop([&] {
        const std::uint8_t binary[] = {'{', '}'};
        // 0x82 opens a final binary frame in the WebSocket protocol, whereas the commands above go
        // out as text.
        c.client->sendFrame(0x82, binary, sizeof binary);
    });
    // The command giving "latency 35" is the last in the table and arrives in order on the same
    // connection, so once its line shows, the earlier ones have been handled and the whole list
    // can be compared.
    ASSERT_TRUE(vtest::eventually([&] { return observer_.has("latency 35"); }));
    EXPECT_EQ(
        observer_.lines(),
        (std::vector<std::string>{"volume s1 50", "volume s1 30", "sinks a b c", "sinks a",
                                  "eq-enabled s2 1", "eq-gain s2 0.0", "eq-bands s3 0.7 2.0",
                                  "eq-bands s3", "latency 0", "calibrate 100 100", "latency 35"}));
    // Ill-typed and ill-formed commands are logged, once a minute each kind (a controller
    // can send them at will); the others are dropped silently.
    EXPECT_EQ(logs.count("QuorvaneControl: parse error: "), 1u);
    EXPECT_EQ(logs.count("QuorvaneControl: volume "), 1u);
    EXPECT_FALSE(c.closed.load());
}

TEST_F(ControlServer, CalibrationPingAnswersTheAskerInMicroseconds) {
    Controller& asker = connectController();
    Controller& other = connectController();
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // This t1 is 2^64 - 1, the largest unsigned 64-bit value. It would be rounded if it passed
    // through a double and would turn negative as a signed integer, so getting it back unchanged
    // shows that it stays unsigned throughout.
    send(asker, R"({"method":"CalibrationPing","data":{"t1":18446744073709551615}})");
    ASSERT_TRUE(vtest::eventually([&] { return asker.size() == 1; }));
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const json reply = json::parse(asker.messages()[0]);
    EXPECT_EQ(reply["method"], "CalibrationPingResponse");
    EXPECT_EQ(reply["data"]["t1"].get<std::uint64_t>(), 18446744073709551615ull);
    const auto t2 = reply["data"]["t2"].get<std::uint64_t>();
    const auto t3 = reply["data"]["t3"].get<std::uint64_t>();
    // The clock was read before the ping was sent and again after the reply came, so on one
    // machine the order must be before <= t2 <= t3 <= after. The observer's zeros would fail the
    // first check.
    EXPECT_GE(t2, static_cast<std::uint64_t>(before));
    EXPECT_LE(t2, t3);
    EXPECT_LE(t3, static_cast<std::uint64_t>(after));
    // The other controller's next message is the broadcast, so the reply never reached it.
    control_->broadcastState("node-a", {});
    ASSERT_TRUE(vtest::eventually([&] { return other.size() == 1 && asker.size() == 2; }));
    EXPECT_EQ(json::parse(other.messages()[0])["message"], "State");
}

TEST_F(ControlServer, OneCalibrationAtATime) {
    Controller& asker = connectController();
    Controller& other = connectController();
    send(asker, R"({"method":"StartCalibration","data":{}})");
    // With empty data the defaults apply: 20 chirps, 500 ms apart.
    ASSERT_TRUE(vtest::eventually([&] { return observer_.has("calibrate 20 500"); }));
    send(other, R"({"method":"StartCalibration","data":{"chirpCount":5}})");
    ASSERT_TRUE(vtest::eventually([&] { return other.size() == 1; }));
    EXPECT_EQ(other.messages()[0],
              R"({"data":{"error":"calibration already running"},"method":"CalibrationResult"})");
    // The refused request never reached the observer, which still has only the asker's line.
    EXPECT_EQ(observer_.lines().size(), 1u);

    // The result comes from another thread (the session's calibration thread), to the asker.
    auto reply = observer_.takeReply();
    ASSERT_TRUE(reply);
    // The text is parsed and placed as an object under "data", not as a quoted string.
    reply(R"({"latencyMs":12.5,"ok":true})");
    reply(R"({"again":true})");  // a second answer is dropped
    ASSERT_TRUE(vtest::eventually([&] { return asker.size() == 1; }));
    EXPECT_EQ(asker.messages()[0],
              R"({"data":{"latencyMs":12.5,"ok":true},"method":"CalibrationResult"})");

    // Once answered another may start; a result that is not JSON is reported as a failure.
    send(other, R"({"method":"StartCalibration","data":{"chirpCount":0,"intervalMs":999999}})");
    ASSERT_TRUE(vtest::eventually([&] { return observer_.has("calibrate 1 5000"); }));
    reply = observer_.takeReply();
    ASSERT_TRUE(reply);
    reply("not json");
    ASSERT_TRUE(vtest::eventually([&] { return other.size() == 2; }));
    EXPECT_EQ(other.messages()[1],
              R"({"data":{"error":"calibration failed"},"method":"CalibrationResult"})");

    // An asker that left gets nothing, and the next calibration is not blocked.
    send(other, R"({"method":"StartCalibration","data":{"chirpCount":3}})");
    ASSERT_TRUE(vtest::eventually([&] { return observer_.has("calibrate 3 500"); }));
    // The asker is closed before its answer is given, so the result has nowhere to go, yet it must
    // still end the running calibration.
    onLoop([&] { other.client->close(); });
    reply = observer_.takeReply();
    ASSERT_TRUE(reply);
    reply("{}");
    send(asker, R"({"method":"StartCalibration","data":{"chirpCount":4}})");
    ASSERT_TRUE(vtest::eventually([&] { return observer_.has("calibrate 4 500"); }));
    // Still only its own first result: the one meant for the closed controller was not passed to
    // this one.
    EXPECT_EQ(asker.size(), 1u);
}

TEST_F(ControlServer, StopDisconnectsAndDropsQueuedWork) {
    vtest::MeshLogCapture logs;
    Controller& c = connectController();
    send(c, R"({"method":"StartCalibration","data":{}})");
    ASSERT_TRUE(vtest::eventually([&] { return observer_.has("calibrate 20 500"); }));
    bool second = true;
    // The three calls share one loop task, so the work queued by the broadcast cannot run before
    // stop(). The second start() must refuse because the server is already running.
    onLoop([&] {
        second = control_->start(0, "node-a", uvLoop());
        control_->broadcastState("node-a", {});  // queued, then stopped before it runs
        control_->stop();
    });
    EXPECT_FALSE(second);
    ASSERT_TRUE(vtest::eventually([&] { return c.closed.load(); }));
    auto reply = observer_.takeReply();
    ASSERT_TRUE(reply);
    reply("{}");  // after stop: dropped
    // An empty task gives the loop another turn, so that a message wrongly sent by the late reply
    // has a chance to show before the count is checked.
    onLoop([] {});
    EXPECT_EQ(c.size(), 0u);

    // A port in use is logged and leaves the server stopped.
    QuorvaneControl blocker(&observer_);
    bool started = false;
    onLoop([&] {
        started = control_->start(0, "node-a", uvLoop());
        // control_ has just been started again after its stop, and the blocker asks for the very
        // port it got, so listening must fail.
        blocker.start(control_->listeningPort(), "node-b", uvLoop());
    });
    EXPECT_TRUE(started);
    EXPECT_FALSE(blocker.isRunning());
    EXPECT_TRUE(logs.contains("QuorvaneControl: failed to listen on port "));
    // Stopped on the loop's thread, since the local blocker is destroyed on the test's thread when
    // the body ends.
    onLoop([&] { blocker.stop(); });
}

}  // namespace

namespace {

// Without a loop the server runs on a thread of its own; the test's thread starts, feeds and
// stops it, and a controller on a thread of its own talks to it.
TEST(ControlServerOwnThread, StateCommandsAndStop) {
    // Declared before the server, so it is destroyed after it and the pointer held by the server
    // stays valid.
    RecordingControlObserver observer;
    QuorvaneControl control(&observer);
    ASSERT_TRUE(control.start(0, "node-a", nullptr));
    EXPECT_FALSE(control.start(0, "node-a", nullptr)) << "already running";
    const int port = control.listeningPort();
    ASSERT_GT(port, 0);
    MeshPeer self;
    self.name = "Den";
    // No controller is connected yet: the server has to keep this State and send it to the one
    // that joins next.
    control.broadcastState("node-a", {{"node-a", self}});

    Controller controller;
    ASSERT_TRUE(controller.client->connect("127.0.0.1", port, "/", false, nullptr));
    ASSERT_TRUE(vtest::eventually([&] {
        // Searches the messages received so far for the State with this name, without relying on
        // its position. The text match counts on the JSON having no space after the colon.
        for (const auto& text : controller.messages())
            if (text.find("\"message\":\"State\"") != std::string::npos &&
                text.find("\"Den\"") != std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(
        controller.client->send(R"({"method":"SetSinkVolume","data":{"sink":"s1","volume":40}})"));
    ASSERT_TRUE(vtest::eventually([&] { return observer.has("volume s1 40"); }));

    control.stop();
    EXPECT_FALSE(control.isRunning());
    ASSERT_TRUE(vtest::eventually([&] { return controller.closed.load(); }));
    // And again, on a fresh thread.
    ASSERT_TRUE(control.start(0, "node-a", nullptr));
    EXPECT_GT(control.listeningPort(), 0);
    control.stop();
}

}  // namespace
