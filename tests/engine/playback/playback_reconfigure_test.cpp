/*
 * Runs a playback controller against a pumped output rig to check when a change of sample rate or
 * channel count reopens the output, and what is heard around it. A test adds generated FLAC
 * tracks, then calls start, which builds the queue from them, so tracks added later would not be
 * in it. From there it alternates between waiting for the controller and pumping frames, since
 * audio moves on only when pumped. The controller's format requests reach the rig through a
 * callback and are compared as a list, so a surplus request fails a test as surely as a wrong one.
 */
#include <gtest/gtest.h>

#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/playback/controller_output_rig.h"
#include "tests/engine/playback/list_play_queue.h"

using Controller = player::PlaybackController;
using namespace vtest;

namespace {

// The output starts at 48 kHz; the controller's rebuild requests go to the rig, which
// reopens the device at the asked format.
struct ReconfigureTest : ::testing::Test {
    TempDir dir;
    OutputRig rig{48000};
    Recorder rec;
    std::shared_ptr<Controller> controller;
    std::vector<std::shared_ptr<player::PlayQueueItem>> items;

    void addTrack(const std::vector<Tone>& tones, uint32_t rate, unsigned channels = 2) {
        auto item = std::make_shared<player::PlayQueueItem>();
        // Ids count from the list size before the push, so the first track is item-0 and tests can
        // wait for events such as "track item-1".
        item->id = "item-" + std::to_string(items.size());
        item->title = "Track " + std::to_string(items.size());
        item->url =
            makeToneFlac(dir, "t" + std::to_string(items.size()) + ".flac", tones, rate, channels);
        item->localFile = true;
        items.push_back(item);
    }
    // Rate mode 0 holds the output at fixedRate and mode 1 follows the track; channel mode 1
    // follows the source's channels. It returns once the track has started and the rig has
    // settled.
    void start(uint8_t rateMode, uint32_t fixedRate, uint8_t channelMode = 0,
               uint8_t deviceMaxChannels = 0) {
        Controller::Config c;
        // Leveling could shift the peaks, which the tests compare with fixed levels.
        c.overlap.loudnessLeveling = false;
        c.sampleRateMode = rateMode;
        c.sampleRate = fixedRate;
        c.channelMode = channelMode;
        c.channels = 2;
        c.rebuildAudio = [this](uint32_t rate, uint8_t channels) {
            return rig.rebuild(rate, channels);
        };
        // With 0 the callback stays unset and no cap applies. The value is captured by copy
        // because the parameter is gone once start returns.
        if (deviceMaxChannels)
            c.deviceMaxChannels = [deviceMaxChannels] { return deviceMaxChannels; };
        controller = std::make_shared<Controller>(rig.mixer(), c);
        controller->addObserver(&rec);
        auto q = std::make_shared<ListPlayQueue>(items, 30, 0);
        q->load("local");
        ASSERT_TRUE(controller->transport().play(q));
        ASSERT_TRUE(rig.pumpUntil([&] { return rec.has("started"); }));
        ASSERT_TRUE(rig.settle());
    }
    // The controller holds a pointer to rec and a callback into rig, so it is released while both
    // still exist.
    void TearDown() override { controller.reset(); }
    // The stretch of heard audio since mark at the rate the device ran at last.
    std::vector<float> heardAtLastRate(size_t mark, uint32_t* rate) {
        // Taking the later of the two points keeps samples of two rates out of one measurement:
        // with a mark at 1000 and a change at 1500, the stretch starts at 1500. At least one
        // change must be recorded, as back() needs an entry.
        auto changes = rig.rateChanges();
        *rate = changes.back().rate;
        return rig.since(std::max(mark, changes.back().at));
    }
};

}  // namespace

TEST_F(ReconfigureTest, MatchSourceRebuildsTheOutputForATrackStartedOnAnEmptyMixer) {
    LogCapture log;
    addTrack({{440, 3}}, 48000);
    // Stands between the playing track and item-2, so that the skip goes past the scheduled one.
    addTrack({{660, 3}}, 48000);
    addTrack({{880, 3}}, 44100);
    start(1, 0);
    EXPECT_TRUE(rig.rebuilds().empty()) << "the first track already matches the output";
    // A skip past the scheduled track rebuilds the mix; the old track only fades out, so
    // nothing live stands in the way of the new format.
    ASSERT_TRUE(controller->transport().skipTo("item-2", ""));
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.rebuilds().empty(); }));
    EXPECT_EQ(rig.rebuilds(), (std::vector<std::pair<uint32_t, uint8_t>>{{44100, 2}}));
    ASSERT_TRUE(rig.pumpUntil([&] { return rec.has("track item-2"); }));
    const size_t mark = rig.mark();
    ASSERT_TRUE(rig.settle());
    rig.pump(44100 / 2);
    uint32_t rate = 0;
    auto audio = heardAtLastRate(mark, &rate);
    EXPECT_EQ(rate, 44100u) << "the device runs at the track's rate";
    EXPECT_EQ(controller->mixerSnapshot()->getFormat().sampleRate, 44100u);
    EXPECT_EQ(controller->mixerSnapshot(), rig.mixer());
    EXPECT_GT(peakOf(audio, audio.size() / 2, audio.size()), 0.5f);
    EXPECT_NEAR(frequencyOf(audio, audio.size() / 2, audio.size(), rate), 880, 20)
        << "played at its own rate";
    // The literals are split because a hex escape takes in every hex digit after it, so the 4 of
    // 44100 would become part of \x92.
    EXPECT_TRUE(
        log.contains("Match Source: reconfiguring 48000\xE2\x86\x92"
                     "44100 Hz, 2\xE2\x86\x92"
                     "2 ch"));
}

TEST_F(ReconfigureTest, AGaplessNextTrackAtAnotherRatePlaysResampled) {
    addTrack({{440, 0.6}}, 48000);
    addTrack({{880, 3}}, 44100);
    start(1, 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return rec.has("track item-1"); }));
    const size_t mark = rig.mark();
    // Each block only once the resampling fill thread has caught up again.
    for (int i = 0; i < 48000 / 512; ++i) {
        // 48000 / 512 gives 93 blocks, or 47616 frames, just under a second.
        ASSERT_TRUE(rig.settle()) << "block " << i;
        rig.pump(512);
    }
    EXPECT_TRUE(rig.rebuilds().empty()) << "the output is never rebuilt under a playing track";
    EXPECT_EQ(controller->mixerSnapshot()->getFormat().sampleRate, 48000u);
    auto audio = rig.since(mark);
    ASSERT_GT(audio.size(), 48000u / 2);
    // Played without resampling, the tone would sound at 880 * 48000 / 44100, about 958 Hz, far
    // outside the tolerance.
    EXPECT_NEAR(frequencyOf(audio, audio.size() / 2, audio.size(), 48000), 880, 20)
        << "resampled to the output";
}

TEST_F(ReconfigureTest, ChangingTheRateWhilePlayingFadesOutRebuildsAndFadesBackInAtThePosition) {
    LogCapture log;
    addTrack({{440, 12}}, 48000);
    start(0, 48000);
    rig.pump(48000 * 2);
    const unsigned int before = controller->getPositionMs();
    ASSERT_GT(before, 1500u);

    controller->setOutputFormat(0, 44100, 0, 2);
    // The factor is below 1 while the gain falls and above 1 while it rises. Nothing is pumped
    // during this wait, so the mark below precedes the faded audio.
    ASSERT_TRUE(eventually([&] { return rig.mixer()->masterGainFactor() < 1.0f; }))
        << "fade-out started";
    size_t mark = rig.mark();
    rig.pump(48000 * 45 / 100);
    auto fade = rig.since(mark);
    ASSERT_GE(fade.size(), 48000u * 45 / 100);
    EXPECT_GT(peakOf(fade, 0, 480), 0.5f) << "not cut off";
    // 400 ms from full level to -60 dB: about -22 dB after 150 ms.
    const float mid = peakOf(fade, 48000 * 140 / 1000, 48000 * 160 / 1000);
    // -22.5 dB is a factor of about 0.075. A linear ramp would still be near 0.6 here and fail the
    // upper bound.
    EXPECT_GT(mid, 0.03f);
    EXPECT_LT(mid, 0.1f);
    EXPECT_LT(peakOf(fade, 48000 * 400 / 1000, fade.size()), 0.002f);

    // Once faded, the output is rebuilt at the new rate and the track goes on from there.
    ASSERT_TRUE(eventually([&] { return !rig.rebuilds().empty(); }));
    EXPECT_EQ(rig.rebuilds(), (std::vector<std::pair<uint32_t, uint8_t>>{{44100, 2}}));
    mark = rig.mark();
    ASSERT_TRUE(rig.settle());
    rig.pump(44100 * 8 / 10);
    uint32_t rate = 0;
    auto back = heardAtLastRate(mark, &rate);
    EXPECT_EQ(rate, 44100u);
    ASSERT_GT(back.size(), 44100u * 7 / 10);
    EXPECT_LT(peakOf(back, 0, 441), 0.05f) << "starts silent";
    EXPECT_GT(peakOf(back, 44100 * 6 / 10, back.size()), 0.5f)
        << "back at full level after the fade-in";
    EXPECT_NEAR(frequencyOf(back, 44100 * 6 / 10, back.size(), rate), 440, 15);
    const unsigned int after = controller->getPositionMs();
    // About 450 ms of fade and 800 ms at the new rate were pumped, so roughly before + 1250 is
    // expected; a restarted track would stand near 800 ms.
    EXPECT_GT(after, before + 300) << "continued, not restarted";
    EXPECT_LT(after, before + 1800);
    EXPECT_TRUE(
        log.contains("Reconfigure: fading out for 48000\xE2\x86\x92"
                     "44100 Hz, 2\xE2\x86\x92"
                     "2 ch"));
    EXPECT_TRUE(log.contains("Completing reconfigure to 44100 Hz / 2 ch"));
}

TEST_F(ReconfigureTest, ChangingTheRateAndBackBeforeTheFadeEndsCancels) {
    addTrack({{440, 12}}, 48000);
    start(0, 48000);
    rig.pump(48000 / 2);
    controller->setOutputFormat(0, 96000, 0, 2);
    ASSERT_TRUE(eventually([&] { return rig.mixer()->masterGainFactor() < 1.0f; }));
    // 100 ms is a quarter of the 400 ms fade, so the change back arrives well before the rebuild
    // is due.
    rig.pump(48000 / 10);
    controller->setOutputFormat(0, 48000, 0, 2);
    ASSERT_TRUE(eventually([&] { return rig.mixer()->masterGainFactor() > 1.0f; }))
        << "fading back in";
    const size_t mark = rig.mark();
    rig.pump(48000 / 10);
    auto audio = rig.since(mark);
    EXPECT_GT(peakOf(audio, 48000 * 60 / 1000, audio.size()), 0.5f)
        << "full level again within 50 ms";
    // A rebuild that must not happen gives no event to wait for, so the controller gets time to
    // make a late one before the check.
    std::this_thread::sleep_for(300ms);
    rig.pump(48000 / 10);
    EXPECT_TRUE(rig.rebuilds().empty());
}

// A four-channel source asks for a 5.1 output in channel match mode; a device limited to
// stereo caps it, and then nothing needs rebuilding.
TEST_F(ReconfigureTest, AFourChannelSourceAsksForSixChannelsUnlessTheDeviceCapsIt) {
    struct Case {
        uint8_t deviceMax;
        std::vector<std::pair<uint32_t, uint8_t>> rebuilds;
    };
    addTrack({{440, 2}}, 48000, 4);
    // The capped case runs first: the rig is shared and its list of rebuilds is not cleared here,
    // so a six-channel rebuild would otherwise still show in the capped case.
    for (const Case& c : {Case{2, {}}, Case{0, {{48000, 6}}}}) {
        LogCapture log;
        start(0, 48000, 1, c.deviceMax);
        rig.pump(48000 / 4);
        // The cast makes the message print a number, as a uint8_t would print as a character.
        EXPECT_EQ(rig.rebuilds(), c.rebuilds) << int(c.deviceMax);
        EXPECT_EQ(controller->mixerSnapshot()->getFormat().channels, c.deviceMax ? 2 : 6);
        // The message says 6 for a four-channel file because the count is raised to the output
        // layout before the cap is applied.
        EXPECT_EQ(log.contains("Match Source: source has 6 ch, device caps at 2 ch"),
                  c.deviceMax == 2);
        // The old controller goes before the events are cleared, so that the next start waits for
        // its own "started".
        controller.reset();
        rec.clear();
    }
}
