#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/seam/poll_timer.h"
#include "tests/app/models/model_rig.h"
#include "tests/support/thread_sleep.h"

namespace {

using modeltest::ModelRig;
using PollScript = vtest::FakeEngineApi::Script;

// Turns the main thread until `done` holds (the poll thread posts a snapshot every 100 ms).
template <typename Done>
[[nodiscard]] bool pumpUntil(ModelRig& rig, Done&& done) {
    return vtest::eventually([&] {
        (void)rig.main->waitForTasks(std::chrono::milliseconds(20));
        rig.main->runUntilIdle();
        return done();
    });
}

// Waits for `ticks` more snapshots to have been applied.
void pumpTicks(ModelRig& rig, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        const size_t before = rig.api->calls().size();
        ASSERT_TRUE(pumpUntil(rig, [&] {
            int positions = 0;
            const auto calls = rig.api->calls();
            for (size_t k = before; k < calls.size(); ++k) positions += calls[k] == "getPositionMs";
            return positions >= 2;  // one whole pass since `before`, and its snapshot applied
        }));
    }
}

TEST(StatePoll, PublishesEachValueOnlyWhenItChanges) {
    ModelRig rig;
    rig.make();
    int positions = 0, stats = 0, upcoming = 0;
    vorlind::ScopedConnection a =
        rig.model->playbackState.positionMs.willSet.connect([&](uint32_t) { ++positions; });
    vorlind::ScopedConnection b = rig.model->playbackState.cacheStats.willSet.connect(
        [&](const vorlind::CacheStatsData&) { ++stats; });
    vorlind::ScopedConnection c = rig.model->playbackState.upcomingTracks.willSet.connect(
        [&](const std::vector<vorlind::UpcomingTrack>&) { ++upcoming; });
    BriskenEngine* h = rig.connect([](PollScript& s) {
        s.positionMs = 1500;
        s.mixerFillPct = 80;
        s.buffering = {true, 0.5f};
        s.cacheStats.disk_cached_bytes = 100;
        s.cacheStats.file_size = 1000;
        s.upcoming = {{"Next", "A", "B", "", "", 1000, 1, 500, 1000, false}};
    });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 1500; }));
    pumpTicks(rig, 3);
    const vorlind::PlaybackState& p = rig.model->playbackState;
    EXPECT_EQ(p.mixerFillPct.get(), 80);
    EXPECT_TRUE(p.isBuffering.get());
    EXPECT_EQ(p.bufferingProgress.get(), 0.5f);
    EXPECT_EQ(p.cacheStats.get().diskCachedBytes, 100);
    ASSERT_EQ(p.upcomingTracks.get().size(), 1u);
    EXPECT_EQ(positions, 1);
    EXPECT_EQ(stats, 1);
    EXPECT_EQ(upcoming, 1);

    // Throughput alone, and a cache fraction moving by 0.01, are not changes.
    rig.api->with(h, [](PollScript& s) {
        s.cacheStats.throughput_kbps = 999.0;
        s.upcoming[0].diskCachedBytes = 510;
    });
    pumpTicks(rig, 2);
    EXPECT_EQ(stats, 1);
    EXPECT_EQ(upcoming, 1);
    rig.api->with(h, [](PollScript& s) {
        s.positionMs = 1600;
        s.upcoming[0].diskCachedBytes = 520;
    });
    ASSERT_TRUE(pumpUntil(rig, [&] { return upcoming == 2 && positions == 2; }));
}

TEST(StatePoll, ASeekprintIsPublishedOnceAndClearedOnce) {
    ModelRig rig;
    rig.make();
    int sets = 0;
    vorlind::ScopedConnection c = rig.model->playbackState.seekprintData.willSet.connect(
        [&](const std::vector<float>&) { ++sets; });
    BriskenEngine* h = rig.connect([](PollScript& s) { s.seekprint = {0.2f, 0.4f, 1.0f}; });
    ASSERT_TRUE(
        pumpUntil(rig, [&] { return rig.model->playbackState.seekprintData.get().size() == 3; }));
    pumpTicks(rig, 3);
    EXPECT_EQ(sets, 1);
    rig.api->with(h, [](PollScript& s) { s.seekprint.clear(); });
    ASSERT_TRUE(
        pumpUntil(rig, [&] { return rig.model->playbackState.seekprintData.get().empty(); }));
    pumpTicks(rig, 3);
    EXPECT_EQ(sets, 2);
}

// While a queue loads the snapshot is left unapplied; the mesh display still follows.
TEST(StatePoll, ALoadingQueueFreezesThePolledValues) {
    ModelRig rig;
    BriskenEngine* h = rig.connect([](PollScript& s) { s.positionMs = 100; });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 100; }));
    rig.model->isLoadingQueue = true;
    rig.api->with(h, [](PollScript& s) {
        s.positionMs = 900;
        s.ovraMetadata = vtest::FakeEngineApi::Metadata{"node", "t1", "Remote", "Far", "Away", "",
                                                        "srv",  "q",  4000,     9000,  2};
    });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->meshOwnsDisplay; }));
    EXPECT_EQ(rig.model->playbackState.positionMs.get(), 100u);
    EXPECT_TRUE(rig.model->playbackState.meshOwnsDisplay.get());
    EXPECT_EQ(rig.model->meshTitle, "Remote");
    EXPECT_EQ(rig.model->meshTrackKey, "node:t1");
    EXPECT_EQ(rig.model->playbackState.meshDurationMs.get(), 9000u);
    rig.model->isLoadingQueue = false;
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 900; }));
}

// The engine may start playing without a state callback (a queue a remote control started
// while the player was paused): the model follows the engine's own reading, as it does when
// the engine pauses unannounced; a stop is left to its callback.
TEST(StatePoll, ThePlayStateFollowsTheEngineWhereItsCallbackDidNotSaySo) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    rig.api->fireState(h, true, true);
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->isPaused; }));
    int changes = 0;
    vorlind::ScopedConnection c = rig.model->playbackChanged.connect([&] { ++changes; });
    rig.api->with(h, [](PollScript& s) { s.paused = false; });
    ASSERT_TRUE(pumpUntil(rig, [&] { return !rig.model->isPaused; }));
    EXPECT_TRUE(rig.model->isPlaying);
    ASSERT_TRUE(pumpUntil(rig, [&] { return changes > 0; }));
    rig.api->with(h, [](PollScript& s) { s.paused = true; });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->isPaused; }));
    rig.api->with(h, [](PollScript& s) { s.playing = s.paused = false; });
    pumpTicks(rig, 3);
    EXPECT_TRUE(rig.model->isPlaying);
    EXPECT_TRUE(rig.model->isPaused);
}

// Paused or stopped with no window, the poll keeps its idle pace (an hour here): a window
// that shows the polled values, a seek, and playing each bring the engine's values at once,
// and a paused player with the window gone is left alone again.
TEST(StatePoll, TheIdlePaceHoldsUntilAWindowASeekOrPlayingWantsTheValues) {
    ModelRig rig;
    rig.make([](vorlind::AudioEngine::Config& c) { c.idlePollPeriod = std::chrono::hours(1); });
    BriskenEngine* h = rig.connect([](PollScript& s) { s.positionMs = 100; });
    rig.api->fireState(h, true, true);
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->isPaused; }));
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 100; }));

    rig.model->setPollWatched(true);
    rig.api->with(h, [](PollScript& s) { s.positionMs = 200; });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 200; }));
    rig.model->setPollWatched(false);

    rig.api->with(h, [](PollScript& s) { s.positionMs = 5000; });
    rig.model->seek(5000);
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 5000; }));

    rig.api->fireState(h, true, false);
    for (uint32_t at : {5100u, 5200u, 5300u}) {
        rig.api->with(h, [at](PollScript& s) { s.positionMs = at; });
        ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == at; }))
            << at;
    }
}

int positionReads(ModelRig& rig) {
    int n = 0;
    for (const std::string& call : rig.api->calls()) n += call == "getPositionMs";
    return n;
}

// Paused with no window, the poll has nothing to read until the engine says something
// changed: its thread sleeps with no time limit, and any of the engine's callbacks brings
// passes at once, enough of them to find a play the engine did not announce (a queue a
// remote control started while the player was paused).
TEST(StatePoll, PausedWithNoWindowThePollSleepsUntilAnEngineCallback) {
    ModelRig rig;
    rig.make([](vorlind::AudioEngine::Config& c) {
        c.pollPeriod = c.unwatchedPollPeriod = std::chrono::milliseconds(10);
        c.idlePollPeriod = vorlind::PollTimer::kUntilKicked;
    });
    BriskenEngine* h = rig.connect([](PollScript& s) { s.positionMs = 100; });
    rig.api->fireState(h, true, true);
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->isPaused; }));
    const auto asleep = [&] { return vtest::allSleepWithoutTimeLimit("app-poll"); };
    ASSERT_TRUE(pumpUntil(rig, asleep));

    struct Row {
        const char* name;
        std::function<void()> fire;
    };
    const std::vector<Row> callbacks = {
        {"track", [&] { rig.api->fireTrack(h, BriskenTrackInfo{}); }},
        {"state", [&] { rig.api->fireState(h, true, true); }},
        {"signal path", [&] { rig.api->fireSignalPath(h); }},
        {"device", [&] { rig.api->fireDeviceChanged(h); }},
        {"mesh", [&] { rig.api->fireMeshChanged(h); }},
    };
    for (const Row& r : callbacks) {
        SCOPED_TRACE(r.name);
        const int before = positionReads(rig);
        r.fire();
        ASSERT_TRUE(pumpUntil(rig, [&] { return positionReads(rig) >= before + 3; }));
        ASSERT_TRUE(pumpUntil(rig, asleep));
        EXPECT_TRUE(rig.model->isPaused);
    }

    // The engine plays with no state callback; the next callback's passes find it.
    rig.api->with(h, [](PollScript& s) {
        s.paused = false;
        s.positionMs = 2000;
    });
    rig.api->fireTrack(h, BriskenTrackInfo{});
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->isPlaying && !rig.model->isPaused; }));
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->playbackState.positionMs.get() == 2000; }));
}

// The server address and token are taken from the engine only while the model has none.
TEST(StatePoll, TheEnginesServerIsAdoptedOnlyWhenTheModelHasNone) {
    for (const std::string start : {"", "http://given"}) {
        ModelRig rig;
        rig.connect(
            [](PollScript& s) {
                s.serverUrl = "http://engine";
                s.authToken = "engine-token";
            },
            start);
        rig.model->authToken = "";
        pumpTicks(rig, 2);
        EXPECT_EQ(rig.model->serverURL, start.empty() ? "http://engine" : "http://given");
        EXPECT_EQ(rig.model->authToken, "engine-token");
        // Asked until the first answer is applied; never with an address of the model's own.
        if (start.empty())
            EXPECT_GE(rig.exactly("getServerUrl"), 1);
        else
            EXPECT_EQ(rig.exactly("getServerUrl"), 0);
    }
}

// The receiver's statistics go out with a change of its state only.
TEST(StatePoll, ReceiverStatisticsFollowItsState) {
    ModelRig rig;
    BriskenEngine* h = rig.connect([](PollScript& s) {
        s.ovraRunning = true;
        s.ovraStats = BriskenOvraStats{1.5, 1.0001, 100.0, 150.0, 10, 0, 0, 4};
    });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->ovraState.get() == "Locked"; }));
    EXPECT_TRUE(rig.model->ovraRunning.get());
    EXPECT_TRUE(rig.model->playbackState.ovraRunning.get());
    EXPECT_EQ(rig.model->ovraStats.get().ppm, 100.0);
    rig.api->with(h, [](PollScript& s) { s.ovraStats.ppm = 7.0; });
    pumpTicks(rig, 3);
    EXPECT_EQ(rig.model->ovraStats.get().ppm, 100.0);  // locked still: kept from the lock
    EXPECT_EQ(rig.model->playbackState.ovraStats.get().ppm, 100.0);
    rig.api->with(h, [](PollScript& s) { s.ovraStats.state = 7; });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->ovraState.get() == "Unknown"; }));
    EXPECT_EQ(rig.model->playbackState.ovraStats.get().ppm, 7.0);
    rig.api->with(h, [](PollScript& s) { s.ovraRunning = false; });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.model->ovraState.get() == "Idle"; }));
    EXPECT_FALSE(rig.model->ovraRunning.get());
}

// The sender's track on the display: its art through the cache under the current
// generation, its seekprint fetched by a job, the change signalled once.
TEST(StatePoll, TheSendersTrackBringsItsArtAndSeekprint) {
    ModelRig rig;
    BriskenEngine* h = rig.connect([](PollScript& s) {
        s.serverUrlFor = {{"srv", "http://srv-of-sender"}};
        s.authTokenFor = {{"srv", "ts"}};
        s.meshSeekprint = std::vector<float>{0.3f, 0.6f};
    });
    int sends = 0;
    vorlind::ScopedConnection c = rig.model->playbackChanged.connect([&] { ++sends; });
    rig.api->with(h, [](PollScript& s) {
        s.ovraMetadata = vtest::FakeEngineApi::Metadata{
            "node", "t1", "Remote", "Far", "Away", "/t/1", "srv", "q", 4000, 9000, 2};
    });
    ASSERT_TRUE(pumpUntil(rig, [&] {
        return rig.model->playbackState.meshSeekprintData.get().size() == 2 &&
               !rig.art->fetches().empty();
    }));
    const auto fetch = rig.art->fetches()[0];
    EXPECT_EQ(fetch.thumbPath, "/t/1");
    EXPECT_EQ(fetch.serverURL, "http://srv-of-sender");
    EXPECT_EQ(fetch.authToken, "ts");
    EXPECT_EQ(fetch.machineId, "srv");
    EXPECT_EQ(rig.model->meshArtToken, 1);
    EXPECT_GE(rig.count("osdMeshTick"), 1);

    // A new track on the sender before the art came: asked for again under a new
    // generation, and the old request's late answer is dropped.
    rig.api->with(h, [](PollScript& s) {
        s.ovraMetadata->trackId = "t2";
        s.ovraMetadata->thumb = "/t/2";
    });
    ASSERT_TRUE(pumpUntil(rig, [&] { return rig.art->fetches().size() == 2; }));
    EXPECT_EQ(rig.art->fetches()[1].thumbPath, "/t/2");
    EXPECT_EQ(rig.model->meshArtToken, 2);
    auto stale = std::make_shared<vorlind::ArtImage>();
    auto image = std::make_shared<vorlind::ArtImage>();
    ASSERT_TRUE(rig.art->completeFirst(stale));
    rig.settle();
    EXPECT_EQ(rig.model->meshArtImage, nullptr);
    ASSERT_TRUE(rig.art->completeFirst(image));
    rig.settle();
    EXPECT_EQ(rig.model->meshArtImage, image);
    EXPECT_GE(sends, 2);

    // The sender goes away: the display falls back, the mesh values go to zero.
    rig.api->with(h, [](PollScript& s) { s.ovraMetadata.reset(); });
    ASSERT_TRUE(pumpUntil(rig, [&] { return !rig.model->playbackState.meshOwnsDisplay.get(); }));
    EXPECT_EQ(rig.model->playbackState.meshPositionMs.get(), 0u);
    EXPECT_FALSE(rig.model->meshOwnsDisplay);
}

}  // namespace
