/*
 * Serves controllers over WebSocket: their JSON requests become Observer calls, and the node's
 * state goes out to all of them as JSON. Requests arrive on the loop's thread and are answered
 * through a socket reference, at once or later from an observer's callback. State takes the other
 * way: broadcastState and broadcastStateUpdate build a text, and publish defers it to the loop,
 * where it is sent to the "control" topic. The mutex covers what the two sides share: the defer
 * queue, the Shared pointer and the last full state. Start must come first, as publish drops its
 * text while there is no queue.
 */
#include "engine/mesh/quorvane_control.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/foundation/net/broken_pipe.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/net/server_loop.h"
#include "engine/foundation/net/websocket.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/own_loop_thread.h"

namespace quorvane {

using nlohmann::json;
using player::net::WebSocket;

// State that callbacks hold by shared_ptr, so it outlives the control. Each start makes a new one,
// so an answer left from an earlier run finds its own alive flag false and cannot touch the new
// run's calibration.
struct QuorvaneControl::Shared {
    std::atomic<bool> alive{true};
    std::atomic<bool> calibrating{false};
};

namespace {

// Wall clock time, not steady: these values are sent to another machine, for which a steady
// clock's arbitrary start would mean nothing.
std::uint64_t nowMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Wraps an answer in the same "method" and "data" envelope that requests use.
std::string reply(const char* method, json data) {
    json out = json::object();
    out["data"] = std::move(data);
    out["method"] = method;
    return player::jsonText(out);
}

}  // namespace

// The pointer is kept twice because stopping nulls observer_; the next start restores it from
// givenObserver_.
QuorvaneControl::QuorvaneControl(Observer* observer)
    : givenObserver_(observer), observer_(observer) {}

QuorvaneControl::~QuorvaneControl() { stop(); }

// With a loop given, the server is set up right in the caller. Without one, a thread is made to
// run the loop and the same setup is carried over to it.
bool QuorvaneControl::start(int port, const std::string& uuid, uv_loop_t* loop) {
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process.
    player::net::ignoreBrokenPipes();
    if (running_) return false;
    if (loop != nullptr) return startOnLoop(port, uuid, loop);
    // A start that could not listen leaves running_ false but its thread in place; this joins it
    // before another is made.
    stop();
    ownLoop_ = std::make_unique<OwnLoopThread>();
    bool started = false;
    // run waits for the task, so capturing the local by reference holds.
    ownLoop_->run([&] { started = startOnLoop(port, uuid, ownLoop_->loop()); });
    return started;
}

bool QuorvaneControl::startOnLoop(int port, const std::string& uuid, uv_loop_t* loop) {
    if (observer_.load() == nullptr) observer_.store(givenObserver_);
    uuid_ = uuid;
    port_ = port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shared_ = std::make_shared<Shared>();
    }
    running_ = true;

    auto serverLoop = player::net::ServerLoop::attach(loop);
    server_ = std::make_unique<player::net::HttpServer>(serverLoop);
    player::net::WebSocketBehavior behavior;
    behavior.maxPayloadBytes = 65536;
    behavior.idleTimeoutMs = 120000;
    behavior.sendPingsAutomatically = true;
    behavior.maxBackpressureBytes = 1024 * 1024;
    behavior.open = [this](WebSocket& socket) { onOpen(socket); };
    behavior.message = [this](WebSocket& socket, std::string_view text) {
        onMessage(socket, std::string(text));
    };
    server_->ws(std::move(behavior));
    // The range is tested before the cast, which would turn 65536 into 0.
    if (port < 0 || port > 65535 || !server_->listen(static_cast<std::uint16_t>(port))) {
        logError("QuorvaneControl: failed to listen on port %d\n", port);
        running_ = false;
        server_.reset();
        return true;
    }
    // The queue is handed out only once the server listens, so publish has nowhere to send before
    // that.
    std::lock_guard<std::mutex> lock(mutex_);
    deferQueue_ = serverLoop->deferQueue();
    return true;
}

// Read on the own thread when there is one, because server_ belongs to the loop; with a given loop
// the caller must be on its thread. Gives 0 while nothing listens.
int QuorvaneControl::listeningPort() const {
    int port = 0;
    runOnOwnLoop(ownLoop_, [&] { port = server_ && server_->listening() ? server_->port() : 0; });
    return port;
}

// The server is closed on its loop first, and only then is the thread joined. With an own loop
// this must not be called from an Observer call made by onMessage: that runs on the very thread to
// be joined.
void QuorvaneControl::stop() {
    runOnOwnLoop(ownLoop_, [this] { stopOnLoop(); });
    ownLoop_.reset();
}

void QuorvaneControl::stopOnLoop() {
    // Makes a repeated stop do nothing.
    if (!running_.exchange(false) && !server_) return;
    // Observer, alive flag and queue go before the server does, so nothing new is deferred and
    // texts already deferred are dropped when their turn comes.
    observer_.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shared_) shared_->alive = false;
        deferQueue_.reset();
    }
    if (server_) server_->close();
    server_.reset();
}

// Gives a new controller the last full state at once, where it would otherwise wait for the next
// broadcast. It subscribes before reading lastState_, and broadcastState stores the text before
// publishing it, so a state made meanwhile may arrive twice but is not missed in between.
void QuorvaneControl::onOpen(WebSocket& socket) {
    if (!running_) return;
    socket.subscribe("control");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lastState_.empty()) socket.send(lastState_);
}

// Handles one request. Whatever is malformed in it ends in an exception that is logged below, and
// the link stays open.
void QuorvaneControl::onMessage(WebSocket& socket, const std::string& text) {
    if (!running_) return;
    // Loaded once, so the null test and the call use the same pointer even if a stop nulls the
    // member in between.
    Observer* observer = observer_.load();
    try {
        std::string parseError;
        const json root = player::jsonParseOutside(text, &parseError);
        if (root.is_discarded()) {
            // admit returning 0 means this line is to be left unsaid, which keeps a stream of bad
            // messages from filling the log.
            if (lines_.admit("parse") != 0)
                logError("QuorvaneControl: parse error: %s\n", parseError.c_str());
            return;
        }
        // Thrown only to share the handler at the end with the errors the JSON library raises; 302
        // is its id for a wrong type.
        if (!root.is_object()) throw json::type_error::create(302, "root must be an object", &root);
        if (auto it = root.find("data"); it != root.end() && it->is_string()) return;
        std::string method;
        // A method that is not a string throws here; an absent or empty one is ignored in silence.
        if (auto it = root.find("method"); it != root.end()) method = it->get<std::string>();
        if (method.empty()) return;
        static const char* const kKnown[] = {"SetSinksForSource",       "SetSinkVolume",
                                             "SetSinkEqualizerEnabled", "SetSinkEqualizerGain",
                                             "SetSinkEqualizerBands",   "CalibrationPing",
                                             "StartCalibration",        "SetLatencyCompensation"};
        // Unknown methods are dropped before "data" is required, so they cause no log line. A new
        // method needs an entry in this list as well as a branch below.
        if (std::find(std::begin(kKnown), std::end(kKnown), method) == std::end(kKnown)) return;
        const json& data = root.at("data");
        if (!data.is_object()) throw json::type_error::create(302, "data must be an object", &data);

        if (method == "SetSinksForSource") {
            const std::string source = readString(data, "source");
            const auto sinks = readStringList(data, "sinks");
            if (observer != nullptr) observer->onControlSetSinksForSource(source, sinks);
        } else if (method == "SetSinkVolume") {
            const std::string sink = readString(data, "sink");
            const int volume = readInt32(data, "volume", 50);
            // Refused instead of clamped: 101 changes nothing, while the calibration numbers
            // further down are pulled into range.
            if (volume < 0 || volume > 100) {
                if (lines_.admit("volume") != 0)
                    logError("QuorvaneControl: volume %d out of range, ignored\n", volume);
                return;
            }
            if (observer != nullptr) observer->onControlSetSinkVolume(sink, volume);
        } else if (method == "SetSinkEqualizerEnabled") {
            const std::string sink = readString(data, "sink");
            const bool enabled = readBool(data, "enabled", false);
            if (observer != nullptr) observer->onControlSetSinkEqualizerEnabled(sink, enabled);
        } else if (method == "SetSinkEqualizerGain") {
            const std::string sink = readString(data, "sink");
            const double gain = readNumber(data, "gain", 0.0);
            if (observer != nullptr) observer->onControlSetSinkEqualizerGain(sink, gain);
        } else if (method == "SetSinkEqualizerBands") {
            const std::string sink = readString(data, "sink");
            std::vector<EqualizerBand> bands;
            // Missing bands, or bands that are no array, still reach the observer, as an empty
            // list.
            if (auto it = data.find("bands"); it != data.end() && it->is_array())
                for (const auto& element : *it) bands.push_back(bandFromJson(element));
            if (observer != nullptr) observer->onControlSetSinkEqualizerBands(sink, bands);
        } else if (method == "CalibrationPing") {
            const std::uint64_t t1 = readUint64(data, "t1", 0);
            // Taken before the observer is called, so t3 - t2 is the time spent on this side: with
            // t2 = 5000 and t3 = 5300, 300 microseconds that a controller can take off its round
            // trip.
            const std::uint64_t t2 = nowMicros();
            if (observer == nullptr) return;
            // The callback may run after the socket or the control is gone, so it captures a
            // reference object and the shared state, not this or the socket.
            auto ref = socket.ref();
            auto shared = shared_;
            observer->onControlCalibrationPing(
                t1, [ref, shared, t1, t2](std::uint64_t, std::uint64_t) {
                    if (!shared->alive) return;
                    json body = json::object();
                    body["t1"] = t1;
                    body["t2"] = t2;
                    body["t3"] = nowMicros();
                    ref.send(reply("CalibrationPingResponse", std::move(body)));
                });
        } else if (method == "StartCalibration") {
            // Out of range values are moved to the nearest limit: a chirpCount of 0 becomes 1.
            const int chirps = std::clamp(readInt32(data, "chirpCount", 20), 1, kMaxChirpCount);
            const int interval =
                std::clamp(readInt32(data, "intervalMs", 500), kMinIntervalMs, kMaxIntervalMs);
            if (observer == nullptr) return;
            auto ref = socket.ref();
            auto shared = shared_;
            // Tests and claims the flag in one step. It belongs to the control, not to the link,
            // so a second controller is refused too while a calibration runs.
            if (shared->calibrating.exchange(true)) {
                if (lines_.admit("calibration") != 0)
                    logError("QuorvaneControl: calibration already running, request refused\n");
                ref.send(
                    reply("CalibrationResult", json{{"error", "calibration already running"}}));
                return;
            }
            // Guards against a callback invoked twice: the second call would clear the flag of a
            // calibration started since. The observer must call back even when it fails, as
            // nothing else in this run frees the flag.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            observer->onControlStartCalibration(
                chirps, interval, [ref, shared, answered](const std::string& result) {
                    if (answered->exchange(true)) return;  // one answer per calibration
                    // Freed before the alive test and the parsing, so the claim ends whatever
                    // becomes of the answer.
                    shared->calibrating = false;
                    if (!shared->alive) return;
                    json parsed = player::jsonParseOutside(result);
                    // The observer's result must be JSON text; anything else reaches the
                    // controller as an error object.
                    if (parsed.is_discarded()) parsed = json{{"error", "calibration failed"}};
                    ref.send(reply("CalibrationResult", std::move(parsed)));
                });
        } else if (method == "SetLatencyCompensation") {
            const int excess = readInt32(data, "excessLatencyMs", 0);
            if (observer != nullptr) observer->onControlSetLatencyCompensation(excess);
        }
    } catch (const std::exception& e) {
        // Also catches what an observer throws from its call, and logs it under the same words.
        if (lines_.admit("parse") != 0) logError("QuorvaneControl: parse error: %s\n", e.what());
    }
}

// companionPort and proxyUuid appear only when set, so a controller must read their absence as
// none.
json QuorvaneControl::nodeToJson(const std::string& uuid, const MeshPeer& peer) {
    json node = json::object();
    node["addresses"] = toJson(peer.addresses);
    node["alive"] = peer.alive;
    node["capabilities"] = toJson(peer.state.capabilities);
    if (peer.companionPort > 0) node["companionPort"] = peer.companionPort;
    node["name"] = peer.name;
    if (!peer.proxyUuid.empty()) node["proxyUuid"] = peer.proxyUuid;
    json state = json::object();
    state["equalizer"] = toJson(peer.state.equalizer);
    state["source"] = peer.state.source;
    state["volume"] = peer.state.volume;
    node["state"] = std::move(state);
    node["uuid"] = uuid;
    node["version"] = peer.state.version;
    return node;
}

// Sends every node that fits and remembers the text for controllers that open later.
void QuorvaneControl::broadcastState(const std::string& uuid,
                                     const std::map<std::string, MeshPeer>& nodes) {
    json message = json::object();
    message["message"] = "State";
    message["nodes"] = json::array();
    message["uuid"] = uuid;
    // The whole state is one message a controller's link must read: whatever the number
    // of peers it stays within kMaxMessageBytes. This node comes first, then the linked
    // peers; what does not fit is left out.
    std::size_t size = player::jsonText(message).size();
    std::size_t left = 0;
    json list = json::array();
    auto add = [&](const std::string& key, const MeshPeer& peer) {
        json node = nodeToJson(key, peer);
        // The extra byte is for the comma between nodes. With an empty message of 50 bytes and
        // nodes of 200 and 300, the count is 50 + 201 + 301 = 552 for a real 551, so it errs on
        // the high side.
        const std::size_t n = player::jsonText(node).size() + 1;
        // Only this node is passed over: a smaller one after it may still fit.
        if (size + n > kMaxMessageBytes) {
            ++left;
            return;
        }
        size += n;
        list.push_back(std::move(node));
    };
    if (auto self = nodes.find(uuid); self != nodes.end()) add(self->first, self->second);
    for (const bool alive : {true, false})
        for (const auto& [key, peer] : nodes)
            if (key != uuid && peer.alive == alive) add(key, peer);
    if (left > 0 && lines_.admit("state") != 0)
        logInfo("QuorvaneControl: State leaves out %zu of %zu nodes to stay within %zu bytes\n",
                left, nodes.size(), kMaxMessageBytes);
    message["nodes"] = std::move(list);
    std::string text = player::jsonText(message);
    {
        // Released before publish, which locks the same mutex; std::mutex cannot be locked twice
        // by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        lastState_ = text;
    }
    publish(std::move(text));
}

// Sends one changed node and leaves lastState_ as it is, so a controller that opens later starts
// from the last full State.
void QuorvaneControl::broadcastStateUpdate(const std::string& uuid, const std::string& nodeUuid,
                                           const MeshPeer& peer) {
    json message = json::object();
    message["message"] = "StateUpdate";
    message["nodes"] = json::array({nodeToJson(nodeUuid, peer)});
    message["uuid"] = uuid;
    std::string text = player::jsonText(message);
    // A peer's own state is as large as it made it: one beyond a message is not sent.
    if (text.size() > kMaxMessageBytes) return;
    publish(std::move(text));
}

// Carries a text to the loop's thread. The pointers are copied under the lock and used outside it,
// so a stop in between cannot pull them away.
void QuorvaneControl::publish(std::string text) {
    std::shared_ptr<player::net::DeferQueue> queue;
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = deferQueue_;
        shared = shared_;
    }
    if (!queue || !shared) return;
    queue->defer([this, shared, text = std::move(text)] {
        // The alive flag is read first, through the captured pointer: once it is false, this may
        // no longer exist and server_ must not be touched.
        if (shared->alive && server_) server_->publish("control", text);
    });
}

}  // namespace quorvane
