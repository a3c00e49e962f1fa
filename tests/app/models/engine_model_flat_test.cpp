#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/engine_api/flat_engine_api.h"
#include "app/models/audio_engine.h"
#include "app/models/hub_cache.h"
#include "app/seam/credential_store.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/notification_center.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"
#include "tests/app/support/glib_loop.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

// The same id is used for the listening server, the account's resource entry and the connection,
// which is how the three are matched up.
constexpr const char* kFlatMachine = "m-model";
constexpr const char* kFlatAlbum = "30000";
constexpr const char* kFlatToken = "acct-token-123";  // the one the account stand-in accepts

// Three 20 s tracks of one album.
nlohmann::json twentySecondAlbum() {
    nlohmann::json tracks = nlohmann::json::object();
    // Gives keys 7001 to 7003, titles Track 0 to Track 2, album indexes 1 to 3 and tones of 330,
    // 385 and 440 Hz. Titles count from 0 but indexes from 1.
    for (int i = 0; i < 3; ++i)
        tracks[std::to_string(7001 + i)] = {{"title", "Track " + std::to_string(i)},
                                            {"album", kFlatAlbum},
                                            {"index", i + 1},
                                            {"codec", "flac"},
                                            {"freq", 330 + 55 * i},
                                            {"duration_s", 20}};
    return {{"replace", true}, {"tracks", tracks}};
}

// The engine model over the real engine: the account and server stand-ins, folders of its
// own, the self-clocking virtual output device (the saved device choice), a GLib main loop.
class EngineModelFlat : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        // The server has to listen first: its port is only known from this answer, and the account
        // entry below is built from it.
        const nlohmann::json port = standin_.post(
            "/plex/listen",
            {{"mode", "working"}, {"machineIdentifier", kFlatMachine}, {"name", "Model Server"}});
        // Guards the port lookup below, which needs an object.
        ASSERT_TRUE(port.is_object());
        const nlohmann::json server = {
            {"name", "Model Server"},
            {"clientIdentifier", kFlatMachine},
            {"provides", "server"},
            {"accessToken", "srv-model"},
            {"owned", true},
            {"connections",
             nlohmann::json::array(
                 {{{"uri", "http://127.0.0.1:" + std::to_string(port["port"].get<int>())},
                   {"local", true},
                   {"relay", false}}})}};
        // The account lists just this one server, so the tests can take the first entry of the
        // model's list.
        ASSERT_TRUE(standin_.post("/plex/account", {{"resources", nlohmann::json::array({server})}})
                        .is_object());
        ASSERT_TRUE(standin_.post("/plex/library", twentySecondAlbum()).is_object());
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        // The folder variables above are set before the model is created, so what the engine saves
        // for this test goes to temporary folders and not to the user's own.
        const std::string origin = standin_.url("");
        ASSERT_TRUE(api_->setAccountService(origin.c_str(), origin.c_str()));
        main_ = std::make_shared<vorlind::GlibMainThread>(loop_.context());
        // Installed before the model exists, so that callbacks are routed to the test's main loop
        // from the first connection on.
        vorlind::installEngineDispatcher(*api_, main_);

        const std::string folder = (config_.path() / "Vorlind Music").string();
        defaults_ = std::make_shared<vorlind::UserDefaults>(vorlind::UserDefaults::Config{folder});
        // Has to be saved before the model is built and connected, since the selection is taken
        // from the stored settings. The virtual device also lets playback advance without sound
        // hardware.
        ASSERT_TRUE(defaults_->setString("BriskenOutputDeviceUID", "virtual:default"));
        vorlind::AudioEngine::Config c;
        c.mainThread = main_;
        c.api = api_;
        c.reaper = reaper_;
        c.defaults = defaults_;
        c.credentials = std::make_shared<vorlind::CredentialStore>(
            vorlind::CredentialStore::Config{folder, false, nullptr, nullptr});
        c.userInitiated = user_;
        c.utility = utility_;
        // The notification center and the hub cache are passed as plain pointers; the fixture owns
        // them and must keep them alive longer than the model.
        c.notifications = &center_;
        c.hubCache = &hubs_;
        c.meshName = "Model Test";
        model_ = std::make_shared<vorlind::AudioEngine>(std::move(c));
    }
    void TearDown() override {
        // The model goes first, so the waits below also cover work started by its destruction, and
        // the objects it points to still exist meanwhile.
        model_.reset();
        ASSERT_TRUE(user_->waitIdle(vtest::kWaitLimit));
        ASSERT_TRUE(utility_->waitIdle(vtest::kWaitLimit));
        // Engines are destroyed on the reaper, so waiting here keeps a dying engine from running
        // on into the next test or outliving its folders.
        ASSERT_TRUE(reaper_->waitIdle(vtest::kWaitLimit));
        ASSERT_TRUE(loop_.runUntil([] { return true; }));
    }
    // Connects to the stand-ins' account and its one server.
    void connectToServer() {
        // connect() is synchronous as far as isConnected goes: the flag is checked without running
        // the loop. Choosing the server, by contrast, completes through the loop.
        model_->connect("", kFlatToken, "");
        ASSERT_TRUE(model_->isConnected.get());
        bool done = false, ok = false;
        std::optional<vorlind::Server> server;
        model_->connectServer(kFlatMachine, [&](bool success, std::optional<vorlind::Server> s) {
            ok = success;
            server = s;
            done = true;
        });
        // done is set last in the callback, so ok and server are already filled in when the wait
        // ends.
        ASSERT_TRUE(loop_.runUntil([&] { return done; }));
        ASSERT_TRUE(ok);
        ASSERT_TRUE(server.has_value());
        EXPECT_EQ(server->name, "Model Server");
    }

    // Separate config, cache and state folders for each test, so no saved server, library or
    // setting carries over.
    vtest::TempDir config_;
    vtest::TempDir cache_;
    vtest::TempDir state_;
    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};
    vtest::GlibLoop loop_;
    std::shared_ptr<vorlind::GlibMainThread> main_;
    std::shared_ptr<vorlind::EngineApi> api_ = vorlind::makeFlatEngineApi();
    std::shared_ptr<vorlind::EngineReaper> reaper_ = std::make_shared<vorlind::EngineReaper>();
    std::shared_ptr<vorlind::UserDefaults> defaults_;
    std::shared_ptr<vorlind::WorkQueue> user_ =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::pool("model-user", 2));
    std::shared_ptr<vorlind::WorkQueue> utility_ =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::serial("model-utility"));
    vorlind::NotificationCenter center_;
    // Built from the cache folder's path, so cache_ has to be declared before it.
    vorlind::HubCache hubs_{(cache_.path() / "hubs").string()};
    // Declared last and so destroyed first, which keeps the members it uses alive even if TearDown
    // did not get as far as releasing it.
    std::shared_ptr<vorlind::AudioEngine> model_;
};

// The account's server shows in the model's list, the connection adopts its address, and
// the music sections of every server arrive as one final list.
TEST_F(EngineModelFlat, ServersAndLibrariesComeFromTheAccount) {
    connectToServer();
    // The server list arrives on its own, not as part of the connection's completion, so it needs
    // its own wait.
    ASSERT_TRUE(loop_.runUntil([&] { return !model_->allServers.empty(); }));
    EXPECT_EQ(model_->allServers[0].machineId, kFlatMachine);
    // The port is picked at run time, so only the start of the address can be compared.
    EXPECT_TRUE(model_->serverURL.rfind("http://127.0.0.1:", 0) == 0) << model_->serverURL;
    EXPECT_EQ(model_->machineId, kFlatMachine);
    std::vector<vorlind::Library> sections;
    bool done = false;
    // This may be called several times with growing lists. Each call replaces the last one, and
    // only the call marked as last ends the wait.
    model_->discoverLibrariesStreaming([&](std::vector<vorlind::Library> l, bool last) {
        sections = std::move(l);
        done = last;
    });
    ASSERT_TRUE(loop_.runUntil([&] { return done; }));
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections[0].machineId, kFlatMachine);
    // The engine saved the list: it comes back from the cache too.
    std::vector<vorlind::Library> cached;
    bool loaded = false;
    model_->loadCachedLibraries([&](std::vector<vorlind::Library> l) {
        cached = std::move(l);
        loaded = true;
    });
    ASSERT_TRUE(loop_.runUntil([&] { return loaded; }));
    // Only the sizes are compared: what discovery delivered must be what was saved.
    EXPECT_EQ(cached.size(), sections.size());
    // The virtual device chosen in the saved settings is the model's selection.
    EXPECT_EQ(model_->selectedDeviceUID.get(), "virtual:default");
    EXPECT_FALSE(model_->outputDevices.get().empty());
}

// Playing an album: the track callback reaches the model's fields, the state callback its
// transport flags, the poll the position (advancing), the tap the mixed audio.
TEST_F(EngineModelFlat, PlaybackReachesThePublishedState) {
    connectToServer();
    // Atomic because the tap may run outside the main thread; relaxed order is enough, as only the
    // running total is read.
    std::atomic<uint64_t> tapped{0};
    model_->setVisualizerTapCallback([&tapped](const float*, uint32_t count) {
        tapped.fetch_add(count, std::memory_order_relaxed);
    });
    // Loads the album straight through the engine's C interface, bypassing the model, so the
    // fields checked below can only have been filled by what the engine reports back.
    ASSERT_TRUE(brisken_load_album(model_->handle->raw(), kFlatAlbum, false, kFlatMachine));
    ASSERT_TRUE(loop_.runUntil([&] { return model_->trackTitle == "Track 0"; }));
    // The 20 seconds of the album data, in milliseconds.
    EXPECT_EQ(model_->durationMs, 20000u);
    EXPECT_EQ(model_->trackRatingKey, "7001");
    ASSERT_TRUE(model_->albumArtURL.has_value());
    // The artwork address must be built on the connected server's URL and ask for a width of 800;
    // the rest of the query is left open.
    EXPECT_EQ(model_->albumArtURL->rfind(model_->serverURL + "/photo/:/transcode?width=800", 0), 0u)
        << *model_->albumArtURL;
    ASSERT_TRUE(loop_.runUntil([&] { return model_->isPlaying && !model_->isPaused; }));
    ASSERT_TRUE(loop_.runUntil([&] { return model_->playbackState.positionMs.get() > 200; }));
    // One position above 200 could be a single jump. Requiring 200 ms more than this reading shows
    // that the position keeps advancing.
    const uint32_t first = model_->playbackState.positionMs.get();
    ASSERT_TRUE(
        loop_.runUntil([&] { return model_->playbackState.positionMs.get() > first + 200; }));
    ASSERT_TRUE(
        loop_.runUntil([&] { return model_->playbackState.upcomingTracks.get().size() == 2; }));
    // The playing track is not part of the list: three tracks, the first one playing, leave Track
    // 1 and Track 2.
    EXPECT_EQ(model_->playbackState.upcomingTracks.get()[0].title, "Track 1");
    ASSERT_TRUE(loop_.runUntil([&] { return !model_->signalPath.empty(); }));
    // The tap does not depend on the main loop, so this polls the counter instead of running the
    // loop.
    ASSERT_TRUE(vtest::eventually([&] { return tapped.load() > 0; }));

    // Pausing through the transport: the state callback says so, and pause() then holds.
    model_->pause();
    // The flag is not set by pause() itself but follows from the engine's state callback, so the
    // loop has to run until it arrives.
    ASSERT_TRUE(loop_.runUntil([&] { return model_->isPaused; }));
    // The callback holds a reference to the local counter, so it is removed before the counter
    // goes out of scope.
    model_->setVisualizerTapCallback({});
    model_->disconnect();
    EXPECT_FALSE(model_->isConnected.get());
}

}  // namespace
