#include <gtest/gtest.h>

#include <future>

#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/playback/controller_output_rig.h"
#include "tests/engine/playback/list_play_queue.h"

using ctltest::Controller;
using namespace vtest;

namespace player {

// Puts the controller where a crossfade leaves it once the crossover has switched the UI
// to the incoming track: both tracks on the mixer, the incoming one the UI position stream
// and the UI pair on it, the mixer pair still on the outgoing track. The incoming track
// sounds in place of the input the controller had scheduled for it: left on the mixer, that
// one would be a third input, which the controller drops as excess (and with it, maybe,
// the stream a seek was just handed to).
struct PlaybackControllerProbe {
    static void enterCrossover(PlaybackController& c, size_t incoming) {
        std::promise<void> done;
        c.onLoopInOrder([&] {
            std::shared_ptr<Stream> scheduled;
            {
                auto rec = c.streams_.lock();
                scheduled =
                    rec->nextInput ? rec->nextInput : std::shared_ptr<Stream>(rec->nextStream);
            }
            if (scheduled) {
                c.mixerSnapshot()->removeInput(scheduled);
                c.deferStreamDestruction({std::move(scheduled)});
            }
            auto stream = c.factory_->create(incoming, PlaybackController::StreamMode::Immediate);
            if (stream) c.factory_->buildChain(stream, false);
            if (!stream || !c.mixerSnapshot()->addInput(stream)) {
                ADD_FAILURE() << "the incoming track could not join the mixer";
                done.set_value();
                return;
            }
            const std::string id = c.itemIdAt(incoming);
            {
                auto rec = c.streams_.lock();
                rec->nextStream = stream;
                rec->nextInput = stream;
                rec->crossoverStream = stream;
            }
            {
                std::lock_guard<std::mutex> lock(c.stateMutex);
                c.uiItemId = id;
            }
            c.state_.setUiTrackIndex(incoming);
            done.set_value();
        });
        done.get_future().wait();
    }
    // Returns once the controller's loop has run everything queued before this call.
    static void drainLoop(PlaybackController& c) {
        std::promise<void> done;
        c.onLoopInOrder([&] { done.set_value(); });
        done.get_future().wait();
    }
    // Runs `query` on this thread while the loop holds the stream lock, as it does while it
    // changes the streams.
    template <typename Query>
    static void whileLoopHoldsStreams(PlaybackController& c, Query&& query) {
        std::promise<void> held, release;
        c.onLoopInOrder([&] {
            auto rec = c.streams_.lock();
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        query();
        release.set_value();
        drainLoop(c);
    }
};

}  // namespace player

namespace {

constexpr uint32_t kSeekRate = 48000;

struct SeekTest : ::testing::Test {
    TempDir dir;
    OutputRig rig{kSeekRate};
    Recorder rec;
    std::shared_ptr<Controller> controller;
    std::vector<std::shared_ptr<player::PlayQueueItem>> items;

    void addTrack(const std::vector<Tone>& tones) {
        auto item = std::make_shared<player::PlayQueueItem>();
        item->id = "item-" + std::to_string(items.size());
        item->title = "Track " + std::to_string(items.size());
        item->url =
            makeToneFlac(dir, "t" + std::to_string(items.size()) + ".flac", tones, kSeekRate);
        item->localFile = true;
        items.push_back(item);
    }
    std::shared_ptr<ListPlayQueue> queue() {
        auto q = std::make_shared<ListPlayQueue>(items, 30, 0);
        q->load("local");
        return q;
    }
    void SetUp() override {
        Controller::Config c;
        c.overlap.loudnessLeveling = false;
        controller = std::make_shared<Controller>(rig.mixer(), c);
        controller->addObserver(&rec);
    }
    void TearDown() override { controller.reset(); }
    void startPlaying() {
        ASSERT_TRUE(controller->transport().play(queue()));
        ASSERT_TRUE(rig.pumpUntil([&] { return rec.has("started"); }));
        ASSERT_TRUE(rig.settle());
        rig.pump(kSeekRate / 4);
    }
    // The fill threads get ahead of the device after a seek (the test pumps far faster than
    // real time), so that a measurement hears no refill gaps.
    [[nodiscard]] bool settle() { return rig.settle(); }
    // A seek's cross-fade (the old audio fading out over the new) sounds from the first
    // frame the new position maps to, which is what releases the seek: the device may be
    // only a block past that when the release is seen. The rest of the fade is played out
    // before the new position's audio is measured.
    void playOutSeekFade() {
        rig.pump(uint64_t{ctltest::kRate} * controller->transportSettings().seekFadeMs() / 1000);
    }
    bool pending() {
        unsigned int ms = 0;
        return controller->getPendingSeek(&ms);
    }
    // Pumps until the pending seek is released; every position read meanwhile is kept.
    [[nodiscard]] bool pumpUntilSeekMaps(std::vector<unsigned int>* positions = nullptr) {
        return rig.pumpUntil([&] {
            if (positions) positions->push_back(controller->getPositionMs());
            return !pending();
        });
    }
};

}  // namespace

TEST_F(SeekTest, PositionShowsTheTargetUntilItMapsAndTheLastOfTwoQuickSeeksWins) {
    addTrack({{440, 5}, {880, 5}, {1320, 6}});
    startPlaying();

    ASSERT_TRUE(controller->transport().seek(7000));
    EXPECT_EQ(controller->getPositionMs(), 7000u) << "at once, before the stream moved";
    std::vector<unsigned int> positions;
    ASSERT_TRUE(pumpUntilSeekMaps(&positions));
    for (unsigned int p : positions) EXPECT_GE(p, 7000u) << "never back to the old audio";
    EXPECT_LT(controller->getPositionMs(), 8000u);
    ASSERT_TRUE(settle());
    playOutSeekFade();
    size_t m = rig.mark();
    rig.pump(kSeekRate / 10);
    auto audio = rig.since(m);
    EXPECT_NEAR(frequencyOf(audio, 0, audio.size(), kSeekRate), 880, 20);

    // The first seek's event is overtaken by the second's record: only 13 s is carried out.
    ASSERT_TRUE(controller->transport().seek(2000));
    ASSERT_TRUE(controller->transport().seek(13000));
    EXPECT_EQ(controller->getPositionMs(), 13000u);
    positions.clear();
    ASSERT_TRUE(pumpUntilSeekMaps(&positions));
    for (unsigned int p : positions) EXPECT_GE(p, 13000u) << "the first seek never shows";
    ASSERT_TRUE(settle());
    playOutSeekFade();
    m = rig.mark();
    rig.pump(kSeekRate / 10);
    audio = rig.since(m);
    EXPECT_NEAR(frequencyOf(audio, 0, audio.size(), kSeekRate), 1320, 25);
    EXPECT_GE(controller->getPositionMs(), 13000u);
    EXPECT_LT(controller->getPositionMs(), 14000u);
}

// A position asked for while the loop holds the streams does not wait for the lock: it is
// the last one reported, not 0 (a lyrics line looked up at 0 during a pause, say).
TEST_F(SeekTest, APositionAskedWhileTheLoopHoldsTheStreamsIsTheLastOneReported) {
    addTrack({{440, 5}});
    startPlaying();
    const unsigned int before = controller->getPositionMs();
    ASSERT_GT(before, 0u);
    unsigned int during = 0;
    player::PlaybackControllerProbe::whileLoopHoldsStreams(
        *controller, [&] { during = controller->getPositionMs(); });
    EXPECT_EQ(during, before);
    EXPECT_EQ(controller->getPositionMs(), before) << "the device did not move meanwhile";
}

TEST_F(SeekTest, SeekWhilePausedFlushesTheOutputAndHoldsSilenceUntilResume) {
    LogCapture log;
    controller->transportSettings().setResumeFadeMs(
        0);  // so that anything left of the old audio is heard at full level
    addTrack({{440, 5}, {880, 5}});
    startPlaying();
    controller->transport().pause(0);
    ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
    rig.pump(kSeekRate / 5);
    auto m = rig.mixer();
    const uint64_t discardedBefore = m->discardedFrames();

    ASSERT_TRUE(controller->transport().seek(7000));
    EXPECT_TRUE(eventually([&] { return m->discardedFrames() > discardedBefore; }))
        << "the mixed audio of before the seek is dropped";
    EXPECT_TRUE(rec.has("seeked 7000"));
    EXPECT_EQ(m->masterGain(), 0.0f);
    // Paused output cannot show the new position, so the seek stays pending however long,
    // and the wait is told once, not at every look.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(pending());
    EXPECT_EQ(controller->getPositionMs(), 7000u);
    const auto lines = log.lines();
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Still waiting for post-seek mapping") !=
                                       std::string::npos;
                            }),
              1);

    controller->transport().resume(0);
    ASSERT_TRUE(eventually([&] { return rec.has("resumed"); }));
    const size_t mark = rig.mark();
    rig.pump(kSeekRate / 4);
    auto audio = rig.since(mark);
    size_t onset = 0;
    while (onset < audio.size() && std::fabs(audio[onset]) < 0.05f) ++onset;
    ASSERT_LT(onset + 1200, audio.size()) << "sound after resume";
    EXPECT_NEAR(frequencyOf(audio, onset, onset + 1200, kSeekRate), 880, 25)
        << "the first sound is the new position";
    EXPECT_EQ(m->masterGain(), 1.0f);
    ASSERT_TRUE(pumpUntilSeekMaps());
    EXPECT_GE(controller->getPositionMs(), 7000u);
    EXPECT_LT(controller->getPositionMs(), 8000u);
}

TEST_F(SeekTest, SeekAfterTheCrossoverSwitchCutsTheOutgoingTrackAndMovesTheIncomingOne) {
    addTrack({{440, 10}});
    addTrack({{0, 10}});  // silent: whatever sounds after the seek is the outgoing track
    startPlaying();
    ASSERT_TRUE(eventually([&] { return rig.mixer()->getInputs().size() == 2; }))
        << "the next track is scheduled";
    player::PlaybackControllerProbe::enterCrossover(*controller, 1);
    ASSERT_EQ(controller->getUiTrackIndex(), 1u);
    ASSERT_EQ(controller->getMixerTrackIndex(), 0u);
    rig.pump(kSeekRate / 10);

    ASSERT_TRUE(controller->transport().seek(4000));
    ASSERT_TRUE(eventually([&] { return controller->getMixerTrackIndex() == 1; }))
        << "the handover is finished";
    EXPECT_TRUE(rec.has("seeked 4000"));
    player::PlaybackControllerProbe::drainLoop(*controller);  // the rest of the seek event
    EXPECT_EQ(controller->getUiTrackIndex(), 1u);
    const size_t mark = rig.mark();
    rig.pump(kSeekRate / 4);
    auto audio = rig.since(mark);
    // Up to the mixer's 50 ms of already mixed audio, then a 50 ms fade (a 250 ms one would
    // still sound at a tenth of its level here).
    EXPECT_GT(peakOf(audio, 0, 480), 0.3f) << "not cut off at once";
    EXPECT_LT(peakOf(audio, kSeekRate * 120 / 1000, audio.size()), 0.01f);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.mixer()->getInputs().size() == 1; }));
    EXPECT_EQ(rig.mixer()->getInputs()[0].stream->itemId, "item-1");
    ASSERT_TRUE(pumpUntilSeekMaps());
    EXPECT_GE(controller->getPositionMs(), 4000u) << "the incoming track moved";
    EXPECT_LT(controller->getPositionMs(), 5000u);
}

// A mapping that never reaches the output (here a device that stopped asking for audio)
// must not freeze the reported position at the target.
TEST_F(SeekTest, ASeekThatNeverMapsGivesWayToTheRealPosition) {
    LogCapture log;
    addTrack({{440, 10}});
    startPlaying();
    const unsigned int before = controller->getPositionMs();
    ASSERT_TRUE(controller->transport().seek(6000));
    EXPECT_EQ(controller->getPositionMs(), 6000u);
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    EXPECT_LT(controller->getPositionMs(), before + 1000) << "released to where the output is";
    EXPECT_TRUE(log.contains("Still waiting for post-seek mapping at output"));
    EXPECT_TRUE(log.contains("Post-seek mapping never reached the output"));
}

// A seek recorded before the track's stream exists is applied when the stream joins the
// mixer; one to the start resolves without moving anything.
TEST_F(SeekTest, PlayFromAnOffsetSeeksTheNewStreamWhenItJoinsTheMixer) {
    LogCapture log;
    addTrack({{440, 5}, {880, 5}});
    struct Case {
        unsigned int offset;
        double hz;
    };
    for (const Case& c : {Case{6000, 880}, Case{0, 440}}) {
        ASSERT_TRUE(controller->transport().play(queue(), c.offset));
        ASSERT_TRUE(rig.pumpUntil([&] { return pending() && controller->isPlaying(); }))
            << "recorded on the loop";
        std::vector<unsigned int> positions;
        ASSERT_TRUE(pumpUntilSeekMaps(&positions)) << c.offset;
        for (unsigned int p : positions) EXPECT_GE(p, c.offset) << "offset " << c.offset;
        ASSERT_TRUE(settle());
        const size_t m = rig.mark();
        rig.pump(kSeekRate / 10);
        auto audio = rig.since(m);
        EXPECT_NEAR(frequencyOf(audio, 0, audio.size(), kSeekRate), c.hz, 20) << c.offset;
        EXPECT_LT(controller->getPositionMs(), c.offset + 1000);
    }
    EXPECT_TRUE(log.contains("Position anchor: 6000 ms after seek (track 0)"));
}

// A seek past the end of a track ends it as its end would: the next track starts (from its
// start), and after the last one playback stops; the position never runs on past the end.
TEST_F(SeekTest, ASeekPastTheEndEndsTheTrack) {
    addTrack({{440, 2}});
    addTrack({{880, 2}});
    startPlaying();
    ASSERT_TRUE(controller->transport().seek(20000));
    ASSERT_TRUE(rig.pumpUntil([&] { return rec.has("track item-1"); })) << "the next track follows";
    ASSERT_TRUE(settle());
    EXPECT_LT(controller->getPositionMs(), 1500u);
    // Once the old track's fade has played out, the next one is heard from its start.
    playOutSeekFade();
    const size_t m = rig.mark();
    rig.pump(kSeekRate / 10);
    auto audio = rig.since(m);
    EXPECT_NEAR(frequencyOf(audio, 0, audio.size(), kSeekRate), 880, 20);
    ASSERT_TRUE(controller->transport().seek(20000));
    ASSERT_TRUE(rig.pumpUntil([&] { return rec.has("stopped"); })) << "the last one stops";
}
