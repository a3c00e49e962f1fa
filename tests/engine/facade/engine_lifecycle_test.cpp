/*
 * Checks how an engine starts, configures itself, shares its services and goes away. Most tests
 * use EngineRig, where the engine is built first, its loop thread then starts, and audio moves
 * only when the test pumps the virtual device; host callbacks wait in a queue until the test runs
 * them. That makes it possible to stop at a chosen moment, destroy the engine there and count what
 * still arrives. The tuning test builds bare engines without a loop instead, to see what remains
 * when folders and loop are absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/flat/brisken_flat.h"
#include "engine/plex/plex_device_manager.h"
#include "engine/state/app_state_cache.h"
#include "tests/engine/facade/engine_fixture.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/support/standin.h"

using namespace std::chrono_literals;

namespace {

// The thread that destroys the engine and the state of the loop at that moment; the test below
// runs once for each.
enum class Teardown { OnLoopThread, FromHostWhileLoopRuns, AfterLoopStopped };

// Text for the trace of a failed pass. The return after the switch is reached only by a value
// outside the three enumerators.
const char* name(Teardown t) {
    switch (t) {
        case Teardown::OnLoopThread:
            return "on the loop thread";
        case Teardown::FromHostWhileLoopRuns:
            return "from a host thread, loop running";
        case Teardown::AfterLoopStopped:
            return "after the loop stopped";
    }
    return "";
}

// With `finished` false, a request counts as soon as it is in the log, even while the server holds
// its answer. With `finished` true it must have ended, either answered or dropped; both count
// because a client that goes away during teardown may leave its request unanswered.
bool requestSeen(const vtest::Standin& s, const std::string& path, bool finished) {
    for (const auto& e : s.requestLog())
        if (e.value("path", "") == path &&
            (!finished || e.value("done", false) || e.value("dropped", false)))
            return true;
    return false;
}

}  // namespace

// The engine is taken down in every way its host may do it while a session plays, an
// artwork download is held at the server and a label save is pending; once it is gone
// nothing of it runs: no callback, no host hand-off, no file written.
TEST(EngineLifecycle, TeardownWhilePlayingLeavesNothingRunning) {
    vtest::TempDir media;
    const std::string tone = ctltest::makeToneFlac(media, "tone.flac", 440, 4);
    vtest::Standin standin(vtest::Standin::withModules({"plex_account.py", "plex_server.py"}));
    ASSERT_TRUE(standin.running());
    const std::string thumb = "/library/metadata/3001/thumb/1";

    for (Teardown mode :
         {Teardown::OnLoopThread, Teardown::FromHostWhileLoopRuns, Teardown::AfterLoopStopped}) {
        SCOPED_TRACE(name(mode));
        // The server outlives the three passes, so its log and gates are cleared first; otherwise
        // requestSeen would find the thumb request of the pass before.
        ASSERT_TRUE(standin.reset());
        // The gate must be in place before the download starts, or the picture could arrive before
        // teardown.
        ASSERT_GT(standin.addFault({{"match", thumb}, {"gate", "held"}}), 0);
        ftest::EngineRig r;
        std::atomic<int> hostCalls{0};
        r.start(r.baseConfig());
        r.engine->setStateCallback([&](bool, bool) { hostCalls.fetch_add(1); });
        r.engine->setTrackCallback([&](const player::TrackInfo&) { hostCalls.fetch_add(1); });
        ASSERT_TRUE(r.engine->isReady());

        auto session = r.engine->defaultSession();
        ASSERT_TRUE(session->playLocalQueue({tone}, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        // A session pointer kept here would hold the session alive after the engine is destroyed,
        // and the teardown under test would not be complete.
        session.reset();
        r.main.run();
        // Shows that callbacks do reach the host through the queue, which gives meaning to the
        // silence expected after teardown.
        EXPECT_GT(hostCalls.load(), 0);

        const std::string art = r.cacheDir.file("held.jpg");
        std::atomic<int> artDone{0};
        r.engine->downloadArtworkAsync(standin.url(thumb), art, "",
                                       [&](bool) { artDone.fetch_add(1); });
        // Teardown must meet a download already at the server, not one still waiting to be sent.
        ASSERT_TRUE(vtest::eventually([&] { return requestSeen(standin, thumb, false); }));
        r.engine->scheduleAlbumQualitySave("m-1");

        switch (mode) {
            case Teardown::OnLoopThread:
                // The loop thread runs the destruction as a task while this thread waits for it.
                r.destroyOnLoop();
                break;
            case Teardown::FromHostWhileLoopRuns:
                // Destroys the engine on the test's own thread, which is not the loop's, while the
                // loop goes on running.
                r.engine.reset();
                break;
            case Teardown::AfterLoopStopped:
                // The loop is stopped first, so the engine has to finish without any task being
                // run for it.
                r.thread->stop();
                r.engine.reset();
                break;
        }
        ASSERT_EQ(r.engine, nullptr);
        // Taken right after destruction. Tasks already queued are allowed, and just a rise of this
        // number would be a late hand-off.
        const int handedOff = r.main.dispatched.load();

        // Lets the held answer go, so that a download which had survived teardown would get its
        // chance to write the file or call back.
        ASSERT_TRUE(standin.openGate("held"));
        ASSERT_TRUE(vtest::eventually([&] { return requestSeen(standin, thumb, true); }));
        // Returns at once in the pass where the loop was stopped; in the others it waits for
        // leftover jobs, so the checks below do not come too early.
        ASSERT_TRUE(r.settleLoop());
        r.main.run();  // what was handed off before the end may still run on the host
        EXPECT_EQ(r.main.dispatched.load(), handedOff) << "a hand-off after teardown";
        // Not even a failure is reported: the callback is dropped along with the engine.
        EXPECT_EQ(artDone.load(), 0);
        EXPECT_FALSE(std::filesystem::exists(art)) << "a download finished after teardown";
        // The missing picture is not enough; an abandoned transfer must not leave its partial file
        // behind either.
        for (const auto& f : std::filesystem::directory_iterator(r.cacheDir.path()))
            EXPECT_EQ(f.path().string().find(".dl"), std::string::npos) << f.path();
    }
}

TEST(EngineLifecycle, TuningDefaultsFolderlessServicesAndClientName) {
    struct Tuning {
        uint32_t in[4];
        uint32_t out[4];
    };
    // The path is shared by the whole machine and may hold a file from elsewhere, so its absence
    // is asserted at the end only if it was absent here.
    const bool sharedFileBefore = std::filesystem::exists("/tmp/brisken-devices.json");
    // A zero takes the default and a non-zero value is kept, field by field: {46, 0, 512, 0} gives
    // {46, 100, 512, 8}.
    const Tuning cases[] = {{{0, 0, 0, 0}, {50, 100, 256, 8}},
                            {{46, 0, 512, 0}, {46, 100, 512, 8}}};
    for (const auto& c : cases) {
        player::BriskenEngineConfig cfg;
        cfg.companionPort = 0;
        cfg.channels = 0;
        cfg.audioBufferMs = c.in[0];
        cfg.mixerBufferMs = c.in[1];
        cfg.decoderBufferKb = c.in[2];
        cfg.maxMixerInputs = c.in[3];
        player::BriskenEngine e(cfg);
        const auto t = e.tuning();
        EXPECT_EQ(e.audioBufferMs(), c.out[0]);
        EXPECT_EQ(t.mixerBufferMs, c.out[1]);
        EXPECT_EQ(t.decoderBufferKb, c.out[2]);
        EXPECT_EQ(t.maxMixerInputs, c.out[3]);
        // No loop and no folders: no shared HTTP loop, monitor or caches, and the device
        // list (it holds server tokens) is kept in memory rather than in a shared file.
        EXPECT_EQ(e.sharedHttpLoop(), nullptr);
        EXPECT_EQ(e.networkMonitor(), nullptr);
        EXPECT_EQ(e.appStateCache(), nullptr);
        EXPECT_EQ(e.getHistoryEventCount(), 0);
        // The registry exists even without folders. Saving it is then attempted on purpose, so
        // that the check after the loop can show that no shared file came of it.
        ASSERT_NE(e.ensureDeviceManager(), nullptr);
        (void)e.ensureDeviceManager()->save();
        EXPECT_EQ(e.getConversionBitrate(), 128);
        EXPECT_TRUE(e.getDownmixToStereo());
        EXPECT_EQ(e.getMaxStreamBitrateWiFi(), 0);
        EXPECT_TRUE(e.prepareArtwork("/thumb", "m").localPath.empty());
        // In the second case the buffer was 46 ms, so 50 shows that zero restores the default
        // rather than keeping the present value.
        e.setAudioBufferMs(0);
        EXPECT_EQ(e.audioBufferMs(), 50u);
    }
    if (!sharedFileBefore) EXPECT_FALSE(std::filesystem::exists("/tmp/brisken-devices.json"));

    // A stored client name is kept; an empty one takes the configuration's.
    for (const bool stored : {false, true}) {
        vtest::TempDir dir;
        player::Preferences prefs(dir.path().string());
        if (stored) prefs.set("companion.clientName", std::string("Kitchen"));
        player::BriskenEngineConfig cfg;
        cfg.companionPort = 0;
        cfg.preferences = &prefs;
        cfg.clientName = "From Config";
        // The configuration holds a plain pointer to the preferences; declared after them, the
        // engine is destroyed before they are.
        player::BriskenEngine e(cfg);
        EXPECT_EQ(prefs.clientName(), stored ? "Kitchen" : "From Config");
        // One call has to reach three places: the engine's getter, the stored preference and the
        // product name in the identity.
        e.setClientName("Den");
        EXPECT_EQ(e.getClientName(), "Den");
        EXPECT_EQ(prefs.clientName(), "Den");
        EXPECT_EQ(e.identity().product, "Den");
    }
}

// The device buffer the engine was configured with is the one its output asks of the device;
// a later setAudioBufferMs rebuilds the output with the new length (0 meaning 50 ms).
TEST(EngineLifecycle, OutputAsksTheDeviceForTheConfiguredBuffer) {
    vtest::TempDir media;
    // Twenty seconds of tone leave sound to be heard again after each rebuild of the output.
    const std::string tone = ctltest::makeToneFlac(media, "tone.flac", 440, 20);
    for (const uint32_t ms : {20u, 80u}) {
        SCOPED_TRACE(ms);
        ftest::EngineRig r;
        auto c = r.baseConfig();
        c.audioBufferMs = ms;
        r.start(c);
        auto session = r.engine->defaultSession();
        ASSERT_TRUE(session->playLocalQueue({tone}, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        // Frames per period are the rate times the length: 44100 * 20 / 1000 = 882 and, for 80 ms,
        // 3528.
        EXPECT_EQ(r.device->lastGrant().periodFrames, 44100 * ms / 1000);

        // 40 ms gives 1764 frames; 0 is taken as 50 ms and gives 2205.
        for (const auto& [set, expected] : {std::pair<uint32_t, uint32_t>{40, 1764}, {0, 2205}}) {
            r.engine->setAudioBufferMs(set);
            // Drops what was captured so far, so the wait below needs new sound and the grant read
            // after it belongs to the rebuilt output.
            r.device->clearCapture();
            ASSERT_TRUE(r.pumpUntilHeard());
            EXPECT_EQ(r.device->lastGrant().periodFrames, expected) << set;
        }
    }
}

TEST(EngineLifecycle, SessionsMapAndServicesMadeOnceFromConcurrentCallers) {
    ftest::EngineRig r;
    r.start(r.baseConfig());
    auto first = r.engine->defaultSession();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(r.engine->getSession("default"), first);
    EXPECT_EQ(r.engine->getSession("nobody"), nullptr);
    // Removing an unknown name is allowed and leaves the default session in place, as the next
    // steps rely on.
    r.engine->removeSession("nobody");

    player::BriskenSession::Config sc;
    sc.name = "default";
    sc.loop = &r.loop;
    // A weak pointer watches the old session without keeping it alive. With `first` released, the
    // engine is its last holder, and creating another session of the same name has to free it.
    std::weak_ptr<player::BriskenSession> old = first;
    first.reset();
    auto second = r.engine->createSession(sc);
    EXPECT_EQ(r.engine->defaultSession(), second);
    EXPECT_TRUE(old.expired()) << "the replaced session is gone with its last holder";

    platform::HttpEventLoop* loops[2] = {};
    player::PlexDeviceManager* registries[2] = {};
    // The two threads ask for the services in opposite order, so that both first uses can overlap.
    // Each thread writes its own array slot, and the slots are read after the joins, so no lock is
    // needed.
    std::thread a([&] {
        loops[0] = r.engine->sharedHttpLoop();
        registries[0] = r.engine->ensureDeviceManager();
    });
    std::thread b([&] {
        registries[1] = r.engine->ensureDeviceManager();
        loops[1] = r.engine->sharedHttpLoop();
    });
    a.join();
    b.join();
    ASSERT_NE(loops[0], nullptr);
    EXPECT_EQ(loops[0], loops[1]);
    ASSERT_NE(registries[0], nullptr);
    EXPECT_EQ(registries[0], registries[1]);
    EXPECT_NE(r.engine->networkMonitor(), nullptr);

    // Queued host callbacks of a session without a dispatcher run on the draining thread.
    player::BriskenSession::Config other;
    other.name = "other";
    other.loop = &r.loop;
    auto extra = r.engine->createSession(other);
    int errors = 0;
    extra->setErrorCallback([&](const std::string&) { ++errors; });
    extra->reportError("x");
    // Reporting only queues the callback; it runs inside drainCallbacks, on this thread, so a
    // plain int is enough.
    EXPECT_EQ(errors, 0);
    r.engine->drainCallbacks();
    EXPECT_EQ(errors, 1);
    // `second` still holds the session object, so the null and "not ready" below come from the
    // engine's own map and not from the object's end.
    r.engine->removeSession("default");
    EXPECT_EQ(r.engine->defaultSession(), nullptr);
    EXPECT_FALSE(r.engine->isReady());
    // The flat interface's transport goes to the default session: with none, the neutral
    // answer.
    ::BriskenEngine* flat = brisken_wrap_existing(r.engine.get());
    ASSERT_NE(flat, nullptr);
    brisken_next(flat);
    EXPECT_FALSE(brisken_load_queue(flat, "1")) << "no target: the neutral answer";
    EXPECT_FALSE(brisken_is_playing(flat));
    // The rig still owns the engine and destroys it at the end of the test; the wrapper has to be
    // given up before that.
    brisken_destroy(flat);
}
