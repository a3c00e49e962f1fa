#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/seam/poll_timer.h"
#include "tests/app/models/model_rig.h"

namespace {

using modeltest::ModelRig;
using Script = vtest::FakeEngineApi::Script;

struct CountingDelegate final : vorlind::AudioEngineDelegate {
    void engineDidUpdateTrack(vorlind::AudioEngine&) override { ++tracks; }
    void engineDidUpdatePlaybackState(vorlind::AudioEngine&) override { ++states; }
    int tracks = 0;
    int states = 0;
};

// The calls of `calls` whose first word is one of `names`, in order.
std::vector<std::string> only(const std::vector<std::string>& calls,
                              const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (names.count(c.substr(0, c.find(' '))) != 0) out.push_back(c);
    return out;
}

BriskenTrackInfo trackInfo(const char* thumb, const char* machine) {
    BriskenTrackInfo t{};
    t.title = "Song";
    t.artist = "Artist";
    t.album_artist = "Band";
    t.album = "Album";
    t.thumb_path = thumb;
    t.rating_key = "7001";
    t.parent_rating_key = "30000";
    t.grandparent_rating_key = "200";
    t.machine_id = machine;
    t.duration_ms = 20000;
    return t;
}

// With nothing saved, connection brings the engine up in order and pushes no setting; the
// engine's own player name is kept for the settings window.
TEST(EngineConnection, BringsTheEngineUpInOrder) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(rig.model->isConnected.get());
    EXPECT_EQ(rig.model->serverURL, "http://srv:32400");
    EXPECT_NE(rig.model->pollTimer, nullptr);
    const std::vector<std::string> startUp =
        only(rig.engineCalls(),
             {"create", "setTrackCallback", "setStateCallback", "setVizAudioDelayCallback",
              "setErrorCallback", "setSignalPathCallback", "getPlayerName", "setVisualizerTap",
              "setDeviceChangedCallback", "restoreSession", "startCompanion", "startQuorvane",
              "setMeshChangedCallback"});
    EXPECT_EQ(startUp,
              (std::vector<std::string>{
                  "create http://srv:32400 tok m1 46 100 256 8 true", "setTrackCallback set",
                  "setStateCallback set", "setVizAudioDelayCallback set", "setErrorCallback set",
                  "setSignalPathCallback set", "getPlayerName", "setVisualizerTap set",
                  "setDeviceChangedCallback set", "restoreSession", "startCompanion",
                  "startQuorvane Den", "setMeshChangedCallback set"}));
    for (const auto& c : rig.engineCalls()) {
        const bool setter = c.rfind("set", 0) == 0 && c.find("Callback") == std::string::npos &&
                            c.rfind("setVisualizerTap", 0) != 0;
        EXPECT_FALSE(setter) << c;
    }
    EXPECT_EQ(rig.defaults->getString("BriskenPlayerName"),
              std::optional<std::string>("Fake Player"));
    // The server list is read, and then read again from the account service.
    EXPECT_EQ(rig.count("getServers"), 2);
    EXPECT_EQ(rig.count("refreshServers"), 1);
    EXPECT_EQ(rig.artHandle, rig.model->handle.get());
}

// The start-up restore, row by row: what is stored, and the calls that follow.
TEST(EngineConnection, RestoresTheSavedSettings) {
    struct Case {
        const char* name;
        std::function<void(vorlind::UserDefaults&)> store;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"fixed rate only",
         [](auto& d) { d.setInt("BriskenFixedSampleRate", 48000); },
         {"setSampleRateMode 0 48000"}},
        {"mode without rate",
         [](auto& d) { d.setInt("BriskenSampleRateMode", 1); },
         {"setSampleRateMode 1 44100"}},
        {"quality 0 is no call", [](auto& d) { d.setInt("BriskenResamplerQuality", 0); }, {}},
        {"quality 2",
         [](auto& d) { d.setInt("BriskenResamplerQuality", 2); },
         {"setResamplerQuality 2"}},
        {"dsd 0 is a call",
         [](auto& d) { d.setInt("BriskenDsdFilterCutoff", 0); },
         {"setDsdFilterCutoff 0"}},
        {"name", [](auto& d) { d.setString("BriskenPlayerName", "Den"); }, {"setPlayerName Den"}},
        {"flags",
         [](auto& d) {
             d.setBool("BriskenLoudnessLeveling", false);
             d.setBool("BriskenExclusiveMode", true);
             d.setBool("BriskenSweetFades", true);
         },
         {"setLoudnessLeveling false", "setExclusiveMode true", "setSweetFades true"}},
        {"crossfade seconds",
         [](auto& d) { d.setDouble("BriskenSweetFadeMaxSec", 2.5); },
         {"setSweetFadeMaxMs 2500"}},
        {"fades and buffers",
         [](auto& d) {
             d.setInt("BriskenPauseFadeMs", 300);
             d.setInt("BriskenResumeFadeMs", 0);
             d.setInt("BriskenSeekFadeMs", 40);
             d.setInt("BriskenDacSettlingDelayMs", 250);
             d.setInt("BriskenOvraBufferMs", 150);
         },
         {"setPauseFadeMs 300", "setResumeFadeMs 0", "setSeekFadeMs 40",
          "setDacSettlingDelayMs 250", "setOvraBufferMs 150"}},
        {"out of range is skipped",
         [](auto& d) {
             d.setInt("BriskenPauseFadeMs", -5);
             d.setInt("BriskenSampleRateMode", 300);
             d.setDouble("BriskenSweetFadeMaxSec", 1e12);
         },
         {}},
    };
    for (const Case& c : cases) {
        ModelRig rig;
        c.store(*rig.defaults);
        rig.connect();
        std::vector<std::string> setters;
        for (const auto& call : rig.engineCalls()) {
            if (call.rfind("set", 0) == 0 && call.find("Callback") == std::string::npos &&
                call.rfind("setVisualizerTap", 0) != 0)
                setters.push_back(call);
        }
        EXPECT_EQ(setters, c.calls) << c.name;
    }
}

TEST(EngineConnection, AFailedCreateIsPublishedAndNothingElseRuns) {
    ModelRig rig;
    rig.api->setCreateSucceeds(false);
    auto delegate = std::make_shared<CountingDelegate>();
    rig.make()->delegate = delegate;
    rig.connect();
    EXPECT_FALSE(rig.model->isConnected.get());
    EXPECT_EQ(rig.model->errorMessage.get(),
              std::optional<std::string>("Failed to create audio engine"));
    EXPECT_EQ(rig.model->handle, nullptr);
    EXPECT_EQ(rig.model->pollTimer, nullptr);
    EXPECT_TRUE(rig.logged("3 Vorlind Amp error: Failed to create audio engine"));
    for (const auto& c : rig.api->calls())
        EXPECT_TRUE(c.rfind("create", 0) == 0 || c.rfind("log", 0) == 0) << c;
}

// A track change: texts, the art address for each kind of thumbnail, the art through the
// cache, the next tracks' art ahead of time, and the delegate told.
TEST(EngineConnection, ATrackCallbackReachesTheModel) {
    struct Case {
        const char* thumb;
        const char* machine;
        std::optional<std::string> artURL;
        bool fetched;
    };
    const std::vector<Case> cases = {
        {"/library/metadata/7/thumb/1 x", "m2",
         "http://m2:32400/photo/:/transcode?width=800&height=800&minSize=1&url=/library/metadata/"
         "7/thumb/1%20x&X-Plex-Token=t2",
         true},
        {"https://img.example/a.jpg", "m2", "https://img.example/a.jpg", true},
        {"", "m2", std::nullopt, false},
        // No machine id on the track: the engine's current server is the track's.
        {"/t/1", "",
         "http://srv:32400/photo/:/transcode?width=800&height=800&minSize=1&url=/t/"
         "1&X-Plex-Token=t1",
         true},
    };
    for (const Case& c : cases) {
        ModelRig rig;
        auto delegate = std::make_shared<CountingDelegate>();
        rig.make()->delegate = delegate;
        BriskenEngine* h = rig.connect([](Script& s) {
            s.machineId = "m1";
            s.serverUrlFor = {{"m1", "http://srv:32400"}, {"m2", "http://m2:32400"}};
            s.authTokenFor = {{"m1", "t1"}, {"m2", "t2"}};
            s.upcoming = {{"Next", "A", "B", "/next/thumb", "m2", 1000, 1, 50, 100, false}};
            s.signalPath = {{BriskenSignalStage{}, std::string("Decoder"), std::nullopt}};
        });
        rig.model->isLoadingQueue = true;
        rig.api->fireTrack(h, trackInfo(c.thumb, c.machine));
        EXPECT_FALSE(rig.model->isLoadingQueue);
        EXPECT_EQ(rig.model->trackTitle, "Song");
        EXPECT_EQ(rig.model->trackAlbumArtist, "Band");
        EXPECT_EQ(rig.model->trackGrandparentRatingKey, "200");
        EXPECT_EQ(rig.model->durationMs, 20000u);
        EXPECT_EQ(rig.model->albumArtURL, c.artURL) << c.thumb;
        EXPECT_EQ(rig.model->currentTrackMachineId, c.machine[0] ? c.machine : "m1");
        EXPECT_EQ(rig.art->fetches().size(), c.fetched ? 1u : 0u);
        if (c.fetched) {
            EXPECT_EQ(rig.art->fetches()[0].width, 800);
            EXPECT_EQ(rig.art->fetches()[0].thumbPath, c.thumb);
        }
        ASSERT_EQ(rig.model->playbackState.upcomingTracks.get().size(), 1u);
        // The next track's art is fetched ahead, with the current track's server.
        ASSERT_EQ(rig.art->prefetches().size(), 1u);
        EXPECT_EQ(rig.art->prefetches()[0],
                  (std::vector<vorlind::AlbumArtItem>{
                      {"/next/thumb", rig.model->currentTrackMachineId}}));
        EXPECT_EQ(rig.palette->prefetches.size(), 1u);
        EXPECT_EQ(delegate->tracks, 1);
        EXPECT_TRUE(
            rig.logged("1 trackCallback ratingKey='7001' parentKey='30000' grandparentKey='200'"));
        rig.settle();
        ASSERT_EQ(rig.model->signalPath.size(), 1u);
        EXPECT_EQ(rig.model->signalPath[0].label, "Decoder");
        EXPECT_EQ(delegate->tracks, 2);  // and once more for the signal path
    }
}

// Art in the cache's memory is applied before the callback returns; art that comes later
// is applied on the main thread, and a failed fetch still tells the delegate.
TEST(EngineConnection, AlbumArtArrivesThroughTheCache) {
    ModelRig rig;
    auto delegate = std::make_shared<CountingDelegate>();
    rig.make()->delegate = delegate;
    BriskenEngine* h = rig.connect([](Script& s) { s.serverUrlFor = {{"m2", "http://m2"}}; });
    auto image = std::make_shared<vorlind::ArtImage>();
    rig.art->answerAtOnce(image);
    rig.api->fireTrack(h, trackInfo("/a", "m2"));
    EXPECT_EQ(rig.model->albumArtImage, image);
    EXPECT_EQ(delegate->tracks, 2);  // the art, then the track

    ModelRig later;
    later.make()->delegate = delegate;
    delegate->tracks = 0;
    BriskenEngine* h2 = later.connect([](Script& s) { s.serverUrlFor = {{"m2", "http://m2"}}; });
    later.api->fireTrack(h2, trackInfo("/a", "m2"));
    EXPECT_EQ(later.model->albumArtImage, nullptr);
    later.art->completeHeld(nullptr);  // a failed fetch
    later.settle();
    EXPECT_EQ(later.model->albumArtImage, nullptr);
    EXPECT_EQ(delegate->tracks, 3);  // track, failed art, signal path
}

// The transport state: a flush of the visualizer's audio when playback stops or pauses.
TEST(EngineConnection, StateChangesFlushTheVisualizerWhenPlaybackHalts) {
    struct Step {
        bool playing, paused;
        bool flushes;
    };
    const std::vector<Step> steps = {
        {true, false, false}, {true, true, true},    {true, false, false},
        {false, false, true}, {false, false, false}, {true, true, true},
    };
    ModelRig rig;
    auto delegate = std::make_shared<CountingDelegate>();
    rig.make()->delegate = delegate;
    BriskenEngine* h = rig.connect();
    int flushes = 0;
    rig.model->visualizerFlushCallback = [&] { ++flushes; };
    int sends = 0;
    vorlind::ScopedConnection c = rig.model->playbackChanged.connect([&] { ++sends; });
    for (size_t i = 0; i < steps.size(); ++i) {
        const int before = flushes;
        rig.model->isLoadingQueue = true;
        rig.api->fireState(h, steps[i].playing, steps[i].paused);
        EXPECT_EQ(flushes - before, steps[i].flushes ? 1 : 0) << i;
        EXPECT_EQ(rig.model->isLoadingQueue, steps[i].playing) << i;
        EXPECT_EQ(rig.model->isPlaying, steps[i].playing);
        EXPECT_EQ(rig.model->isPaused, steps[i].paused);
    }
    EXPECT_EQ(delegate->states, static_cast<int>(steps.size()));
    rig.main->runUntilIdle();
    EXPECT_EQ(sends, 1);  // one coalesced send for the whole burst
}

// "auth_expired" forgets the sign-in and lets go of the engine once; other errors are shown.
TEST(EngineConnection, AnExpiredSignInDisconnectsOnce) {
    ModelRig rig;
    auto delegate = std::make_shared<CountingDelegate>();
    rig.make()->delegate = delegate;
    BriskenEngine* h = rig.connect();
    ASSERT_TRUE(rig.credentials->write("BriskenAuthToken", "tok"));
    rig.defaults->setString("BriskenSelectedLibrary", "5");
    rig.defaults->setString("BriskenSelectedServer", "m1");
    rig.api->fireError(h, "Could not connect to server");
    EXPECT_EQ(rig.model->errorMessage.get(),
              std::optional<std::string>("Could not connect to server"));
    EXPECT_TRUE(rig.logged("3 Vorlind Amp error: Could not connect to server"));
    EXPECT_TRUE(rig.model->isConnected.get());

    std::shared_ptr<vorlind::EngineHandle> keep = rig.model->handle;
    rig.api->fireError(h, "auth_expired");
    rig.settle();  // the keyring's work runs on its queue
    EXPECT_EQ(rig.credentials->read("BriskenAuthToken"), std::nullopt);
    EXPECT_FALSE(rig.defaults->contains("BriskenSelectedLibrary"));
    EXPECT_FALSE(rig.defaults->contains("BriskenSelectedServer"));
    EXPECT_FALSE(rig.model->isConnected.get());
    EXPECT_EQ(rig.model->errorMessage.get(),
              std::optional<std::string>("Could not connect to server"));
    // A second report (still on its way while a job holds the engine) clears again and
    // destroys nothing more.
    rig.defaults->setString("BriskenSelectedServer", "m1");
    rig.api->fireError(h, "auth_expired");
    EXPECT_FALSE(rig.defaults->contains("BriskenSelectedServer"));
    keep.reset();
    rig.settle();
    ASSERT_TRUE(rig.reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(rig.api->destroyedCount(), 1);
    EXPECT_EQ(rig.api->callsAfterDestroy(), 0);
    rig.api->fireError(h, nullptr);  // a null report does nothing (and the engine is gone)
}

TEST(EngineConnection, TheVisualizerDelayIsReappliedOnTheMainThreadOnce) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    int reconfigures = 0;
    rig.model->visualizerReconfigureCallback = [&] {
        EXPECT_TRUE(rig.main->isCurrent());
        ++reconfigures;
    };
    std::thread engineThread([&] { rig.api->fireVizDelay(h, 48000, 12.5f); });
    engineThread.join();
    EXPECT_EQ(reconfigures, 0);
    rig.settle();
    EXPECT_EQ(reconfigures, 1);
}

// A device-list change selects the system default again (shared mode, nothing chosen) and
// re-reads the list; in exclusive mode the choice is left alone.
TEST(EngineConnection, ADeviceChangeReselectsTheDefaultInSharedMode) {
    for (bool exclusive : {false, true}) {
        ModelRig rig;
        rig.defaults->setBool("BriskenExclusiveMode", exclusive);
        BriskenEngine* h = rig.connect([](Script& s) {
            s.devices = {{"hw:1", "Card", 1, true, {{48000, 24, false}}}};
        });
        rig.api->clearCalls();
        rig.api->fireDeviceChanged(h);
        const auto calls = only(rig.api->callsOf(h), {"setOutputDevice", "getOutputDevices"});
        if (exclusive)
            EXPECT_EQ(calls, (std::vector<std::string>{"getOutputDevices 16"}));
        else
            EXPECT_EQ(calls, (std::vector<std::string>{"setOutputDevice  0 0 false",
                                                       "getOutputDevices 16"}));
        ASSERT_EQ(rig.model->outputDevices.get().size(), 1u);
        EXPECT_EQ(rig.model->outputDevices.get()[0].name, "Card");
    }
}

TEST(EngineConnection, AMeshChangePostsTheNotification) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    int posts = 0;
    vorlind::ScopedConnection c =
        rig.center.observe(vorlind::AudioEngine::meshStateChanged, [&] { ++posts; });
    rig.api->fireMeshChanged(h);
    EXPECT_EQ(posts, 1);
}

// A restored session publishes its position and server at once (the poll then follows the
// engine's own position).
TEST(EngineConnection, ARestoredSessionPublishesItsPosition) {
    ModelRig rig;
    rig.api->setCreateScript([](Script& s) {
        s.restoreSessionSucceeds = true;
        s.cachedPositionMs = 61000;
        s.machineId = "m9";
    });
    rig.make()->connect("http://srv", "tok", "");
    EXPECT_EQ(rig.model->playbackState.positionMs.get(), 61000u);
    EXPECT_EQ(rig.model->machineId, "m9");
}

// Disconnecting twice destroys the engine once, off the main thread, after the caches were
// detached and the tap silenced; the model keeps its caches' memory.
TEST(EngineConnection, DisconnectLetsGoOfTheEngineOnce) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    rig.model->isPlaying = true;
    rig.model->disconnect();
    EXPECT_FALSE(rig.model->isConnected.get());
    EXPECT_FALSE(rig.model->isPlaying);
    EXPECT_EQ(rig.model->pollTimer, nullptr);
    EXPECT_EQ(rig.art->detached(), 1);
    EXPECT_EQ(rig.palette->detached, 1);
    EXPECT_NE(rig.model->artCache, nullptr);
    rig.model->disconnect();
    rig.settle();
    ASSERT_TRUE(rig.reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_EQ(rig.api->destroyedCount(), 1);
    EXPECT_NE(rig.api->destroyThread(h), std::this_thread::get_id());
    EXPECT_EQ(rig.api->callsAfterDestroy(), 0);
    const auto calls = rig.api->callsOf(h);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setVisualizerTap cleared"), calls.end());
    // Destroying a model that never connected destroys nothing.
    ModelRig idle;
    idle.make();
    idle.model.reset();
    EXPECT_EQ(idle.api->createdCount(), 0);
}

}  // namespace
