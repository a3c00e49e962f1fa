#include "tests/engine/plex/plex_device_test_support.h"

#include <cstdlib>
#include <thread>

#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/run_on_loop.h"

namespace vtest {

namespace {

Standin::Options plexOptions() { return Standin::withModules({"plex_account.py"}); }

}  // namespace

PlexAccountStandin::PlexAccountStandin() : standin_(plexOptions()) {}

nlohmann::json PlexAccountStandin::control(const char* method, const std::string& path,
                                           const nlohmann::json& body) {
    platform::CurlHttpClient client;
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(standin_.controlPort()) + path;
    request.method =
        std::string(method) == "POST" ? platform::HttpMethod::Post : platform::HttpMethod::Get;
    // The default body is a null json, which would dump as the text null, so a POST without
    // settings sends an empty object.
    if (request.method == platform::HttpMethod::Post)
        request.setJsonBody(body.is_null() ? "{}" : body.dump());
    request.timeoutMs = 10000;
    request.timeoutMode = platform::HttpTimeoutMode::Total;
    platform::HttpResponse response;
    std::string reply;
    // A failed transfer and an unparsable reply both end as a discarded value; parsing runs with
    // exceptions off, so callers need only test is_object().
    if (!client.executeRequest(request, response, reply)) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(reply, nullptr, false);
}

bool PlexAccountStandin::account(const nlohmann::json& settings) {
    return control("POST", "/plex/account", settings).is_object();
}

int PlexAccountStandin::listen(const std::string& mode, const std::string& machineId, int delayMs,
                               const std::string& gate) {
    auto reply = control("POST", "/plex/listen",
                         {{"mode", mode},
                          {"machineIdentifier", machineId},
                          {"delay_ms", delayMs},
                          {"name", machineId},
                          {"gate", gate}});
    // Port 0 means failure: either the reply was no object or it named no port.
    return reply.is_object() ? reply.value("port", 0) : 0;
}

int PlexAccountStandin::count(const std::string& path) {
    int n = 0;
    for (const auto& e : standin_.requestLog()) n += e.value("path", "") == path ? 1 : 0;
    return n;
}

bool PlexAccountStandin::answeredOn(int port) {
    for (const auto& e : standin_.requestLog()) {
        if (e.value("port", 0) == port && e.value("done", false)) return true;
    }
    return false;
}

int PlexAccountStandin::countOnPort(int port) {
    int n = 0;
    for (const auto& e : standin_.requestLog()) n += e.value("port", 0) == port ? 1 : 0;
    return n;
}

SharedHttpLoop::SharedHttpLoop() {
    multi_ = std::make_unique<player::CurlUvMulti>(loop_);
    http_ = std::make_unique<player::UvHttpEventLoop>(&loop_, multi_.get());
    // The thread starts once both objects bound to the loop exist; the constructor then spins
    // until the loop reports that it runs.
    thread_ = std::make_unique<std::thread>([this] { loop_.run(); });
    while (!loop_.isRunning()) std::this_thread::yield();
}

SharedHttpLoop::~SharedHttpLoop() {
    // http_ was given multi_'s raw pointer, so it goes first, and on the loop thread, which needs
    // the loop still running.
    player::runOnLoopAndWait(
        loop_, [this] { http_.reset(); }, std::chrono::milliseconds(5000));
    multi_.reset();
    loop_.stop();
    // Destroying a std::thread that is still joinable ends the program, so the join has to follow
    // the stop.
    thread_->join();
}

void SharedHttpLoop::runOnLoop(const std::function<void()>& fn) {
    player::runOnLoopAndWait(loop_, fn, std::chrono::milliseconds(30000));
}

}  // namespace vtest
