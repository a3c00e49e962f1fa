#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/foundation/main_dispatcher.h"
#include "engine/session/local_file_queue.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/session/session_fixture.h"

namespace {

std::vector<std::string> longTones(const vtest::TempDir& dir, uint32_t rate, double seconds) {
    return {
        ctltest::makeToneFlac(dir, "o" + std::to_string(rate) + ".flac", {{440, seconds}}, rate)};
}

int countOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

using stest::onDevices;

stest::TestEngine& testEngine(stest::SessionRig& r) {
    return static_cast<stest::TestEngine&>(*r.engine);
}

}  // namespace

// Switching to another device moves the sound there; when that pinned device disappears,
// the output falls back to the system default and stops pinning the missing device.
TEST(SessionOutput, SwitchedDeviceLostFallsBackToTheSystemDefault) {
    vtest::TempDir dir;
    const auto files = longTones(dir, 44100, 30);
    vtest::VirtualRig devices;
    auto d = devices.add("d");
    auto e = devices.add("e");
    stest::SessionRig r(onDevices(devices));
    r.device = d;
    auto& s = *r.session;
    std::atomic<int> changes{0};
    s.setDeviceChangedCallback([&] { ++changes; });

    s.refreshDeviceOptions();
    const std::vector<player::BriskenSession::DeviceOption> all = {
        {"default", "System Default (Virtual d)"},
        {"virtual:d", "Virtual d"},
        {"virtual:e", "Virtual e"}};
    EXPECT_EQ(s.deviceOptions(), all);

    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    EXPECT_EQ(s.getActiveOutputDeviceUid(), "virtual:d");

    ASSERT_TRUE(s.setOutputDevice("virtual:e", 0, 32, true));
    EXPECT_EQ(s.getOutputDeviceSelection(), "virtual:e");
    EXPECT_EQ(s.getActiveOutputDeviceUid(), "virtual:e");
    r.device = e;
    ASSERT_TRUE(r.pumpUntilHeard());

    // Unplugged: the change reaches the session on the host's main thread.
    d->clearCapture();
    e->lose();
    r.device = d;
    ASSERT_TRUE(r.pumpUntil([&] {
        player::pumpMainQueue();
        return s.getActiveOutputDeviceUid() == "virtual:d";
    }));
    ASSERT_TRUE(r.pumpUntilHeard());
    EXPECT_EQ(s.pinnedOutputDeviceUid(), "");
    EXPECT_EQ(s.getOutputDeviceSelection(), "default");
    EXPECT_EQ(testEngine(r).prefs.getRaw("audio.outputDeviceUid"), nlohmann::json("default"));
    const std::vector<player::BriskenSession::DeviceOption> left = {
        {"default", "System Default (Virtual d)"}, {"virtual:d", "Virtual d"}};
    ASSERT_TRUE(r.pumpUntil([&] {
        player::pumpMainQueue();
        s.drainCallbacks();
        return changes.load() > 0 && s.deviceOptions() == left;
    }));
    EXPECT_TRUE(s.isPlaying());
    EXPECT_FALSE(s.isPaused());
}

// A device that answers a request with another rate is remembered, unless exclusive
// access was refused: the shared answer says nothing of what exclusive access would give.
TEST(SessionOutput, DeliveredRatesAreRememberedUnlessExclusiveWasDowngraded) {
    for (const bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive refused" : "shared");
        vtest::TempDir dir;
        const auto files = longTones(dir, 44100, 2);
        vtest::LogCapture log;
        vtest::VirtualRig devices;
        auto d = devices.add("d");
        d->refuseRate(96000);
        if (exclusive) d->setBusy(platform::audio::BusyMode::Exclusive);
        stest::SessionRig r(onDevices(devices));
        r.device = d;
        auto& s = *r.session;
        ASSERT_TRUE(s.playLocalQueue(files, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        s.stop();
        ASSERT_TRUE(r.pumpUntil(
            [&] { return s.publishedState() == "stopped" && s.mixerStream()->inputCount() == 0; }));
        if (exclusive) s.setExclusiveMode(true);

        // Asked twice for a rate the device lists but will not clock.
        for (int i = 0; i < 2; ++i) {
            s.setSampleRateMode(0, 96000);
            ASSERT_TRUE(s.onLoopSync([] {}));
            ASSERT_EQ(s.getMixerSampleRate(), 48000u);
            ASSERT_TRUE(s.hasOutputBackend());
        }
        EXPECT_EQ(d->lastGrant().sampleRate, 48000u);
        const auto remembered = s.rateNegotiationCache().lookup("virtual:d", 96000, 2);
        const auto lines = log.lines();
        const auto mentions = [&](const std::string& text) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            });
        };
        if (exclusive) {
            EXPECT_FALSE(remembered);
            EXPECT_EQ(mentions("Output device 'virtual:d' delivered 48000 Hz (shared) while "
                               "exclusive was unavailable for 96000 Hz — not caching"),
                      2);
        } else {
            ASSERT_TRUE(remembered);
            EXPECT_EQ(*remembered, std::make_pair(48000u, uint8_t{2}));
            EXPECT_EQ(mentions("Output device 'virtual:d' delivered 48000 Hz / 2 ch when asked "
                               "for 96000 Hz / 2 ch — caching"),
                      1);
        }
    }
}

// A queue prepared at a position (a restored session) on a device that cannot clock its
// rate: the device opens at one it can as the first track joins, and the mixer follows it.
// That track joins the mixer the output plays, once, with the next one scheduled behind it,
// and Play sounds it from the position (it used to join the mixer just replaced: the next
// track found no track to follow and ended at once, and both were thrown away and opened
// again, warning on the way).
TEST(SessionOutput, PreparedTrackJoinsTheMixerThatFollowsTheDeviceRate) {
    vtest::TempDir dir;
    const std::vector<std::string> files = {
        ctltest::makeToneFlac(dir, "a.flac", {{440, 4}}, 44100),
        ctltest::makeToneFlac(dir, "b.flac", {{660, 4}}, 44100)};
    vtest::LogCapture log;
    vtest::VirtualRig devices;
    auto d = devices.add("d", {{48000, 48000}});
    stest::SessionRig r(onDevices(devices));
    r.device = d;
    auto& s = *r.session;
    auto c = s.controller();
    ASSERT_TRUE(c);
    auto q = std::make_shared<player::LocalFileQueue>(files, 0);
    ASSERT_TRUE(q->load("local:"));
    c->transport().prepare(q, 1500);
    ASSERT_TRUE(vtest::eventually([&] {
        auto m = s.mixerStream();
        return s.hasOutputBackend() && m && m->inputCount() == 2;
    }));
    EXPECT_EQ(d->lastGrant().sampleRate, 48000u);
    EXPECT_EQ(s.getMixerSampleRate(), 48000u);
    s.playPause();
    ASSERT_TRUE(r.pumpUntilHeard());
    EXPECT_EQ(q->getCurrentIndex(), 0u);
    EXPECT_GE(s.getPositionMs(), 1400u);
    EXPECT_EQ(s.currentQueue(), q);
    const auto lines = log.lines();
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("Reference stream already removed"), 0);
    EXPECT_EQ(count("removing finished stream"), 0);
    EXPECT_EQ(count("failed"), 0);
    // One stream a track.
    EXPECT_EQ(count("PlaybackController: Creating S"), 2);
}

// A rate fixed and a channel count fixed right after it, both before the loop gets to
// either (as from a host's settings restore): the device runs at the fixed rate, before
// playback and through it.
TEST(SessionOutput, AFixedRateHoldsWhenTheChannelsAreFixedAfterIt) {
    vtest::TempDir dir;
    const auto files = longTones(dir, 44100, 2);
    stest::SessionRig r;
    auto& s = *r.session;
    ASSERT_TRUE(s.onLoopSync([] {}));
    ASSERT_EQ(s.getMixerSampleRate(), 44100u);
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    r.loop.post([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    s.setSampleRateMode(0, 48000);
    s.setChannelMode(0, 2);
    release.set_value();
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_EQ(s.getMixerSampleRate(), 48000u);
    EXPECT_EQ(s.getMixerChannels(), 2u);

    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    EXPECT_EQ(r.device->lastGrant().sampleRate, 48000u);
    EXPECT_EQ(s.getMixerSampleRate(), 48000u);
}

// The full back-end rebuild brings playback back once, where it was, also from a pause.
TEST(SessionOutput, BackendRebuildResumesPlaybackOnceAtThePosition) {
    for (const bool pausedFirst : {false, true}) {
        SCOPED_TRACE(pausedFirst ? "paused" : "playing");
        vtest::TempDir dir;
        const auto files = longTones(dir, 44100, 30);
        stest::SessionRig r;
        auto& s = *r.session;
        ASSERT_TRUE(s.playLocalQueue(files, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        ASSERT_TRUE(r.pumpUntil([&] { return s.getPositionMs() >= 3000; }));
        if (pausedFirst) {
            s.pause();
            ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
        }
        const uint32_t before = s.getPositionMs();
        const auto oldController = s.controller();
        s.drainCallbacks();
        (void)r.host.take();

        ASSERT_TRUE(s.rebuildAudioBackend());
        EXPECT_NE(s.controller(), oldController);
        r.device->clearCapture();
        ASSERT_TRUE(r.pumpUntilHeard());
        // Heard again from where it was, not from the start.
        const uint32_t after = s.getPositionMs();
        EXPECT_GE(after + 250, before);
        EXPECT_FALSE(s.isPaused());
        ASSERT_TRUE(
            r.pumpUntil([&] { return (s.drainCallbacks(), s.publishedState() == "playing"); }));
        s.drainCallbacks();
        const auto seen = r.host.take();
        EXPECT_EQ(countOf(seen, "track o44100"), 1) << ::testing::PrintToString(seen);
        EXPECT_EQ(countOf(seen, "state 00"), 0) << ::testing::PrintToString(seen);
        ASSERT_NE(s.currentQueue(), nullptr);
    }
}

// A device chosen at an exact format takes the chain built anew around that format, and
// the session's queue plays on there from where it was, once, also from a pause.
TEST(SessionOutput, DeviceChosenAtAFormatPlaysTheQueueOnFromThePosition) {
    for (const bool pausedFirst : {false, true}) {
        SCOPED_TRACE(pausedFirst ? "paused" : "playing");
        vtest::TempDir dir;
        const auto files = longTones(dir, 44100, 30);
        vtest::VirtualRig devices;
        auto d = devices.add("d");
        auto e = devices.add("e");
        stest::SessionRig r(onDevices(devices));
        r.device = d;
        auto& s = *r.session;
        ASSERT_TRUE(s.playLocalQueue(files, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        ASSERT_TRUE(r.pumpUntil([&] { return s.getPositionMs() >= 3000; }));
        if (pausedFirst) {
            s.pause();
            ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
        }
        const uint32_t before = s.getPositionMs();
        const auto queue = s.currentQueue();
        const auto oldController = s.controller();
        s.drainCallbacks();
        (void)r.host.take();

        ASSERT_TRUE(s.setOutputDevice("virtual:e", 48000, 32, true));
        EXPECT_NE(s.controller(), oldController);
        EXPECT_EQ(s.getActiveOutputDeviceUid(), "virtual:e");
        EXPECT_EQ(s.getMixerSampleRate(), 48000u);
        r.device = e;
        ASSERT_TRUE(r.pumpUntilHeard());
        EXPECT_EQ(e->lastGrant().sampleRate, 48000u);
        EXPECT_GE(s.getPositionMs() + 250, before);
        EXPECT_FALSE(s.isPaused());
        EXPECT_EQ(s.currentQueue(), queue);
        ASSERT_TRUE(
            r.pumpUntil([&] { return (s.drainCallbacks(), s.publishedState() == "playing"); }));
        s.drainCallbacks();
        const auto seen = r.host.take();
        EXPECT_EQ(countOf(seen, "track o44100"), 1) << ::testing::PrintToString(seen);
    }
}

// A device that refuses the format it was chosen at is not switched to: the back end stays
// on the device it had, and the playback ends there, reported once as a stop.
TEST(SessionOutput, DeviceRefusingTheChosenFormatEndsThePlaybackOnTheOldDevice) {
    vtest::TempDir dir;
    const auto files = longTones(dir, 44100, 30);
    vtest::VirtualRig devices;
    auto d = devices.add("d");
    auto e = devices.add("e");
    e->refuseRate(96000);
    stest::SessionRig r(onDevices(devices));
    r.device = d;
    auto& s = *r.session;
    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    s.drainCallbacks();
    (void)r.host.take();

    EXPECT_FALSE(s.setOutputDevice("virtual:e", 96000, 32, true));
    EXPECT_EQ(s.getActiveOutputDeviceUid(), "virtual:d");
    EXPECT_EQ(e->liveStreams(), 0);
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "stopped"; }));
    EXPECT_FALSE(s.isPlaying());
    s.drainCallbacks();
    const auto seen = r.host.take();
    EXPECT_EQ(countOf(seen, "state 00"), 1) << ::testing::PrintToString(seen);
}

// A rebuild whose device cannot be opened leaves a session that reports and plays again
// as soon as the device is back.
TEST(SessionOutput, FailedBackendRebuildRecoversWhenTheDeviceReturns) {
    vtest::TempDir dir;
    const auto files = longTones(dir, 44100, 30);
    stest::SessionRig r;
    auto& s = *r.session;
    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    s.drainCallbacks();
    (void)r.host.take();

    r.device->setBusy(platform::audio::BusyMode::All);
    EXPECT_FALSE(s.rebuildAudioBackend());
    EXPECT_FALSE(s.hasOutputBackend());
    r.device->setBusy(platform::audio::BusyMode::None);
    r.device->clearCapture();
    ASSERT_TRUE(r.pumpUntil([&] { return s.outputAcquired(); }));
    ASSERT_TRUE(r.pumpUntilHeard());
    s.drainCallbacks();
    auto seen = r.host.take();
    EXPECT_EQ(countOf(seen, "error Failed to initialize audio backend"), 1)
        << ::testing::PrintToString(seen);

    // The stop handling is back too.
    s.stop();
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "stopped"; }));
    s.drainCallbacks();
    seen = r.host.take();
    EXPECT_EQ(countOf(seen, "state 00"), 1) << ::testing::PrintToString(seen);
}

TEST(SessionOutput, SignalPathRunsFromTheSourceToTheDevice) {
    vtest::TempDir dir;
    const auto files = longTones(dir, 44100, 10);
    stest::SessionRig r;
    auto& s = *r.session;
    std::mutex m;
    std::vector<std::pair<uint32_t, float>> published;
    s.setVizAudioDelayCallback([&](uint32_t rate, float ms) {
        std::lock_guard<std::mutex> lock(m);
        published.emplace_back(rate, ms);
    });
    EXPECT_TRUE(s.getSignalPath().empty());  // nothing opened yet
    EXPECT_FALSE(s.getVizAudioDelay().valid);
    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    // The decoder describes itself once its fill thread has room, so the device keeps
    // playing while the path is asked for.
    auto asked = std::async(std::launch::async, [&] { return s.getSignalPath(); });
    ASSERT_TRUE(r.pumpUntil(
        [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto path = asked.get();
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(path.front().type, player::kStageSource);
    EXPECT_EQ(path.front().label, "FLAC");
    EXPECT_EQ(path.front().outputSampleRate, 44100u);
    const auto& mixer = path[path.size() - 2];
    EXPECT_EQ(mixer.label, "Mixer");
    const auto& out = path.back();
    EXPECT_EQ(out.type, player::kStageOutput);
    EXPECT_EQ(out.label, "Virtual");
    EXPECT_EQ(out.detail.rfind("Virtual d (", 0), 0u) << out.detail;
    EXPECT_EQ(out.outputSampleRate, 44100u);

    // The visualizer learns the output's delay once the device plays.
    const auto delay = s.getVizAudioDelay();
    ASSERT_TRUE(delay.valid);
    EXPECT_EQ(delay.sampleRate, 44100u);
    EXPECT_FLOAT_EQ(delay.delayMs, s.getAudioLatencyMs());
    std::lock_guard<std::mutex> lock(m);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), std::make_pair(44100u, s.getAudioLatencyMs()));
}

// The chirps are found in what the device played, spaced exactly as the reply says.
TEST(SessionOutput, CalibrationReplyMatchesTheChirpsTheDevicePlayed) {
    stest::SessionRig r;
    auto& s = *r.session;
    s.setMasterVolume(50);
    const float gain = s.masterGain();

    std::mutex m;
    std::string reply;
    std::atomic<bool> got{false};
    constexpr int kCount = 3;
    constexpr int kIntervalMs = 150;
    s.startCalibration(kCount, kIntervalMs, [&](std::string text) {
        std::lock_guard<std::mutex> lock(m);
        reply = std::move(text);
        got = true;
    });
    int64_t budget = 44100 * 3;  // well past the lead-in and the last chirp
    ASSERT_TRUE(vtest::stepUntil([&] { return got.load(); },
                                 [&] {
                                     if (budget <= 0) return false;
                                     budget -= static_cast<int64_t>(r.device->pump(2048));
                                     return true;
                                 }));
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m);
        text = reply;
    }
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\{"reportedLatencyMs":\d+\.\d{6},)")))
        << text;
    const auto j = nlohmann::json::parse(text);
    EXPECT_FLOAT_EQ(j["reportedLatencyMs"].get<float>(), s.getAudioLatencyMs());
    EXPECT_EQ(j["sampleRate"], 44100);
    const auto& stamps = j["chirpTimestamps"];
    ASSERT_EQ(stamps.size(), static_cast<size_t>(kCount)) << text;

    // Onsets in the capture: the first frame above a small level after a quiet gap.
    const auto pcm = r.device->captured();
    const unsigned ch = r.device->capturedChannels();
    ASSERT_EQ(ch, 2u);
    std::vector<int64_t> onsets;
    const int64_t gap = 44100 * kIntervalMs / 2000;
    for (size_t f = 0; f < pcm.size() / ch; ++f) {
        if (std::fabs(pcm[f * ch]) < 0.002f) continue;
        if (onsets.empty() || static_cast<int64_t>(f) > onsets.back() + gap)
            onsets.push_back(static_cast<int64_t>(f));
    }
    ASSERT_EQ(onsets.size(), static_cast<size_t>(kCount));
    for (int k = 0; k < kCount; ++k) {
        EXPECT_EQ(stamps[k]["index"], k);
        const int64_t says =
            stamps[k]["samplePosition"].get<int64_t>() - stamps[0]["samplePosition"].get<int64_t>();
        EXPECT_NEAR(static_cast<double>(onsets[k] - onsets[0]), static_cast<double>(says), 2.0)
            << "chirp " << k;
        EXPECT_GT(stamps[k]["wallTimeUs"].get<int64_t>(), 0);
    }
    EXPECT_EQ(stamps[0]["samplePosition"], 44100 / 5);  // after the 200 ms lead-in
    EXPECT_GE(onsets[0], stamps[0]["samplePosition"].get<int64_t>());

    // Program audio and its level are back as they were.
    auto mixer = s.mixerStream();
    EXPECT_FALSE(mixer->localOutputMuted());
    EXPECT_FALSE(mixer->taps().suspended());
    EXPECT_FLOAT_EQ(s.masterGain(), gain);
}

// A calibration still waiting when the session goes away never replies: its wait ends
// with the session.
TEST(SessionOutput, SessionDestroyedDuringCalibrationNeverReplies) {
    std::atomic<bool> got{false};
    {
        stest::SessionRig r;
        r.session->startCalibration(5, 1000, [&](std::string) { got = true; });
        ASSERT_TRUE(vtest::stepUntil([&] { return r.device->liveStreams() > 0; },
                                     [&] {
                                         r.device->pump(512);
                                         return true;
                                     }));
    }
    EXPECT_FALSE(got.load());
}
