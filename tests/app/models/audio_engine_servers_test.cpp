/*
 * Runs the engine model's server, library, lookup, pause and sign-out operations against a
 * scripted fake engine. A test usually scripts the fake through rig.connect(), calls the model,
 * then calls rig.settle() so queued work and completions run before anything is checked. Results
 * are read from three places: the values handed to callbacks, the model's own fields, and the
 * calls and log lines the fake recorded. Callbacks write into locals by reference, so settling
 * also has to happen while those locals are in scope.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/app/models/model_rig.h"

namespace {

using modeltest::ModelRig;
using ServersScript = vtest::FakeEngineApi::Script;
using Entry = vtest::FakeEngineApi::LibraryEntry;

// Without an engine every operation takes its neutral path at once, on the calling thread.
TEST(ServersAndLibraries, WithoutAnEngineEverythingAnswersAtOnce) {
    ModelRig rig;
    auto model = rig.make();
    // Each flag starts at the opposite of its expected value, so a callback that never runs fails
    // the test instead of passing by default.
    bool servers = false, connected = true, libraries = false, cached = false;
    model->refreshServers([&](std::vector<vorlind::Server> list) { servers = list.empty(); });
    // The flag ends up false only if the completion reports failure and also carries no server.
    model->connectServer(
        "m1", [&](bool ok, std::optional<vorlind::Server> s) { connected = ok || s.has_value(); });
    model->discoverLibrariesStreaming(
        [&](std::vector<vorlind::Library> list, bool done) { libraries = list.empty() && done; });
    model->loadCachedLibraries([&](std::vector<vorlind::Library> list) { cached = list.empty(); });
    // There is no settle() before these checks: the callbacks must already have run inside the
    // calls above.
    EXPECT_TRUE(servers);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(libraries);
    EXPECT_TRUE(cached);
    // The generation advances even though no engine took the request: one discovery call, so 1.
    EXPECT_EQ(model->discoveryGeneration, 1);
    EXPECT_EQ(model->serverURLFor(""), "");
    EXPECT_EQ(model->authTokenFor("m1"), "");
    // Without an engine the request is logged, but the selection is not published, so the key
    // stays empty.
    model->selectLibrary("5");
    EXPECT_EQ(model->selectedSectionKey.get(), "");
    model->pause();
    model->clearForSignOut();
    EXPECT_TRUE(rig.logged("1 selectLibrary: 5"));
    EXPECT_TRUE(rig.logged("1 pause() called, isPlaying=false, isPaused=false"));
    // None of the calls above may create an engine as a side effect.
    EXPECT_EQ(rig.api->createdCount(), 0);
}

// Three servers, one a service source: all three published and handed on, one service.
TEST(ServersAndLibraries, TheServerListSeparatesServiceSources) {
    ModelRig rig;
    rig.connect([](ServersScript& s) {
        // Only Tidal has true in its fifth field, and it is the one entry expected in
        // serviceServers; allServers keeps all three.
        s.servers = {{"Alpha", "a", "Me", true, false, true},
                     {"Tidal", "t", "Cloud", false, true, false},
                     {"Beta", "b", "Friend", false, false, false}};
    });
    EXPECT_EQ(rig.model->allServers.size(), 3u);
    // This has to be an ASSERT, because the next line indexes the first element.
    ASSERT_EQ(rig.model->serviceServers.size(), 1u);
    EXPECT_EQ(rig.model->serviceServers[0].name, "Tidal");
    // Both lines are already logged before the test asks for a refresh itself, so connecting alone
    // fetches the list and reports it.
    EXPECT_TRUE(rig.logged("1 fetchServers: 3 total, 1 service (Tidal)"));
    EXPECT_TRUE(rig.logged("1 refreshServers: 3 total, 1 service (Tidal)"));
    std::vector<vorlind::Server> handed;
    rig.model->refreshServers([&](std::vector<vorlind::Server> list) { handed = list; });
    rig.settle();
    EXPECT_EQ(handed.size(), 3u);
    // Every array the fake handed out must have been released again once the lists are delivered.
    EXPECT_EQ(vtest::FakeEngineApi::liveArrays(), 0);
}

// A connection names the server found, adopts the engine's URL, token and machine id, and
// forgets the album quality texts of the previous server.
TEST(ServersAndLibraries, ConnectingAdoptsTheEnginesServer) {
    ModelRig rig;
    BriskenEngine* h = rig.connect([](ServersScript& s) {
        s.servers = {{"Alpha", "a", "Me", true, false, true}};
        s.serverUrl = "http://a:32400";
        s.authToken = "ta";
    });
    // Seeds one stored text and one open lookup, for different albums, so that the connection has
    // to drop both kinds of entry.
    rig.quality.store("album", "FLAC 24/96");
    // The lookup is held here so that its cancelled state can still be read after the connection
    // has emptied the cache.
    auto lookup = rig.quality.beginLookup("other");
    std::optional<vorlind::Server> got;
    bool ok = false;
    rig.model->connectServer("a", [&](bool success, std::optional<vorlind::Server> s) {
        ok = success;
        got = s;
    });
    rig.settle();
    EXPECT_TRUE(ok);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, "Alpha");
    // The URL and token are the scripted engine values, while the machine id is the one passed to
    // connectServer.
    EXPECT_EQ(rig.model->serverURL, "http://a:32400");
    EXPECT_EQ(rig.model->authToken, "ta");
    EXPECT_EQ(rig.model->machineId, "a");
    EXPECT_EQ(rig.quality.size(), 0u);
    EXPECT_TRUE(lookup->cancelled());
    EXPECT_EQ(rig.model->connectedServer.get(), std::nullopt);  // the settings screen sets it
    EXPECT_TRUE(rig.logged("1 connectServer: a"));

    // A connection that succeeds for a server the list does not hold completes with none;
    // one that fails leaves the model's server as it was.
    rig.model->connectServer("zz", [&](bool success, std::optional<vorlind::Server> s) {
        ok = success;
        got = s;
    });
    rig.settle();
    // Success and the server are separate answers: "zz" connects, yet there is no list entry to
    // return, so ok is true and got is empty.
    EXPECT_TRUE(ok);
    EXPECT_FALSE(got.has_value());
    // Changes the script of the engine that is already connected. Since ok is still true from the
    // call before, reading false afterwards proves that this completion ran.
    rig.api->with(h, [](ServersScript& s) { s.connectServerSucceeds = false; });
    rig.model->connectServer("a", [&](bool success, std::optional<vorlind::Server> s) {
        ok = success;
        got = s;
    });
    rig.settle();
    EXPECT_FALSE(ok);
}

// Sections arrive as whole sorted lists; a newer discovery silences every later update of
// an older one, its final one too.
TEST(ServersAndLibraries, ANewerDiscoverySilencesTheOlderOne) {
    ModelRig rig;
    // With discovery held, answers come only when the test fires them, which lets two discoveries
    // overlap in a fixed order.
    BriskenEngine* h = rig.connect([](ServersScript& s) { s.holdDiscovery = true; });
    // Each update is kept as its list size and its done flag, so {1, false} is a partial list of
    // one section.
    std::vector<std::pair<size_t, bool>> first, second;
    rig.model->discoverLibrariesStreaming([&](std::vector<vorlind::Library> l, bool done) {
        first.push_back({l.size(), done});
    });
    rig.settle();
    const std::vector<Entry> one = {{"beta", "b", "1", "Music", "Me", true, false}};
    ASSERT_TRUE(rig.api->fireDiscovery(h, one, false));
    rig.settle();
    EXPECT_EQ(first, (std::vector<std::pair<size_t, bool>>{{1, false}}));

    std::vector<vorlind::Library> latest;
    rig.model->discoverLibrariesStreaming([&](std::vector<vorlind::Library> l, bool done) {
        second.push_back({l.size(), done});
        latest = l;
    });
    rig.settle();
    // The older discovery's last answer still comes, and is dropped.
    ASSERT_TRUE(rig.api->fireDiscovery(h, one, true));
    rig.settle();
    // Entries owned by "Me", with true in the sixth field, come first and in name order: Alpha,
    // beta. The others follow as Ann, Zed. The input is deliberately in neither order.
    const std::vector<Entry> all = {{"beta", "b", "1", "Music", "Me", true, false},
                                    {"Zed", "z", "2", "Jazz", "Zoe", false, false},
                                    {"Alpha", "a", "3", "Rock", "Me", true, false},
                                    {"Ann", "n", "4", "Pop", "Ada", false, false}};
    // The older discovery ended with its last answer, so this one goes to the newer discovery.
    ASSERT_TRUE(rig.api->fireDiscovery(h, all, true));
    rig.settle();
    // Still the single pair from before: neither the older discovery's final answer nor the newer
    // list reached the first callback.
    EXPECT_EQ(first, (std::vector<std::pair<size_t, bool>>{{1, false}}));
    EXPECT_EQ(second, (std::vector<std::pair<size_t, bool>>{{4, true}}));
    std::vector<std::string> order;
    for (const auto& l : latest) order.push_back(l.serverName);
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "Ann", "Zed"}));
}

// The cache is scripted with the shared section "9" ahead of the owned section "1"; the owned one
// must come out first, as in a live discovery.
TEST(ServersAndLibraries, CachedLibrariesArriveSortedAndTheChoiceIsPublishedFirst) {
    ModelRig rig;
    BriskenEngine* h = rig.connect([](ServersScript& s) {
        s.libraryCache = {{"S", "s", "9", "Shared", "Zoe", false, false},
                          {"O", "o", "1", "Mine", "Me", true, false}};
    });
    std::vector<vorlind::Library> cached;
    rig.model->loadCachedLibraries([&](std::vector<vorlind::Library> l) { cached = l; });
    rig.settle();
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0].sectionKey, "1");
    EXPECT_EQ(vtest::FakeEngineApi::liveArrays(), 0);

    // The key is checked before settle(), so it must be published within the call. The engine's
    // own call is only counted after settling, and must have happened exactly once.
    rig.model->selectLibrary("9");
    EXPECT_EQ(rig.model->selectedSectionKey.get(), "9");
    rig.settle();
    EXPECT_EQ(rig.count("selectLibrary 9"), 1);
    (void)h;
}

// The per-server lookups: the id, else the current server, else the model's URL (a token
// never falls back to the model's).
TEST(ServersAndLibraries, PerServerLookupsFallBackInOrder) {
    ModelRig rig;
    rig.connect([](ServersScript& s) {
        s.serverUrlFor = {{"m2", "http://m2"}, {"m1", "http://m1"}};
        s.authTokenFor = {{"m2", "t2"}, {"m1", "t1"}};
    });
    // Gives the model a token of its own, so that an empty answer below shows it was passed over,
    // not merely missing.
    rig.model->authToken = "model-token";
    EXPECT_EQ(rig.model->serverURLFor("m2"), "http://m2");
    EXPECT_EQ(rig.model->authTokenFor("m2"), "t2");
    // With no id given and no current machine id that the script knows, the URL falls back to the
    // model's own, but the token stays empty.
    EXPECT_EQ(rig.model->serverURLFor(""), "http://srv:32400");
    EXPECT_EQ(rig.model->authTokenFor(""), "");
    // Once a current server is set, an empty id resolves to it, so both answers switch to the m1
    // entries.
    rig.model->machineId = "m1";
    EXPECT_EQ(rig.model->serverURLFor(""), "http://m1");
    EXPECT_EQ(rig.model->authTokenFor(""), "t1");
    // The fallback is for an empty id only; an id that is given but not known yields an empty URL.
    EXPECT_EQ(rig.model->serverURLFor("unknown"), "");
}

// pause() toggles only while playing and not paused.
TEST(ServersAndLibraries, PauseOnlyPausesWhatPlays) {
    struct Case {
        bool playing, paused;
        int toggles;
    };
    // The expected toggles are 1 while playing, 0 when already paused and 0 when nothing plays. A
    // toggle sent in the second case would resume playback.
    for (const Case c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
        // Each case gets a new rig, so the playPause count starts from zero.
        ModelRig rig;
        BriskenEngine* h = rig.connect();
        // pause() decides from the state the engine last reported, so that state has to be
        // delivered first.
        rig.api->fireState(h, c.playing, c.paused);
        rig.model->pause();
        EXPECT_EQ(rig.count("playPause"), c.toggles);
    }
}

// Sign-out clears the engine's account data and the hub folder, and detaches; a second
// call does nothing.
TEST(ServersAndLibraries, SignOutClearsOnce) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    // One file lies directly in the folder and one in a subfolder, so clearing must be recursive
    // to leave it empty.
    const auto hubs = rig.dir.path() / "hubs";
    std::filesystem::create_directories(hubs / "sub");
    std::ofstream(hubs / "home.json") << "{}";
    std::ofstream(hubs / "sub" / "x.json") << "{}";
    rig.model->clearForSignOut();
    EXPECT_EQ(rig.count("clearForSignOut"), 1);
    // The folder itself stays; only its contents go.
    EXPECT_TRUE(std::filesystem::exists(hubs));
    EXPECT_TRUE(std::filesystem::is_empty(hubs));
    EXPECT_EQ(rig.art->detached(), 1);
    EXPECT_FALSE(rig.model->isConnected.get());
    // With the handle gone the second call has no engine to clear, which keeps the count below at
    // 1.
    EXPECT_EQ(rig.model->handle, nullptr);
    rig.model->clearForSignOut();
    EXPECT_EQ(rig.count("clearForSignOut"), 1);
    // The engine is destroyed on the reaper, not inside clearForSignOut(), so the test waits for
    // it before asking whether the handle is gone.
    ASSERT_TRUE(rig.reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_TRUE(rig.api->isDestroyed(h));
}

// The choice can be written and read without an engine. It goes through the SettingsEngine
// interface, lands in the saved defaults and is read back by the model; before that it is an empty
// string.
TEST(ServersAndLibraries, TheAugmentationServiceIsASetting) {
    ModelRig rig;
    auto model = rig.make();
    EXPECT_EQ(model->augmentationServiceMachineId(), "");
    vorlind::SettingsEngine& settings = *model;
    settings.setAugmentationServiceMachineId("t");
    EXPECT_EQ(rig.defaults->getString("BriskenAugmentationService"),
              std::optional<std::string>("t"));
    EXPECT_EQ(model->augmentationServiceMachineId(), "t");
}

}  // namespace
