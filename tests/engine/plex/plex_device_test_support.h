#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"

namespace vtest {

// The stand-in with the Plex account module: account service, extra server ports.
class PlexAccountStandin {
public:
    PlexAccountStandin();

    bool running() const { return standin_.running(); }
    Standin& standin() { return standin_; }
    // "http://127.0.0.1:<port>" of the main service port.
    std::string base() const { return standin_.url(""); }
    static std::string portUri(int port) { return "http://127.0.0.1:" + std::to_string(port); }

    // A control call of the module ("/plex/..."); the reply, or a discarded value.
    nlohmann::json control(const char* method, const std::string& path,
                           const nlohmann::json& body = {});
    bool account(const nlohmann::json& settings);
    // One more port: "working" (answers as `machineId` after `delayMs`), "silent" or "refused".
    // With a gate, replies wait until the test opens it (Standin::openGate).
    int listen(const std::string& mode, const std::string& machineId = "", int delayMs = 0,
               const std::string& gate = "");
    // True once a request on `port` has been answered completely.
    bool answeredOn(int port);
    // Requests so far whose path is `path` (every port).
    int count(const std::string& path);
    int countOnPort(int port);

private:
    Standin standin_;
};

// The engine's shared HTTP loop: a UvHttpEventLoop on an EventLoop that runs on its own thread.
class SharedHttpLoop {
public:
    SharedHttpLoop();
    ~SharedHttpLoop();
    player::UvHttpEventLoop& http() { return *http_; }
    player::EventLoop& loop() { return loop_; }
    // Runs `fn` on the loop thread and waits for it.
    void runOnLoop(const std::function<void()>& fn);

private:
    player::EventLoop loop_;
    std::unique_ptr<player::CurlUvMulti> multi_;
    std::unique_ptr<player::UvHttpEventLoop> http_;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace vtest
