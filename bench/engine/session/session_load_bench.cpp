#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/session/brisken_session.h"
#include "engine/state/app_state_cache.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;

namespace {

// The two temporary folders must stay declared above prefs and cache: members are built in
// declaration order, and the constructor reads the folders' paths to build the other two.
// Destruction runs the other way, so the folders go last.
struct Engine : player::SessionEngine {
    Engine() : prefs(config.path().string()), cache(cacheFolder.path().string()) {
        prefs.set("audio.masterVolume", static_cast<unsigned char>(100));
    }
    player::Preferences* preferences() override { return &prefs; }
    player::AppStateCache* appStateCache() override { return &cache; }
    std::string cacheDir() const override { return cacheFolder.path().string(); }
    // The album's server, named by its machine id (the bench has no account to resolve).
    std::shared_ptr<player::PlexMediaBrowser> browserForServer(const std::string& id) override {
        return id == kBenchMachine ? browser : nullptr;
    }
    static constexpr const char* kBenchMachine = "standin-pms-0001";
    // Set after the session is built but before the loop thread starts. Until then
    // browserForServer returns null even for the known id.
    std::shared_ptr<player::PlexMediaBrowser> browser;
    vtest::TempDir config, cacheFolder;
    player::Preferences prefs;
    player::AppStateCache cache;
};

bool post(const vtest::Standin& s, const std::string& path, const json& body) {
    // A discarded value is what the JSON library gives for text it could not parse, so a reply
    // that parses counts as success whatever it says.
    return !s.post(path, body).is_discarded();
}

// One session per run; `cached` plays the album once first so that its tracks are on disk.
void loadToFirstAudio(benchmark::State& state, bool cached) {
    player::useDecodableCodecsForDirectPlay();
    vtest::Standin standin(vtest::Standin::withModules({"plex_account.py", "plex_server.py"}));
    json tracks = json::object();
    // Gives tracks 6001 and 6002 at positions 1 and 2. Their album value must match the id that
    // playOnce loads.
    for (int i = 0; i < 2; ++i)
        tracks[std::to_string(6001 + i)] = {
            {"title", "T"}, {"album", "20000"}, {"index", i + 1}, {"codec", "flac"},
            {"freq", 440},  {"duration_s", 10}, {"bitrate", 300}};
    if (!standin.running() ||
        !post(standin, "/plex/library", {{"replace", true}, {"tracks", tracks}})) {
        state.SkipWithError("stand-in not running");
        return;
    }
    auto layer = std::make_shared<platform::audio::DeviceLayer>();
    auto driver = std::make_shared<platform::audio::VirtualDriver>();
    layer->addDriver(driver);
    platform::audio::VirtualDeviceConfig dc;
    dc.id = "d";
    dc.name = "Virtual d";
    dc.manualClock = true;
    dc.captureToMemory = true;
    auto device = driver->addDevice(dc);
    Engine engine;
    player::EventLoop loop;
    player::BriskenSession::Config c;
    c.loop = &loop;
    // The factory holds its own reference to the layer, so a backend can still be made from it
    // whenever the session asks.
    c.audioBackendFactory = [layer]() -> std::unique_ptr<platform::AudioOutputBackend> {
        return std::make_unique<platform::AudioBackend>(layer);
    };
    auto session = std::make_unique<player::BriskenSession>(&engine, c);
    player::PlexMediaBrowser::Config bc;
    bc.serverUrl = standin.url("");
    bc.token = "tok";
    bc.clientIdentifier = "cid";
    auto browser = std::make_shared<player::PlexMediaBrowser>(bc, nullptr);
    browser->setMachineIdentifier(Engine::kBenchMachine);
    engine.browser = browser;
    // The thread uses the loop by reference, so it must be joined before the loop leaves scope.
    // The wait that follows keeps the first load from being issued before the loop runs.
    std::thread loopThread([&] { loop.run(); });
    while (!loop.isRunning()) std::this_thread::yield();

    // Rescans the whole capture on each call. The absolute value lets the negative half of the
    // sine count too, and the 0.02 threshold passes over silence and very faint samples.
    const auto heard = [&] {
        for (float v : device->captured())
            if (std::fabs(v) > 0.02f) return true;
        return false;
    };
    const auto playOnce = [&] {
        // Without this, samples left from the previous play would satisfy heard() at once and the
        // load would seem to take no time.
        device->clearCapture();
        if (!session->loadAlbum("20000", false, Engine::kBenchMachine)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!heard()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            device->pump(512);
            // Leaves the processor to the other threads between pumps. It also sets the resolution
            // of the result, as each round of polling lasts at least 200 microseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        session->stop();
        return true;
    };
    // After an error here the timed loop runs no iteration, and control still reaches the
    // teardown.
    if (cached && !playOnce()) state.SkipWithError("warm-up play failed");
    for (auto _ : state) {
        if (!playOnce()) {
            state.SkipWithError("no audio");
            // Leaves the loop rather than the function, since destroying a thread that was not
            // joined would end the program.
            break;
        }
    }
    // The session goes while its loop is still running; only then is the loop stopped and its
    // thread joined.
    session.reset();
    loop.stop();
    loopThread.join();
}

void BM_LoadToFirstAudioUncached(benchmark::State& state) { loadToFirstAudio(state, false); }
void BM_LoadToFirstAudioCached(benchmark::State& state) { loadToFirstAudio(state, true); }

}  // namespace

// One iteration, because a second in the same run would find the tracks already on disk. Real time
// is reported since much of the wait is spent asleep or in other threads, which this thread's CPU
// time would leave out.
BENCHMARK(BM_LoadToFirstAudioUncached)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadToFirstAudioCached)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
