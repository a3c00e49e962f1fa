/*
 * Times how long picking between a fast remote and a slow local connection of one device takes,
 * beside a single request to the local one. Both benchmarks share one lazily built fixture, whose
 * HTTP loop runs on its own thread. Each iteration starts an asynchronous request from the
 * benchmark thread, then blocks on a fresh wait object until a callback signals it.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_uv_event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/plex/connection_race.h"
#include "tests/support/standin.h"

namespace {

constexpr int kLocalDelayMs = 20;

// One stand-in and one shared HTTP loop for the whole run.
struct Fixture {
    Fixture() {
        // The last argument, 0, keeps a path that the environment already sets.
        setenv("VORLIND_STANDIN", VORLIND_SOURCE_DIR "/tests/standin/standin.py", 0);
        vtest::Standin::Options o;
        o.modules.push_back(VORLIND_SOURCE_DIR "/tests/standin/plex_account.py");
        standin = std::make_unique<vtest::Standin>(o);
        remotePort = listen(0);
        localPort = listen(kLocalDelayMs);
        multi = std::make_unique<player::CurlUvMulti>(loop);
        http = std::make_unique<player::UvHttpEventLoop>(&loop, multi.get());
        thread = std::thread([this] { loop.run(); });
        while (!loop.isRunning()) std::this_thread::yield();
    }
    // The HTTP object is released on the loop's own thread, so the loop must still be running
    // here. It was given a raw pointer to multi, so multi goes after it. The join comes last
    // because destroying a joinable thread ends the program.
    ~Fixture() {
        player::runOnLoopAndWait(
            loop, [this] { http.reset(); }, std::chrono::milliseconds(5000));
        multi.reset();
        loop.stop();
        thread.join();
    }
    // Uses a blocking client of its own, since the shared loop does not run yet. Returns 0 when
    // the request fails or the reply object has no port.
    int listen(int delayMs) {
        platform::CurlHttpClient client;
        platform::HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(standin->controlPort()) + "/plex/listen";
        r.method = platform::HttpMethod::Post;
        r.setJsonBody(
            nlohmann::json{{"mode", "working"}, {"machineIdentifier", "M"}, {"delay_ms", delayMs}}
                .dump());
        platform::HttpResponse response;
        std::string body;
        if (!client.executeRequest(r, response, body)) return 0;
        return nlohmann::json::parse(body, nullptr, false).value("port", 0);
    }
    static std::string uri(int port) { return "http://127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<vtest::Standin> standin;
    int remotePort = 0;
    int localPort = 0;
    player::EventLoop loop;
    std::unique_ptr<player::CurlUvMulti> multi;
    std::unique_ptr<player::UvHttpEventLoop> http;
    std::thread thread;
};

// Built on the first call, which both benchmarks make before their timed loop, so the setup is not
// measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Good for one use, as done never goes back to false. A signal that comes before wait() is not
// lost, because the predicate sees the flag.
struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void signal() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

// A server whose remote connection answers at once and whose local one after 20 ms: the
// race holds the remote answer and must end with the local one.
void BM_RaceFastRemoteSlowLocal(benchmark::State& state) {
    auto& f = fixture();
    player::PlexDevice d;
    d.name = "M";
    d.clientIdentifier = "M";
    d.owned = true;
    d.connections = {{Fixture::uri(f.remotePort), false, false},
                     {Fixture::uri(f.localPort), true, false}};
    player::ConnectionRaceOptions o;
    o.timeoutMs = 10000;
    int wrong = 0;
    for (auto _ : state) {
        // The callback's copy keeps the mutex alive while signal() finishes, even if this thread
        // has already moved on.
        auto w = std::make_shared<Wait>();
        std::string winner;
        player::raceDeviceConnectionsAsync(*f.http, {d}, o,
                                           [w, &winner](player::ConnectionRaceResult r) {
                                               winner = r.uri;
                                               w->signal();
                                           });
        w->wait();
        wrong += winner != Fixture::uri(f.localPort);
    }
    if (wrong) state.SkipWithError("the race did not pick the local connection");
}
// Real time, because this thread mostly sleeps while the loop's thread works.
BENCHMARK(BM_RaceFastRemoteSlowLocal)->UseRealTime()->Unit(benchmark::kMillisecond);

// The best possible: the winning connection's own reply time, one probe on the same loop.
void BM_LocalConnectionAlone(benchmark::State& state) {
    auto& f = fixture();
    platform::HttpRequest r;
    r.url = Fixture::uri(f.localPort) + "/";
    r.timeoutMs = 3000;
    r.timeoutMode = platform::HttpTimeoutMode::Total;
    r.headers = {{"X-Plex-Token", ""}, {"Accept", "application/json"}};
    for (auto _ : state) {
        auto w = std::make_shared<Wait>();
        // Both callbacks signal, so a failed request also ends the wait.
        f.http->post(
            r, [w](const platform::HttpResponse&, const std::string&) { w->signal(); },
            [w](const std::string&, int) { w->signal(); });
        w->wait();
    }
}
BENCHMARK(BM_LocalConnectionAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
