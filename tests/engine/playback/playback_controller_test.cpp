#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/event_loop.h"
#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"
#include "tests/support/temp_dir.h"

using namespace ctltest;

namespace {

struct ControllerTest : ControllerFixture {
    std::vector<std::shared_ptr<player::PlayQueueItem>> items;

    void makeQueueFiles(std::vector<int> freqs, double seconds) {
        for (size_t i = 0; i < freqs.size(); ++i) {
            auto item = std::make_shared<player::PlayQueueItem>();
            item->id = "item-" + std::to_string(i);
            item->title = "Tone " + std::to_string(freqs[i]);
            item->url = makeToneFlac(dir, "t" + std::to_string(i) + ".flac", freqs[i], seconds);
            item->localFile = true;
            items.push_back(item);
        }
    }
    std::shared_ptr<vtest::ListPlayQueue> queue(size_t start = 0) {
        auto q = std::make_shared<vtest::ListPlayQueue>(items, 30, start);
        q->load("local");
        return q;
    }
    void SetUp() override { start(); }
    // Pumps until the observer saw the event (the device drives the mixer's events), with
    // a tighter budget than the fixture's: these tracks are short.
    [[nodiscard]] bool pumpUntil(const std::string& event, uint64_t maxFrames = kRate * 8) {
        return ControllerFixture::pumpUntil(event, maxFrames);
    }
};

}  // namespace

TEST_F(ControllerTest, PlaysALocalQueueWithFadesThroughTheMixerAndDevice) {
    makeQueueFiles({440, 880, 1320}, 3.0);
    auto q = queue();
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("track item-0"));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(settle());
    auto audio = rig.play(kRate / 2);
    EXPECT_NEAR(frequencyOf(audio, 4800, audio.size()), 440, 15);
    EXPECT_GT(peak(audio, 4800, audio.size()), 0.3f);

    // Pause: the output fades out over the pause fade (100 ms), then stays silent.
    controller->transport().pause(100);
    ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
    auto paused = rig.play(kRate / 2);
    EXPECT_GT(peak(paused, 0, 480), 0.2f) << "not cut off at once";
    EXPECT_LT(peak(paused, 4320, 4800), peak(paused, 0, 480));
    EXPECT_LT(peak(paused, 6000, paused.size()), 0.01f) << "silent after the fade";

    // Resume: fades back in over the resume fade (150 ms).
    controller->transport().resume(150);
    ASSERT_TRUE(eventually([&] { return rec.has("resumed"); }));
    auto resumed = rig.play(kRate / 2);
    EXPECT_LT(peak(resumed, 0, 240), 0.2f) << "starts low";
    EXPECT_GT(peak(resumed, 9600, resumed.size()), 0.3f);
    EXPECT_NEAR(frequencyOf(resumed, 9600, resumed.size()), 440, 15);

    // Next: the old track fades out, the next one plays.
    rec.clear();
    EXPECT_TRUE(controller->transport().next());
    ASSERT_TRUE(pumpUntil("track item-1"));
    ASSERT_TRUE(settle());
    rig.play(kRate / 4);
    auto second = rig.play(kRate / 4);
    EXPECT_NEAR(frequencyOf(second, 0, second.size()), 880, 20);
    EXPECT_EQ(controller->getUiTrackIndex(), 1u);
    EXPECT_EQ(q->getCurrentIndex(), 1u);

    // Previous within the first 15 s goes back a track. The track is opened anew: the old
    // one fades while it opens, so the checks start once it is in the mixer.
    rec.clear();
    EXPECT_TRUE(controller->transport().previous());
    ASSERT_TRUE(pumpUntil("track item-0"));
    ASSERT_TRUE(pumpUntil("buffering off"));
    ASSERT_TRUE(settle());
    rig.play(kRate / 4);
    auto back = rig.play(kRate / 4);
    EXPECT_NEAR(frequencyOf(back, 0, back.size()), 440, 15);
    EXPECT_EQ(controller->getUiTrackIndex(), 0u);

    // Stop fades out and ends in silence.
    controller->transport().stop();
    ASSERT_TRUE(pumpUntil("stopped", kRate));
    auto after = rig.play(kRate / 4);
    EXPECT_LT(peak(after, 2400, after.size()), 0.01f);
    EXPECT_FALSE(controller->isPlaying());
    EXPECT_EQ(controller->getPositionMs(), 0u);
}

// Pause and resume fade over the length their caller asks for (the Companion's 50 ms, the
// session's setting). The fade is exponential down to -60 dB: -36 dB at 60 % of its
// length, -12 dB at a fifth.
TEST_F(ControllerTest, PauseAndResumeFadeOverTheLengthAsked) {
    makeQueueFiles({440}, 30.0);
    ASSERT_TRUE(controller->transport().play(queue()));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(settle());
    rig.play(kRate / 10);
    const auto at = [](uint32_t ms) { return static_cast<size_t>(ms) * kRate / 1000; };
    for (const uint32_t fadeMs : {50u, 300u}) {
        SCOPED_TRACE(fadeMs);
        rec.clear();
        controller->transport().pause(fadeMs);
        ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
        const auto out = rig.play(at(fadeMs) + kRate / 4);
        EXPECT_GT(peak(out, at(fadeMs * 3 / 10), at(fadeMs * 4 / 10)), 0.005f) << "still fading";
        EXPECT_LT(peak(out, at(fadeMs + 15), out.size()), 0.002f) << "silent once faded";

        controller->transport().resume(fadeMs);
        ASSERT_TRUE(eventually([&] { return rec.has("resumed"); }));
        const auto in = rig.play(at(fadeMs) + kRate / 4);
        EXPECT_LT(peak(in, 0, at(fadeMs * 4 / 10)), 0.075f) << "still low";
        EXPECT_GT(peak(in, at(fadeMs + 15), in.size()), 0.45f) << "whole once faded in";
    }
}

// The fade a pause or resume is heard with is the command's own, whatever the controller's
// settings say: a zero one cuts the sound at once, a longer one is still heard a third of
// the way in. The settings are set far from every case so that a command falling back on
// them shows.
TEST_F(ControllerTest, APauseOrResumeIsHeardWithTheFadeOfItsCommand) {
    makeQueueFiles({440}, 30.0);
    controller->transportSettings().setPauseFadeMs(1000);
    controller->transportSettings().setResumeFadeMs(1000);
    ASSERT_TRUE(controller->transport().play(queue()));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(settle());
    rig.play(kRate / 10);
    const auto at = [](uint32_t ms) { return static_cast<size_t>(ms) * kRate / 1000; };
    struct Case {
        uint32_t fadeMs;
        bool heardFading;
    };
    for (const Case c : {Case{0, false}, Case{200, true}}) {
        SCOPED_TRACE(c.fadeMs);
        rec.clear();
        controller->transport().pause(c.fadeMs);
        ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
        const auto out = rig.play(at(c.fadeMs) + kRate / 4);
        if (c.heardFading) {
            EXPECT_GT(peak(out, at(c.fadeMs * 3 / 10), at(c.fadeMs * 4 / 10)), 0.005f)
                << "still fading";
            EXPECT_LT(peak(out, at(c.fadeMs + 15), out.size()), 0.002f) << "silent once faded";
        } else {
            EXPECT_LT(peak(out, 0, out.size()), 0.002f) << "cut at once";
        }

        controller->transport().resume(c.fadeMs);
        ASSERT_TRUE(eventually([&] { return rec.has("resumed"); }));
        const auto in = rig.play(at(c.fadeMs) + kRate / 4);
        if (c.heardFading) EXPECT_LT(peak(in, 0, at(c.fadeMs * 4 / 10)), 0.075f) << "still low";
        EXPECT_GT(peak(in, at(c.fadeMs + 15), in.size()), 0.45f) << "whole once faded in";
    }
}

TEST_F(ControllerTest, AQueuePlaysToItsEndTrackAfterTrackAndThePreviousRuleHolds) {
    makeQueueFiles({440, 880}, 0.5);
    auto q = queue();
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("track item-1", kRate * 6)) << "the second track follows the first";
    ASSERT_TRUE(pumpUntil("stopped", kRate * 6)) << "the queue ends after its last item";
    EXPECT_FALSE(controller->isPlaying());
    EXPECT_FALSE(controller->transport().next()) << "nothing to play";

    EXPECT_FALSE(player::TransportFront::previousRestartsTrack(14999));
    EXPECT_TRUE(player::TransportFront::previousRestartsTrack(15000));
}

TEST_F(ControllerTest, PreviousLateInATrackRestartsIt) {
    makeQueueFiles({440, 880}, 20.0);
    auto q = queue(1);
    ASSERT_TRUE(controller->transport().play(q, 16000));
    ASSERT_TRUE(pumpUntil("started"));
    rig.play(kRate / 4);
    ASSERT_GE(controller->getPositionMs(), 15000u);
    rec.clear();
    EXPECT_TRUE(controller->transport().previous());
    // The restart is a seek to 0 on the same track: it lands once the fill thread has
    // carried it out and the device has played some of it.
    unsigned int target = 0;
    const auto notYet = [&] {
        return controller->getPendingSeek(&target) || controller->getPositionMs() >= 5000;
    };
    ASSERT_TRUE(pumpWhile(notYet)) << controller->getPositionMs() << " ms, seek to " << target;
    EXPECT_EQ(controller->getUiTrackIndex(), 1u) << "restarted, not gone back";
    EXPECT_FALSE(rec.has("track item-0"));
}

TEST_F(ControllerTest, SetVolumeMapsLevelsToDecibels) {
    struct Case {
        float level;
        float db;
    };
    for (const Case& c :
         {Case{0.0f, -60.0f}, Case{2.0f, 0.0f}, Case{0.5f, -6.0206f}, Case{NAN, 0.0f}}) {
        controller->transport().setVolume(c.level);
        EXPECT_NEAR(rig.mixer->getVolumeDb(), c.db, 0.01) << c.level;
    }
    controller->transport().setVolume(0.0f);
    EXPECT_EQ(controller->transport().getVolume(), 0.0f);
}

TEST_F(ControllerTest, AnOpenThatLandsDuringTheStopFadeDoesNotStartTheQueueAgain) {
    vtest::LogCapture log;
    makeQueueFiles({440, 880, 1320}, 3.0);
    // A long stop fade, so that the open the second skip starts lands while it runs. The
    // stop is queued before that open begins, so it is handled first.
    controller->transportSettings().setStopFadeMs(1500);
    ASSERT_TRUE(controller->transport().play(queue()));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(settle());
    rec.clear();
    EXPECT_TRUE(controller->transport().next());
    EXPECT_TRUE(controller->transport().next());
    controller->transport().stop();
    const uint64_t from = rig.device->capturedFrames();
    ASSERT_TRUE(pumpUntil("stopped", kRate * 600));
    EXPECT_FALSE(log.contains("STREAM_CREATED: track 2 playing")) << "started under the stop";
    ASSERT_LT(rig.device->capturedFrames(),
              platform::audio::VirtualDeviceConfig{}.captureLimitFrames)
        << "the device kept all it played";
    const auto audio = rig.leftSince(from + kRate / 5);
    if (peak(audio, 0, audio.size()) > 0.05f) {
        EXPECT_GT(std::fabs(frequencyOf(audio, 0, audio.size()) - 1320), 100)
            << "the third track sounded under the stop";
    }
    EXPECT_EQ(rec.count("stopped"), 1u);
    EXPECT_FALSE(controller->isPlaying());
    EXPECT_EQ(rig.mixer->inputCount(), 0u);
}

TEST_F(ControllerTest, EventsFromAReplacedMixerAreDropped) {
    vtest::LogCapture log;
    makeQueueFiles({440, 880}, 3.0);
    ASSERT_TRUE(controller->transport().play(queue()));
    ASSERT_TRUE(pumpUntil("started"));
    rec.clear();
    const uint64_t oldGeneration = controller->getMixerGeneration();
    auto replacement = Mixer::create({4, 50, kRate, 2});
    controller->publishMixer(replacement);
    controller->rewireMixerEventHandler();
    EXPECT_EQ(controller->getMixerGeneration(), oldGeneration + 1);
    // The old mixer still reports its inputs leaving; the controller must not advance.
    for (auto& in : rig.mixer->getInputs()) rig.mixer->removeInput(in.stream);
    // A pause queued behind those events tells when they have been handled.
    controller->transport().pause(0);
    ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
    EXPECT_TRUE(log.contains("Ignoring lifecycle event from retired mixer generation " +
                             std::to_string(oldGeneration)));
    EXPECT_FALSE(rec.has("track item-1"));
    EXPECT_FALSE(rec.has("stopped"));
    EXPECT_EQ(controller->getUiTrackIndex(), 0u);
    controller->publishMixer(rig.mixer);
}

TEST_F(ControllerTest, AUrlThatIsNeitherHttpNorAChosenFileIsRefused) {
    vtest::LogCapture log;
    makeQueueFiles({440}, 1.0);
    auto sneaky = std::make_shared<player::PlayQueueItem>();
    sneaky->id = "sneaky";
    sneaky->url = items[0]->url;  // a real file, but not one the user queued
    auto odd = std::make_shared<player::PlayQueueItem>();
    odd->id = "odd";
    odd->url = "smb://host/share/x.flac";
    odd->localFile = true;
    items = {sneaky, odd};
    auto q = queue();
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(eventually([&] { return rec.has("stopped"); }));
    EXPECT_EQ(q->getItem(0)->cacheState, player::CacheState::CACHE_ERROR);
    EXPECT_EQ(q->getItem(1)->cacheState, player::CacheState::CACHE_ERROR);
    EXPECT_TRUE(log.contains("refusing URI that is neither http(s) nor a chosen local file"));
    EXPECT_TRUE(rig.mixer->getInputs().empty());
}

// Commands from several threads at once: the queue, its indexes and item ids are only
// written on the loop.
TEST_F(ControllerTest, CommandsFromManyThreadsAreHandedToTheLoop) {
    makeQueueFiles({440, 660, 880, 990}, 2.0);
    auto q = queue();
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("started"));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                controller->transport().skipTo("item-" + std::to_string((i + t) % 4), "");
                controller->transport().setRepeatMode(static_cast<unsigned char>((i + t) % 3));
                (void)controller->getPositionMs();
                (void)controller->transport().getCurrentItem();
            }
        });
    std::thread reader([&] {
        while (!done.load()) (void)controller->getBufferingInfo();
    });
    for (auto& t : threads) t.join();
    controller->transport().setRepeatMode(0);
    controller->transport().skipTo("item-2", "");
    // Handed over behind everything above: once it is heard, the loop has caught up.
    controller->transport().pause(0);
    ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
    done = true;
    reader.join();
    EXPECT_EQ(controller->getRepeatMode(), 0);
    EXPECT_EQ(controller->getUiTrackIndex(), 2u);
    EXPECT_EQ(q->getCurrentIndex(), 2u);
    EXPECT_EQ(controller->transport().getCurrentItem()->id, "item-2");
}

TEST(ControllerShutdown, OwnLoopSuppliedRunningLoopAndSuppliedIdleLoop) {
    vtest::LogCapture log;
    auto mixer = Mixer::create({4, 50, kRate, 2});
    // Own loop: "pbc-loop" is joined before the destructor returns.
    {
        auto c = std::make_shared<Controller>(mixer, Controller::Config{});
        c->transport().setVolume(1.0f);
        c.reset();
    }
    // A supplied loop running on another thread: the shutdown sentinel is processed there.
    {
        player::EventLoop loop;
        std::thread runner([&] { loop.run(); });
        ASSERT_TRUE(eventually([&] { return loop.isRunning(); }));
        Controller::Config cfg;
        cfg.eventLoop = &loop;
        std::shared_ptr<Controller> c;
        std::atomic<bool> built{false};
        loop.post([&] {
            c = std::make_shared<Controller>(mixer, cfg);
            built = true;
        });
        ASSERT_TRUE(eventually([&] { return built.load(); }));
        c.reset();
        // Destroyed on the loop thread itself: no wait, no sentinel.
        std::atomic<bool> destroyed{false};
        loop.post([&] {
            auto onLoop = std::make_shared<Controller>(mixer, cfg);
            onLoop.reset();
            destroyed = true;
        });
        ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
        loop.post([&] { loop.stop(); });
        runner.join();
    }
    // A supplied loop that is not running: the destroying thread drains the sentinel.
    {
        player::EventLoop idle;
        Controller::Config cfg;
        cfg.eventLoop = &idle;
        auto c = std::make_shared<Controller>(mixer, cfg);
        c.reset();
    }
    EXPECT_FALSE(log.contains("shutdown sentinel not processed"));
}

TEST_F(ControllerTest, PrepareWaitsPausedAndTheFirstNavigationResumes) {
    makeQueueFiles({440, 880}, 3.0);
    auto q = queue();
    controller->transport().prepare(q, 0);
    ASSERT_TRUE(eventually([&] { return rec.has("paused") && rec.has("track item-0"); }));
    EXPECT_TRUE(controller->isPlaying());
    EXPECT_TRUE(controller->isPaused());
    auto quiet = rig.play(kRate / 4);
    EXPECT_LT(peak(quiet, 0, quiet.size()), 0.01f) << "prepared, not sounding";
    EXPECT_TRUE(controller->transport().next());
    ASSERT_TRUE(pumpUntil("resumed"));
    ASSERT_TRUE(pumpUntil("track item-1"));
    ASSERT_TRUE(settle());
    rig.play(kRate / 4);
    auto sounding = rig.play(kRate / 4);
    EXPECT_NEAR(frequencyOf(sounding, 0, sounding.size()), 880, 20);
    EXPECT_FALSE(controller->isPaused());
}

// Another queue played over a prepared (paused) one plays, and the observers that were
// told of the pause hear of its end at once, not only when the new track sounds.
TEST_F(ControllerTest, AnotherQueuePlayedOverAPreparedOneIsToldAsAResume) {
    makeQueueFiles({440, 880}, 3.0);
    controller->transport().prepare(queue(), 0);
    ASSERT_TRUE(eventually([&] { return rec.has("paused") && rec.has("track item-0"); }));
    ASSERT_TRUE(controller->transport().play(queue(1)));
    ASSERT_TRUE(eventually([&] { return rec.has("resumed"); }));
    EXPECT_FALSE(controller->isPaused());
    ASSERT_TRUE(pumpUntil("track item-1"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rec.count("resumed"), 1u);
}

// A resume right behind a prepare (as a remote's play-media does) reaches the loop after
// the prepare; it is not lost there.
TEST_F(ControllerTest, AResumeRightAfterAPrepareStartsPlayback) {
    makeQueueFiles({440}, 3.0);
    controller->transport().prepare(queue(), 0);
    controller->transport().resume(0);
    ASSERT_TRUE(pumpUntil("resumed"));
    ASSERT_TRUE(pumpUntil("buffering off"));
    ASSERT_TRUE(settle());
    rig.play(kRate / 4);
    auto sounding = rig.play(kRate / 4);
    EXPECT_NEAR(frequencyOf(sounding, 0, sounding.size()), 440, 15);
    EXPECT_FALSE(controller->isPaused());
}

TEST_F(ControllerTest, PendingSeekAnswersPositionAndBufferingIsPacked) {
    makeQueueFiles({440}, 3.0);
    EXPECT_FALSE(controller->transport().seek(1000)) << "nothing playing";
    ASSERT_TRUE(controller->transport().play(queue()));
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(controller->transport().seek(90000));
    EXPECT_EQ(controller->getPositionMs(), 90000u) << "until the seek lands";

    auto progressOf = [](uint64_t info) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(info >> 32);
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    controller->onMixerUnderrun(true);
    EXPECT_EQ(controller->getBufferingInfo() & 0xFF, 1u);
    EXPECT_EQ(progressOf(controller->getBufferingInfo()), 0.0f);
    controller->onMixerUnderrun(false);
    EXPECT_EQ(controller->getBufferingInfo() & 0xFF, 0u);
    EXPECT_EQ(progressOf(controller->getBufferingInfo()), 1.0f);
    EXPECT_EQ(controller->getBufferingInfo() & 0xFFFFFF00u, 0u);
}

TEST_F(ControllerTest, RepeatModesSteerNextAndPreviousAtTheEnds) {
    makeQueueFiles({440, 880}, 3.0);
    auto q = queue(1);
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("track item-1"));
    EXPECT_FALSE(controller->transport().next()) << "last item, repeat off";
    controller->transport().setRepeatMode(2);
    ASSERT_TRUE(eventually([&] { return rec.has("repeat 2"); }));
    EXPECT_TRUE(controller->transport().next());
    ASSERT_TRUE(pumpUntil("track item-0")) << "wraps to the first item";
    EXPECT_EQ(q->getCurrentIndex(), 0u);
    rec.clear();
    EXPECT_TRUE(controller->transport().previous());
    ASSERT_TRUE(pumpUntil("track item-1")) << "back from the first item goes to the last";

    // Repeat one, with skips switching it off first.
    controller->transportSettings().setSkipDisablesRepeatOne(true);
    controller->transport().setRepeatMode(1);
    ASSERT_TRUE(eventually([&] { return rec.has("repeat 1"); }));
    rec.clear();
    controller->transport().setRepeatMode(0);
    controller->transport().setRepeatMode(1);
    ASSERT_TRUE(eventually([&] { return rec.count("repeat 1") == 1; }));
    EXPECT_FALSE(controller->transport().next())
        << "repeat one is switched off, and the last item has no next";
    ASSERT_TRUE(eventually([&] { return rec.count("repeat 0") == 2; }));
    EXPECT_EQ(controller->getRepeatMode(), 0);
}
